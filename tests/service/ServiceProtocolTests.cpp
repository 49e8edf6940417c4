// The wire protocol as a client process sees it: hellos, commands, replies, the cache behind PACE.
#include "ServiceTestUtil.h"

#include "ProductVersion.h"
#include "SimControl.h"
#include "SocketIo.h"

#include <ws2tcpip.h>

#include <cstdio>
#include <thread>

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
    std::string received;
    ASSERT_TRUE(NativeClientHello(m_service.Port(), &received)) << "the native client did not run";
    EXPECT_TRUE(received.empty());

    // The same greeting from a Windows process is answered.
    EXPECT_EQ("tavROUI Server Hello v1.0", Command(m_service.Port(), "CACHE#Reader 0#1").hello);
}

TEST_F(CServiceProtocol, CanclientChecksTheCommandSendsItAndPrintsTheReply)
{
    ASSERT_EQ(0, SimAddReader(L"Empty reader"));
    struct
    {
        std::wstring arguments;
        DWORD dwExitCode;
        std::string out;
        const char* pszErr;  // a part of the message on standard error
    } cases[] = {
        {L"CACHE \"Reader 0\" 123456", 0, "OK\n", ""},
        {L"PACE \"Reader 0\" 4 0", 0, "1234\n", ""},
        {L"--timeout 30 PACE \"Reader 0\" 006 0", 0, "123456\n", ""},
        // No prompt could ask: the reply is as empty as a declined one's, and the message says no more.
        {L"PACE \"No such reader\" 6 0", 3, "\n", "no CAN (tavRoUI's reply is empty)"},
        {L"PACE \"Empty reader\" 6 0", 3, "\n", "or that reader has no card or does not exist"},
        // Refused before anything is sent.
        {L"", 2, "", "no command given"},
        {L"PACE \"Reader 0\" 6 0 extra", 2, "", "PACE takes three arguments"},
        {L"PACE \"Reader 0\" 6", 2, "", "PACE takes three arguments"},
        {L"pace \"Reader 0\" 6 0", 2, "", "write PACE and CACHE in capitals"},
        {L"123456", 2, "", "the commands are PACE and CACHE"},
        {L"PACE \"Reader#0\" 6 0", 2, "", "cannot contain '#'"},
        {L"PACE \"\" 6 0", 2, "", "the reader name is empty"},
        {L"PACE \"Reader \x4E2D\" 6 0", 2, "", "the ANSI code page cannot hold"},
        {L"PACE \"" + std::wstring(4067, L'r') + L"\" 6 0", 2, "", "the reader name is too long"},
        {L"PACE \"" + std::wstring(4066, L'r') + L"\" 6 0", 3, "\n", "no CAN"},  // 4095 bytes: sent
        {L"PACE \"Reader 0\" 0 0", 2, "", "the CAN length must be a number from 1 to 256"},
        {L"PACE \"Reader 0\" 257 0", 2, "", "the CAN length must be a number from 1 to 256"},
        {L"PACE \"Reader 0\" abc 0", 2, "", "the CAN length must be a number from 1 to 256"},
        {L"PACE \"Reader 0\" 6 -1", 2, "", "the failure count must be a number from 0 to 2147483647"},
        {L"PACE \"Reader 0\" 6 2147483648", 2, "", "the failure count must be a number from 0 to 2147483647"},
        {L"CACHE \"Reader 0\"", 2, "", "CACHE takes two arguments"},
        {L"CACHE \"Reader 0\" 1234567", 2, "", "the CAN must be 1 to 6 digits"},
        {L"CACHE \"Reader 0\" 12345a", 2, "", "the CAN must be 1 to 6 digits"},
        {L"--port 0 PACE \"Reader 0\" 6 0", 2, "", "--port takes a port number from 1 to 65535"},
        {L"--port 65536 PACE \"Reader 0\" 6 0", 2, "", "--port takes a port number from 1 to 65535"},
        {L"--timeout 0 PACE \"Reader 0\" 6 0", 2, "", "--timeout takes a number of seconds from 1 to 3600"},
        {L"--timeout 3601 PACE \"Reader 0\" 6 0", 2, "", "--timeout takes a number of seconds from 1 to 3600"},
        {L"PACE \"Reader 0\" 6 0 --timeout", 2, "", "PACE takes three arguments"},  // options come first
        {L"--verbose PACE \"Reader 0\" 6 0", 2, "", "unknown option \"--verbose\""},
        {L"--version PACE \"Reader 0\" 6 0", 2, "", "--version takes no command"},
        // Nothing refused above reached the cache.
        {L"PACE \"Reader 0\" 6 0", 0, "123456\n", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(WideToUtf8(c.arguments.substr(0, 60)));
        const CRunResult run = RunCaptured(L"canclient.exe", c.arguments);
        EXPECT_EQ(c.dwExitCode, run.dwExitCode);
        EXPECT_EQ(c.out, run.out);
        EXPECT_NE(std::string::npos, run.err.find(c.pszErr)) << run.err;
        if (c.dwExitCode == 2)
        {
            EXPECT_NE(std::string::npos, run.err.find("see canclient --help")) << run.err;
        }
        // No message repeats an argument that might be a CAN.
        EXPECT_EQ(std::string::npos, run.err.find("123456")) << run.err;
    }

    // --port talks to the given port and needs no SrvAccess; without it there is nothing to go by.
    RegDeleteValueIfAny(HKEY_CURRENT_USER, kServiceKey, kSrvAccess);
    const std::wstring port = std::to_wstring(m_service.Port());
    CRunResult run = RunCaptured(L"canclient.exe", L"--port " + port + L" CACHE \"Reader 0\" 654321");
    EXPECT_EQ(0u, run.dwExitCode) << run.err;
    EXPECT_EQ("OK\n", run.out);
    run = RunCaptured(L"canclient.exe", L"PACE \"Reader 0\" 6 0");
    EXPECT_EQ(4u, run.dwExitCode);
    EXPECT_EQ("", run.out);
    EXPECT_NE(std::string::npos,
              run.err.find("no SrvAccess value in HKCU\\Software\\Veskara eID: tavRoUI is not running in this session"))
        << run.err;
}

TEST(Canclient, HelpAndVersionOnStandardOutput)
{
    for (const wchar_t* pszArguments : {L"--help", L"/?", L"-h", L"PACE --help", L"--port 1 /?"})
    {
        SCOPED_TRACE(WideToUtf8(pszArguments));
        const CRunResult run = RunCaptured(L"canclient.exe", pszArguments);
        EXPECT_EQ(0u, run.dwExitCode);
        EXPECT_EQ("", run.err);
        EXPECT_EQ(0u, run.out.find("Usage: canclient [--port N] [--timeout S] PACE <reader> <CAN length> "
                                   "<failure count>"));
        for (const char* pszPart : {"--timeout S", "the user reads the CAN off the card", "Exit codes:",
                                    "\n  0  a reply with text", "\n  1  no reply", "\n  2  the command line",
                                    "\n  3  no CAN", "\n  4  cannot connect"})
            EXPECT_NE(std::string::npos, run.out.find(pszPart)) << pszPart;
    }
    const CRunResult run = RunCaptured(L"canclient.exe", L"--version");
    EXPECT_EQ(0u, run.dwExitCode);
    EXPECT_EQ(std::string("canclient ") + TAVRO_VERSION_STRING, run.out.substr(0, run.out.find_first_of("\r\n")));
}

namespace
{
// What a stand-in on the service's place does with the one connection it takes.
enum class Behaviour
{
    CloseAtOnce,     // a service that refuses the peer
    WrongHello,      // another program on the port
    NoReply,         // hello, then the command is read and the connection closed
    Silent,          // never says anything
    SilentAfterCommand,
};

// A listener on 127.0.0.1 of the test's own, serving one connection as told, for the ends of a
// conversation that the real service shows only in rare failures.
class CStandIn
{
public:
    explicit CStandIn(Behaviour behaviour) : m_behaviour(behaviour)
    {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        m_listen.Reset(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        int cb = sizeof(address);
        if (bind(m_listen.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(m_listen.Get(), 1) != 0 ||
            getsockname(m_listen.Get(), reinterpret_cast<sockaddr*>(&address), &cb) != 0)
            return;
        m_dwPort = ntohs(address.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~CStandIn()
    {
        m_listen.Reset();  // ends an accept that nobody answered
        if (m_thread.joinable())
            m_thread.join();
        WSACleanup();
    }
    DWORD Port() const { return m_dwPort; }
    // The command message the client sent (NoReply only); read after the client has ended.
    std::string Command() const { return m_command; }

private:
    void Serve()
    {
        CSocket s(accept(m_listen.Get(), nullptr, nullptr));
        if (!s)
            return;
        const DWORD dwTimeout = TestTimeouts::kActionMs;
        setsockopt(s.Get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwTimeout), sizeof(dwTimeout));
        char buffer[4096];
        if (m_behaviour == Behaviour::CloseAtOnce)
            return;
        if (m_behaviour != Behaviour::Silent)
        {
            recv(s.Get(), buffer, sizeof(buffer), 0);
            const std::string hello =
                m_behaviour == Behaviour::WrongHello ? "HTTP/1.0 400 Bad Request\r\n\r\n" : "tavROUI Server Hello v1.0";
            SendAll(s.Get(), hello.data(), hello.size());
            if (m_behaviour == Behaviour::WrongHello)
                return;
            const int cb = recv(s.Get(), buffer, sizeof(buffer), 0);
            if (cb > 0)
                m_command.assign(buffer, static_cast<size_t>(cb));
            if (m_behaviour == Behaviour::NoReply)
                return;
        }
        // Held until the client gives up and closes.
        while (recv(s.Get(), buffer, sizeof(buffer), 0) > 0)
        {
        }
    }

    const Behaviour m_behaviour;
    CSocket m_listen;
    DWORD m_dwPort = 0;
    std::string m_command;
    std::thread m_thread;
};

// A port on which nothing listens: one the system gave out and took back.
DWORD FreePort()
{
    CStandIn probe(Behaviour::CloseAtOnce);
    return probe.Port();
}
}  // namespace

TEST(Canclient, ExitCodesWhenTheConversationFails)
{
    struct
    {
        Behaviour behaviour;
        const wchar_t* pszCommand;
        const char* pszErr;
    } cases[] = {
        {Behaviour::CloseAtOnce, L"PACE \"Reader 0\" 6 0",
         "closed the connection without answering the hello: it serves only programs of its own user"},
        {Behaviour::WrongHello, L"PACE \"Reader 0\" 6 0", "did not answer with tavRoUI's hello"},
        {Behaviour::NoReply, L"PACE \"Reader 0\" 006 00", ""},  // checked below
        {Behaviour::NoReply, L"CACHE \"Reader 0\" 123456", "ended the conversation without a reply"},
        {Behaviour::Silent, L"PACE \"Reader 0\" 6 0", "within 1 second: is the program on that port tavRoUI?"},
        {Behaviour::SilentAfterCommand, L"PACE \"Reader 0\" 6 0",
         "no reply within 1 second (a PACE waits while the user answers the CAN dialog"},
    };
    for (const auto& c : cases)
    {
        CStandIn standIn(c.behaviour);
        ASSERT_NE(0u, standIn.Port());
        const std::wstring arguments = L"--timeout 1 --port " + std::to_wstring(standIn.Port()) + L" " + c.pszCommand;
        SCOPED_TRACE(WideToUtf8(arguments));
        const ULONGLONG t0 = GetTickCount64();
        const CRunResult run = RunCaptured(L"canclient.exe", arguments);
        const ULONGLONG elapsed = GetTickCount64() - t0;
        EXPECT_EQ(1u, run.dwExitCode);
        EXPECT_EQ("", run.out);
        EXPECT_NE(std::string::npos, run.err.find(c.pszErr)) << run.err;
        EXPECT_EQ(std::string::npos, run.err.find("123456")) << run.err;
        EXPECT_LT(elapsed, TestTimeouts::kShortMs);  // --timeout 1 bounds the whole conversation
        if (c.behaviour == Behaviour::NoReply && c.pszErr[0] == '\0')
        {
            EXPECT_EQ("tavROUI Client CMD: PACE#Reader 0#6#0", standIn.Command());
        }
    }

    // Nothing to connect to: exit code 4, with where the port came from.
    const DWORD dwFree = FreePort();
    CRunResult run = RunCaptured(L"canclient.exe", L"--port " + std::to_wstring(dwFree) + L" PACE \"Reader 0\" 6 0");
    EXPECT_EQ(4u, run.dwExitCode);
    EXPECT_NE(std::string::npos, run.err.find("cannot connect to 127.0.0.1:" + std::to_string(dwFree) +
                                              " (given with --port): connection refused - is tavRoUI running?"))
        << run.err;

    ASSERT_TRUE(RegSetDword(HKEY_CURRENT_USER, kServiceKey, kSrvAccess, dwFree));
    run = RunCaptured(L"canclient.exe", L"PACE \"Reader 0\" 6 0");
    EXPECT_EQ(4u, run.dwExitCode);
    EXPECT_NE(std::string::npos,
              run.err.find("(published in HKCU\\Software\\Veskara eID\\SrvAccess): connection refused"))
        << run.err;

    ASSERT_TRUE(RegSetString(HKEY_CURRENT_USER, kServiceKey, kSrvAccess, std::to_wstring(dwFree)));
    run = RunCaptured(L"canclient.exe", L"PACE \"Reader 0\" 6 0");
    EXPECT_EQ(4u, run.dwExitCode);
    EXPECT_NE(std::string::npos, run.err.find("SrvAccess is not a port number")) << run.err;

    RegDeleteValueIfAny(HKEY_CURRENT_USER, kServiceKey, kSrvAccess);
    run = RunCaptured(L"canclient.exe", L"PACE \"Reader 0\" 6 0");
    EXPECT_EQ(4u, run.dwExitCode);
    EXPECT_NE(std::string::npos, run.err.find("no SrvAccess value")) << run.err;
}
