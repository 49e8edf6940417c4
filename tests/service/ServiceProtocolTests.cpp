// The wire protocol as a client process sees it: hellos, commands, replies, the cache behind PACE.
#include "ServiceTestUtil.h"

#include "SimControl.h"

#include <cstdio>

using CServiceProtocol = CServiceTest;

namespace
{
const std::string kHello = "tavROUI Client Hello";
const std::string kCmd = "tavROUI Client CMD: ";

// A PACE that opens the dialog; the user cancels it. Returns the conversation.
CConversation PaceCancelled(const CService& service, const std::string& command)
{
    auto pace = CommandAsync(service.Port(), command);
    HWND hDialog = WaitForCanDialog(service.Pid());
    EXPECT_NE(nullptr, hDialog) << command;
    if (hDialog != nullptr)
        Click(hDialog, IDCANCEL);
    return pace.get();
}
}  // namespace

TEST_F(CServiceProtocol, HelloCases)
{
    struct
    {
        std::string hello;
        bool bAccepted;
    } cases[] = {
        {kHello, true},
        {kHello.substr(0, 19), false},
        {"tavROUI client Hello", false},
        {kHello + kCmd + "CACHE#Reader 0#999999", true},  // the rest of that receive is discarded
        {kHello + std::string(4095 - 20, 'x'), true},
        {kHello + std::string(4096 - 20, 'x'), false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.hello.substr(0, 60) + " (" + std::to_string(c.hello.size()) + " bytes)");
        const CConversation conv = Converse(m_service.Port(), c.hello, kCmd + "CACHE#Reader 0#123456");
        ASSERT_TRUE(conv.bConnected);
        EXPECT_TRUE(conv.bEnded);
        if (c.bAccepted)
        {
            EXPECT_EQ("tavROUI Server Hello v1.0", conv.hello);
            EXPECT_EQ("tavROUI Server RESP: OK", conv.reply);
        }
        else
        {
            EXPECT_EQ("", conv.hello);
        }
    }
    // The discarded command did not reach the cache.
    std::string text;
    ASSERT_TRUE(ReplyText(Command(m_service.Port(), "PACE#Reader 0#6#0"), &text));
    EXPECT_EQ("123456", text);
}

TEST_F(CServiceProtocol, BadCommandsEndWithoutReplyAndLeaveTheCacheAlone)
{
    const std::string cases[] = {
        "",
        "###",
        "pace#Reader 0#6#0",
        "FOO#Reader 0#6#0",
        "PACE#Reader 0#6#-1",
        "PACE#Reader 0#6",
        "PACE#Reader 0",
        std::string("PACE#Reader 0\0#6#0", 18),   // nothing after the NUL is seen
        std::string("CACHE#Reader 0\0#123456", 22),
        "PACE#Reader 0#257#0",                     // beyond any sensible CAN length
        "PACE#Reader 0#2147483647#0",
        "CACHE#Reader 0",
        "CACHE#Reader 0#",
        "CACHE",
        "CACHE#Reader 0#" + std::string(4096 - 20 - 15, '1'),  // a 4096-byte message
    };
    for (const auto& text : cases)
    {
        SCOPED_TRACE(text.substr(0, 40) + " (" + std::to_string(text.size()) + " bytes)");
        const CConversation conv = Converse(m_service.Port(), kHello, kCmd + text);
        EXPECT_EQ("tavROUI Server Hello v1.0", conv.hello);
        EXPECT_EQ("", conv.reply);
        EXPECT_TRUE(conv.bEnded);
    }
    const CConversation conv = Converse(m_service.Port(), kHello, "tavROUI Client CMD:CACHE#Reader 0#123456");
    EXPECT_EQ("", conv.reply);
    EXPECT_TRUE(conv.bEnded);
    EXPECT_EQ(nullptr, FindCanDialog(m_service.Pid()));

    // Nothing was cached: a PACE now asks the user.
    EXPECT_EQ("tavROUI Server RESP: ", PaceCancelled(m_service, "PACE#Reader 0#6#0").reply);
}

TEST_F(CServiceProtocol, CacheAnswersPaceWithoutDialog)
{
    const CConversation cache = Command(m_service.Port(), "CACHE#Reader 0#123456");
    EXPECT_EQ("tavROUI Server RESP: OK", cache.reply);  // 23 bytes, then end of stream
    EXPECT_TRUE(cache.bEnded);

    struct
    {
        std::string command;
        std::string reply;
    } cases[] = {
        {"PACE#Reader 0#6#0", "123456"},
        {"PACE#Reader 0#4#0", "1234"},        // cut to the CAN length
        {"PACE#Reader 0#6#3", "123456"},      // a failure count does not bypass the cache
        {"#PACE##Reader 0##abc#0#extra#", "123456"},
        {"#CACHE##Reader 0##98765432#", "OK"},  // replaces the CAN, keeping 6 characters
        {"PACE#Reader 0#8#0", "987654"},
        {"CACHE#Reader 0#", "ignored"},         // missing CAN: no reply, nothing changes
        {"PACE#Reader 0#6#0", "987654"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.command);
        const CConversation conv = Command(m_service.Port(), c.command);
        std::string text;
        if (c.reply == "ignored")
        {
            EXPECT_FALSE(ReplyText(conv, &text));
            continue;
        }
        ASSERT_TRUE(ReplyText(conv, &text));
        EXPECT_EQ(c.reply, text);
    }
    EXPECT_EQ(nullptr, FindCanDialog(m_service.Pid()));
}

TEST_F(CServiceProtocol, DeclinedPromptIsCachedEmptyUntilTheCardLeaves)
{
    const CConversation declined = PaceCancelled(m_service, "PACE#Reader 0#6#0");
    EXPECT_EQ("tavROUI Server RESP: ", declined.reply);  // exactly the 21-byte prefix
    EXPECT_TRUE(declined.bEnded);

    const CConversation again = Command(m_service.Port(), "PACE#Reader 0#6#0", TestTimeouts::kShortMs);
    EXPECT_EQ("tavROUI Server RESP: ", again.reply);
    EXPECT_TRUE(again.bEnded);
    EXPECT_EQ(nullptr, FindCanDialog(m_service.Pid()));
}

TEST_F(CServiceProtocol, CachedEntryGoesWithTheCard)
{
    ASSERT_EQ("tavROUI Server RESP: OK", Command(m_service.Port(), "CACHE#Reader 0#123456").reply);
    ASSERT_EQ("tavROUI Server RESP: OK", Command(m_service.Port(), "CACHE#No such reader#654321").reply);
    ASSERT_EQ("tavROUI Server RESP: 123456", Command(m_service.Port(), "PACE#Reader 0#6#0").reply);
    ASSERT_EQ(0, SimRemoveCard(L"Reader 0"));

    // Neither entry answers any more: a PACE opens a dialog, which its watcher cancels (no card).
    for (const char* pszReader : {"Reader 0", "No such reader"})
    {
        const std::string command = std::string("PACE#") + pszReader + "#6#0";
        EXPECT_TRUE(WaitFor([&] { return Command(m_service.Port(), command).reply == "tavROUI Server RESP: "; },
                            TestTimeouts::kShortMs))
            << pszReader;
    }
}

TEST_F(CServiceProtocol, ClientOutsideWindowsIsRefused)
{
    // A Linux process has no Windows PID, so its user cannot be told: it gets no server hello.
    char szOut[MAX_PATH];
    snprintf(szOut, sizeof(szOut), "/tmp/tavro-native-client-%lu.out", GetCurrentProcessId());
    std::wstring outWindows = L"Z:" + Utf8ToWide(szOut);
    for (auto& ch : outWindows)
        ch = ch == L'/' ? L'\\' : ch;
    DeleteFileW(outWindows.c_str());

    char szScript[512];
    snprintf(szScript, sizeof(szScript),
             "exec 3<>/dev/tcp/127.0.0.1/%lu; printf 'tavROUI Client Hello' >&3; "
             "timeout 10 cat <&3 > %s.tmp; mv %s.tmp %s",
             m_service.Port(), szOut, szOut, szOut);
    CChildProcess start;
    ASSERT_TRUE(start.Start(L"C:\\windows\\system32\\start.exe",
                            L"/unix /bin/bash -c \"" + Utf8ToWide(szScript) + L"\""));
    ASSERT_TRUE(WaitFor([&] { return GetFileAttributesW(outWindows.c_str()) != INVALID_FILE_ATTRIBUTES; },
                        TestTimeouts::kLongMs))
        << "the native client did not run";
    EXPECT_TRUE(ReadFileBytes(outWindows).empty());
    DeleteFileW(outWindows.c_str());

    // The same greeting from a Windows process is answered.
    EXPECT_EQ("tavROUI Server Hello v1.0", Command(m_service.Port(), "CACHE#Reader 0#1").hello);
}

TEST_F(CServiceProtocol, CanclientSendsOneCommandAndPrintsTheReply)
{
    struct
    {
        const wchar_t* pszArguments;
        DWORD dwExitCode;
        std::string output;
    } cases[] = {
        {L"CACHE \"Reader 0\" 123456", 0, "OK\n"},
        {L"PACE \"Reader 0\" 4 0", 0, "1234\n"},
        {L"PACE \"Reader 0\" 6 0 extra", 0, "123456\n"},
        {L"pace \"Reader 0\" 6 0", 1, ""},
        {L"PACE \"Reader 0\" 6", 1, ""},
        {L"", 2, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(WideToUtf8(c.pszArguments));
        std::string output;
        EXPECT_EQ(c.dwExitCode, RunCapture(L"canclient.exe", c.pszArguments, &output));
        EXPECT_EQ(c.output, output);
    }

    // No service, no SrvAccess: a failure, not a hang.
    m_service.Stop();
    std::string output;
    EXPECT_EQ(1u, RunCapture(L"canclient.exe", L"PACE \"Reader 0\" 6 0", &output));
}
