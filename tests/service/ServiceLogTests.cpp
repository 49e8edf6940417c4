// The service's debug log, switched on by the user policy value: one line per event of a CAN's story,
// and never a CAN, in the log or in canclient's messages. Switched off (the default): no file at all.
#include "ServiceTestUtil.h"

#include "DebugLog.h"
#include "ProgramLog.h"
#include "SimControl.h"

#include <cstdio>
#include <future>
#include <memory>
#include <regex>
#include <vector>

namespace
{
const int kEdit = 1000;

// The two CANs of the story: one handed over with CACHE, one typed into the dialog.
const char kCachedCan[] = "918273";
const char kTypedCan[] = "564738";

const wchar_t kService[] = L"tavRoUI";

bool LogHasEvent(const LogEvent& event)
{
    return FirstMissingEvent(ProgramLogMessages(kService), {event}).empty();
}

bool Contains(const std::string& haystack, const std::string& needle)
{
    return haystack.find(needle) != std::string::npos;
}

std::string Utf16Bytes(const std::string& ascii)
{
    std::string bytes;
    for (char ch : ascii)
    {
        bytes += ch;
        bytes += '\0';
    }
    return bytes;
}

// The service started with the user policy value as given (absent, or a DWORD); both policy values
// are removed again afterwards, and the log files with them.
class CServiceLogBase : public CServiceTest
{
protected:
    void StartWithPolicy(bool bOn)
    {
        m_pLogSwitch.reset(new CProgramLogSwitch(kService, bOn));
        CServiceTest::SetUp();
    }
    void TearDown() override
    {
        CServiceTest::TearDown();
        if (HasFailure())
            printf("the log:\n%s\n", ProgramLogText(kService).c_str());
        m_pLogSwitch.reset();
    }

    // Outlives the service, so that its last lines do not make a file again once the switch has gone.
    std::unique_ptr<CProgramLogSwitch> m_pLogSwitch;
};

class CServiceLogOn : public CServiceLogBase
{
protected:
    void SetUp() override { StartWithPolicy(true); }
};

class CServiceLogOff : public CServiceLogBase
{
protected:
    void SetUp() override { StartWithPolicy(false); }
};

std::future<CRunResult> CanclientAsync(const std::wstring& arguments)
{
    return std::async(std::launch::async, [arguments] { return RunCaptured(L"canclient.exe", arguments); });
}
}  // namespace

TEST_F(CServiceLogOn, TellsTheStoryOfACanWithoutTheCan)
{
    std::string canclientErrors;
    const std::wstring cached = Utf8ToWide(kCachedCan);

    // A CAN is cached, answers a PACE, and goes with its card once the cache's watcher has seen it (its
    // second status call has begun: counted by a delay that changes nothing else).
    ASSERT_EQ(0, SimDelayCall("SCardGetStatusChangeA", 1));
    CRunResult run = RunCaptured(L"canclient.exe", L"CACHE \"Reader 0\" " + cached);
    EXPECT_EQ(0u, run.dwExitCode) << run.err;
    canclientErrors += run.err;
    run = RunCaptured(L"canclient.exe", L"PACE \"Reader 0\" 6 0");
    EXPECT_EQ(std::string(kCachedCan) + "\n", run.out);
    canclientErrors += run.err;
    ASSERT_TRUE(WaitFor([] { return SimDelayedCalls("SCardGetStatusChangeA") >= 2; }, TestTimeouts::kActionMs));
    ASSERT_EQ(0, SimRemoveCard(L"Reader 0"));
    ASSERT_TRUE(WaitFor([] { return LogHasEvent({"cache entry", "\"Reader 0\"", "dropped", "card left"}); },
                        TestTimeouts::kActionMs));
    SimDelayCall("SCardGetStatusChangeA", 0);
    InsertCard(L"Reader 0");

    // The user types a CAN into the dialog (a retry: failure count 3).
    auto typed = CanclientAsync(L"PACE \"Reader 0\" 8 3");
    HWND hDialog = WaitForCanDialog(m_service.Pid());
    ASSERT_NE(nullptr, hDialog);
    TypeText(hDialog, kEdit, Utf8ToWide(std::string(kTypedCan) + "12"));
    ASSERT_TRUE(WaitFor([&] { return ControlText(hDialog, kEdit).size() == 8; }, TestTimeouts::kShortMs));
    Click(hDialog, IDOK);
    run = typed.get();
    EXPECT_EQ(0u, run.dwExitCode) << run.err;
    EXPECT_EQ(std::string(kTypedCan) + "12\n", run.out);
    canclientErrors += run.err;

    // The card is pulled while the next dialog is open: declined, and the empty answer goes at once.
    // The dialog's watcher has seen the card when its second status call begins (counted by a delay
    // that changes nothing else).
    ASSERT_EQ(0, SimDelayCall("SCardGetStatusChangeW", 1));
    auto pulled = CanclientAsync(L"PACE \"Reader 0\" 6 0");
    ASSERT_NE(nullptr, WaitForCanDialog(m_service.Pid()));
    ASSERT_TRUE(WaitFor([] { return SimDelayedCalls("SCardGetStatusChangeW") >= 2; }, TestTimeouts::kActionMs));
    ASSERT_EQ(0, SimRemoveCard(L"Reader 0"));
    run = pulled.get();
    SimDelayCall("SCardGetStatusChangeW", 0);
    EXPECT_EQ(3u, run.dwExitCode);
    canclientErrors += run.err;

    // Clients that are not served: not a hello, a command that is not understood (a CAN after the
    // reader name all the same), a program outside Windows.
    CRawClient garbage(m_service.Port());
    ASSERT_TRUE(garbage.Connected());
    garbage.Send("GET / HTTP/1.0\r\n\r\n");
    EXPECT_GE(garbage.WaitClosed(TestTimeouts::kActionMs), 0);
    EXPECT_EQ("", Command(m_service.Port(), std::string("CACHES#Reader 0#") + kCachedCan).reply);
    std::string received;
    ASSERT_TRUE(NativeClientHello(m_service.Port(), &received));
    EXPECT_EQ("", received);

    CChildProcess second;
    ASSERT_TRUE(second.Start(L"tavRoUI.exe"));
    ASSERT_TRUE(second.WaitExit(TestTimeouts::kActionMs));
    ASSERT_TRUE(m_service.Stop());

    // The events in the order they happened (lines of other threads may come between).
    const std::vector<std::string> messages = ProgramLogMessages(kService);
    const std::string missing = FirstMissingEvent(
        messages, {
                      {"log on", "DebugLog"},
                      {"start", "version"},
                      {"listening", "127.0.0.1:", "SrvAccess"},
                      {"connection", "accepted"},
                      {"connection", "client pid", "this user and session"},
                      {"connection", "CACHE", "\"Reader 0\""},
                      {"cache entry", "added", "\"Reader 0\""},
                      {"connection", "CACHE", "stored"},
                      {"connection", "PACE", "\"Reader 0\""},
                      {"PACE", "from the cache"},
                      {"cache entry", "\"Reader 0\"", "dropped", "card left"},
                      {"connection", "PACE", "\"Reader 0\""},
                      {"dialog", "shown", "\"Reader 0\""},
                      {"dialog", "answered"},
                      {"connection", "PACE", "\"Reader 0\""},
                      {"dialog", "shown", "\"Reader 0\""},
                      {"dialog", "cancelled", "card was pulled"},
                      {"connection", "PACE", "declined"},
                      {"cache entry", "added", "\"Reader 0\""},
                      {"cache entry", "\"Reader 0\"", "dropped", "no card"},
                      {"connection", "not a client hello"},
                      {"connection", "not understood"},
                      {"connection", "refused"},
                      {"another instance"},
                      {"stopping"},
                      {"SrvAccess", "withdrawn"},
                      {"listener", "closed"},
                      {"exit"},
                  });
    EXPECT_EQ("", missing) << "missing, or out of order";
    // A command line names the command and the reader, and nothing after it.
    for (const std::string& message : messages)
    {
        if (Contains(message, "PACE for") || Contains(message, "CACHE for"))
        {
            EXPECT_TRUE(std::regex_match(message, std::regex(R"(connection \d+: (PACE|CACHE) for reader "Reader 0")")))
                << message;
        }
    }

    const std::string log = ProgramLogText(kService);
    for (const std::string& can : {std::string(kCachedCan), std::string(kTypedCan)})
    {
        EXPECT_FALSE(Contains(log, can)) << can;
        EXPECT_FALSE(Contains(log, Utf16Bytes(can))) << can;
        EXPECT_FALSE(Contains(canclientErrors, can)) << can;
    }
}

// Windows 8 and later stop the smart-card service when the last reader is unplugged: a cached CAN
// goes, an open dialog closes, and the log says why in words.
TEST_F(CServiceLogOn, TheLastReaderLeavingDropsTheCanAndClosesTheDialog)
{
    ASSERT_EQ(0, SimDelayCall("SCardGetStatusChangeA", 1));
    CRunResult run = RunCaptured(L"canclient.exe", L"CACHE \"Reader 0\" " + Utf8ToWide(kCachedCan));
    EXPECT_EQ(0u, run.dwExitCode) << run.err;
    ASSERT_TRUE(WaitFor([] { return SimDelayedCalls("SCardGetStatusChangeA") >= 2; }, TestTimeouts::kActionMs));
    ASSERT_EQ(0, SimRemoveReader(L"Reader 0"));
    EXPECT_TRUE(WaitFor([] { return LogHasEvent({"\"Reader 0\"", "dropped", "smart-card service stopped"}); },
                        TestTimeouts::kActionMs));
    SimDelayCall("SCardGetStatusChangeA", 0);

    ASSERT_EQ(0, SimAddReader(L"Reader 0"));
    InsertCard(L"Reader 0");
    ASSERT_EQ(0, SimDelayCall("SCardGetStatusChangeW", 1));
    auto pulled = CanclientAsync(L"PACE \"Reader 0\" 6 0");
    ASSERT_NE(nullptr, WaitForCanDialog(m_service.Pid()));
    ASSERT_TRUE(WaitFor([] { return SimDelayedCalls("SCardGetStatusChangeW") >= 2; }, TestTimeouts::kActionMs));
    ASSERT_EQ(0, SimRemoveReader(L"Reader 0"));
    run = pulled.get();
    SimDelayCall("SCardGetStatusChangeW", 0);
    EXPECT_EQ(3u, run.dwExitCode);
    EXPECT_TRUE(WaitFor([] { return LogHasEvent({"dialog cancelled", "smart-card service stopped"}); },
                        TestTimeouts::kActionMs));
}

TEST_F(CServiceLogOff, NoFileWhileTheLogIsOff)
{
    EXPECT_EQ("tavROUI Server RESP: OK", Command(m_service.Port(), std::string("CACHE#Reader 0#") + kCachedCan).reply);
    EXPECT_EQ(std::string("tavROUI Server RESP: ") + kCachedCan, Command(m_service.Port(), "PACE#Reader 0#6#0").reply);
    CRawClient garbage(m_service.Port());
    garbage.Send("GET / HTTP/1.0\r\n\r\n");
    EXPECT_GE(garbage.WaitClosed(TestTimeouts::kActionMs), 0);
    ASSERT_EQ(0, SimRemoveCard(L"Reader 0"));
    EXPECT_TRUE(WaitFor([&] { return Command(m_service.Port(), "PACE#Reader 0#6#0").reply == "tavROUI Server RESP: "; },
                        TestTimeouts::kActionMs));
    ASSERT_TRUE(m_service.Stop());

    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(ProgramLogPath(kService).c_str()));
}
