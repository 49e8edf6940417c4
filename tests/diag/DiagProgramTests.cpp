// The built tavrodiag.exe against the simulated card world, with the built agent and service running
// or not: each case that used to be silent is named in the summary, and all in order gives exit 0.
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include "ProgramLog.h"
#include "DiagTestUtil.h"
#include "ProductNames.h"
#include "ProductVersion.h"
#include "SimControl.h"
#include "SocketHandle.h"
#include "TestTimeouts.h"

#include <algorithm>
#include <memory>
#include <thread>

namespace
{
// Expected strings below repeat this name literally, so a change here must be made in each of them
// as well.
const wchar_t kReader[] = L"Lecteur \u00E9 0";  // beyond ASCII: the output must carry it as UTF-8
// A second reader, used only by the watch test: the service survives removing the first reader and
// stops when this last one goes.
const wchar_t kOther[] = L"Lecteur 1";
// Name under which RegisterCardType and the MaskLongerThanAtr case write the card type into the
// smart-card database; the expected summaries and log lines quote it.
const wchar_t kCardType[] = L"tavRo Diag Card";
using ProductNames::kServiceWindowClass;
// The HKLM key holding card types; ResetWorld deletes its whole tree between tests so a card type
// from one case cannot reach the next.
const wchar_t* const kCardDatabase = ProductNames::kSmartCardDatabaseKey;
// HKCU key where the service, real or fake, publishes its port as the SrvAccess value, and where
// the report test sets DisablePaceUI.
const wchar_t* const kServiceKey = ServiceRegistry::kServiceKey;
// The provider value the agent accepts; ProviderValue registers a longer name beginning with it,
// and the expected log says the value must match exactly.
const wchar_t kBaseProvider[] = L"Microsoft Base Smart Card Crypto Provider";
// ATR of the registered card type and of a matching card; cases change single bytes of it through
// WithByte, and its 8 bytes are what the length messages count.
const std::vector<BYTE> kAtr = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x31, 0x80, 0x65};
// The Answering fake sends these bytes without the terminating null, since send is given sizeof
// minus one.
const char kServerHello[] = "tavROUI Server Hello v1.0";
// Sent by a program that is not the service in place of the hello: tavrodiag must not echo it.
const char kLeakBait[] = "tavROUI Server RESP: 482915";

// Returns a changed copy, leaving the constant untouched: an index equal to the size appends, so
// WithByte(kAtr, 8, 0x00) gives the 9-byte ATR of AtrLength, while WithByte(kAtr, 3, 0x02)
// replaces byte 3 for AtrMaskedBytes.
std::vector<BYTE> WithByte(std::vector<BYTE> bytes, size_t index, BYTE value)
{
    if (index == bytes.size())
        bytes.push_back(value);
    else
        bytes[index] = value;
    return bytes;
}

// A null fixture name gives a key with no certificate (KeyWithoutCertificate); otherwise the
// fixture file's bytes become its certificate. dwSpec 0 means no legacy key spec: AllInOrder
// expects the AT_SIGNATURE key bound through the Base CSP and the 0 key through the Key Storage
// Provider.
SimKey Key(const wchar_t* pszName, DWORD dwSpec, const wchar_t* pszFixture)
{
    SimKey key;
    key.name = pszName;
    key.legacyKeySpec = dwSpec;
    key.hasCertificate = pszFixture != nullptr;
    if (pszFixture)
        key.certificate = ReadFileBytes(FixturePath(pszFixture));
    return key;
}

// A key that claims a certificate whose bytes are plain text, so the agent's certificate parsing
// fails (NotACertificate).
SimKey JunkKey(const wchar_t* pszName)
{
    SimKey key;
    key.name = pszName;
    key.hasCertificate = true;
    const char kJunk[] = "this is not a DER certificate";
    // sizeof counts the terminating null; minus one keeps it out of the certificate bytes.
    key.certificate.assign(kJunk, kJunk + sizeof(kJunk) - 1);
    return key;
}

// Registers kCardType with kAtr and an all-FF mask of the same length, so every ATR byte must
// match; the defaults are the values the agent accepts and cases pass others to be skipped.
// Returns the simulator's status, which callers compare with ERROR_SUCCESS.
LONG RegisterCardType(const wchar_t* pszProvider = kBaseProvider, const wchar_t* pszMinidriver = L"tavRoMD.dll")
{
    return SimAddCardType(kCardType, kAtr, std::vector<BYTE>(kAtr.size(), 0xFF), pszProvider, pszMinidriver);
}

// Puts a card into kReader; bMute makes it a card that does not answer, which MuteCard and the
// watch test use.
LONG InsertCard(const std::vector<BYTE>& atr, std::vector<SimKey> keys, bool bMute = false)
{
    return SimInsertCard(kReader, atr, bMute, keys);
}

// Two keys with different certificates, so AllInOrder can check both providers' bindings and wait
// for both imports into MY.
LONG FullCard()
{
    return InsertCard(kAtr, {Key(L"sign", AT_SIGNATURE, L"card1.der"), Key(L"cng", 0, L"card2.der")});
}

// Bit flags for DiagCase::programs: the test checks kAgent and kService separately with &, and
// kBoth is their union.
enum Programs : unsigned
{
    kNone = 0,
    kAgent = 1,
    kService = 2,
    kBoth = 3,
};

// A stand-in for the service: its window, and a port on which it answers or something else happens.
// The cases that are not about the service use one that answers at once: the real service's answer can
// take seconds on a machine with many connections in TIME_WAIT.
enum class FakeService
{
    None,
    Answering,    // answers the hello as the service does
    Silent,       // accepts connections (in the backlog) and never answers
    Refusing,     // nothing listens on the published port
    WrongAnswer,  // answers the hello with other bytes
};

// One row of the parameterised test: arrange builds the world, the chosen programs and fake start,
// waitInMy is awaited, afterStart runs, then tavrodiag runs and its exit code, summary, findings
// and the agent's log are checked. An empty problems list means exit code 0 is expected, any entry
// means 1.
struct DiagCase
{
    const char* name;
    // Arguments for tavrodiag; empty runs it with none.
    const wchar_t* pszArguments;
    LONG (*arrange)();           // the world before the programs start
    // A Programs value; kNone leaves both the agent and the real service stopped.
    unsigned programs;
    // FakeService::None either leaves the port unpublished or lets the real service publish it,
    // when programs includes kService.
    FakeService fake;
    LONG (*afterStart)();        // a change once they run, or null
    std::vector<const wchar_t*> waitInMy;   // fixture certificates the agent must have imported first
    std::vector<const wchar_t*> problems;   // a piece of each line of the summary
    std::vector<const wchar_t*> shows;      // pieces of the findings above it
    std::vector<const wchar_t*> agentLog;   // pieces of the agent's debug log, switched on for the case
};

// A nonzero registration status becomes 1 so the caller's ASSERT_EQ against ERROR_SUCCESS fails;
// the card is inserted only when registration worked.
LONG RegisteredFullCard()
{
    return RegisterCardType() ? 1 : FullCard();
}

// A registered card type and a card with one key whose certificate is card1.der.
template <size_t Index, BYTE Value>
LONG CardWithAtrByte()
{
    // Template arguments make each ATR variant a plain function, as DiagCase::arrange is a
    // function pointer and a capturing lambda cannot be one.
    return RegisterCardType() ? 1 : InsertCard(WithByte(kAtr, Index, Value), {Key(L"k", 0, L"card1.der")});
}

// With the real service the hello may take long on a busy machine: a generous bound.
const wchar_t kPatient[] = L"--timeout 45";

// Each row's name becomes the test's name suffix, so it must stay unique and made of letters,
// digits and underscores; every row starts from the world ResetWorld and SetUp leave.
const DiagCase kCases[] = {
    {"AllInOrder", kPatient, RegisteredFullCard, kBoth, FakeService::None, nullptr, {L"card1.der", L"card2.der"},
     {},
     {L"\"Lecteur \u00E9 0\": present; ATR 3B 8F 80 01 80 31 80 65",
      L"card type \"tavRo Diag Card\", recognised by the agent",
      L"key \"sign\" (signature key): certificate \"CN=tavRo Test Card 1, O=Test\"",
      L"in MY, bound to this key through Microsoft Base Smart Card Crypto Provider",
      L"in MY, bound to this key through Microsoft Smart Card Key Storage Provider",
      L"from the card in reader \"Lecteur \u00E9 0\"", L"tavRoCertProp (certificates): running",
      L"tavRoUI (CAN prompts): running", L"answers the hello"}, {}},
    {"AtrLength", L"", CardWithAtrByte<8, 0x00>, kAgent, FakeService::Answering, nullptr, {},
     {L"\"tavRo Diag Card\": the card's ATR has 9 bytes, the card type's 8 bytes"}, {},
     {L"card arrived in reader \"Lecteur \u00E9 0\": ATR 3B 8F 80 01 80 31 80 65 00, not registered",
      L"card in reader \"Lecteur \u00E9 0\" is not of card type \"tavRo Diag Card\": ATR length: the card's ATR has 9 "
      L"bytes, the card type's 8"}},
    {"AtrMaskedBytes", L"", CardWithAtrByte<3, 0x02>, kAgent, FakeService::Answering, nullptr, {},
     {L"byte 3 differs: the card's 02 under the mask FF is 02, the card type's is 01"}, {},
     {L"card arrived in reader \"Lecteur \u00E9 0\": ATR 3B 8F 80 02 80 31 80 65, not registered",
      L"is not of card type \"tavRo Diag Card\": masked bytes: byte 3, the card's 02 under the mask FF is 02, the card "
      L"type's is 01"}},
    {"ProviderValue", L"",
     [] {
         // A provider value that only begins with the accepted one, so a prefix comparison would
         // wrongly accept it.
         return RegisterCardType(L"Microsoft Base Smart Card Crypto Provider v2")
                    ? 1
                    : InsertCard(kAtr, {Key(L"k", 0, L"card1.der")});
     },
     kAgent, FakeService::Answering, nullptr, {},
     {L"\"tavRo Diag Card\" is skipped by the agent: its \"Crypto Provider\" is \"Microsoft Base Smart Card Crypto "
      L"Provider v2\""},
     {},
     {L"card type \"tavRo Diag Card\" skipped: its \"Crypto Provider\" value is missing or not exactly \"Microsoft "
      L"Base Smart Card Crypto Provider\"",
      L"ATR 3B 8F 80 01 80 31 80 65, not registered: no card type of the smart-card database was accepted at start"}},
    {"MinidriverValue", L"",
     [] {
         // A minidriver value that does not end in tavRoMD.dll: the agent skips the type, while
         // tavrodiag is expected to name it as another software's card type.
         return RegisterCardType(kBaseProvider, L"tavRoMD.dll.old") ? 1
                                                                    : InsertCard(kAtr, {Key(L"k", 0, L"card1.der")});
     },
     kAgent, FakeService::Answering, nullptr, {},
     {L"no card type in the smart-card database names tavRoMD.dll; it is registered as card type \"tavRo Diag "
      L"Card\" of other software (minidriver \"tavRoMD.dll.old\")"},
     {},
     {L"card type \"tavRo Diag Card\" skipped: its minidriver (\"80000001\") value is missing or does not end in "
      L"tavRoMD.dll",
      L"not registered: no card type of the smart-card database was accepted at start"}},
    {"MaskLongerThanAtr", L"",
     [] {
         // Written here: simctl refuses a mask longer than its ATR.
         const std::wstring key = std::wstring(kCardDatabase) + L"\\" + kCardType;
         // The values are written by hand with a mask of 9 bytes against the 8-byte ATR; && stops
         // at the first failed write.
         const bool bWritten = RegSetString(HKEY_LOCAL_MACHINE, key, L"Crypto Provider", kBaseProvider) &&
                               RegSetString(HKEY_LOCAL_MACHINE, key, L"80000001", L"tavRoMD.dll") &&
                               RegSetBinary(HKEY_LOCAL_MACHINE, key, L"ATR", kAtr) &&
                               RegSetBinary(HKEY_LOCAL_MACHINE, key, L"ATRMask", std::vector<BYTE>(kAtr.size() + 1, 0xFF));
         // A failed write returns 1 so the case fails at arrange, before any program starts.
         return bWritten ? InsertCard(kAtr, {Key(L"k", 0, L"card1.der")}) : 1;
     },
     kAgent, FakeService::Answering, nullptr, {},
     {L"\"tavRo Diag Card\" is skipped by the agent: its \"ATRMask\" value has 9 bytes, more than the ATR's 8 bytes"},
     {},
     {L"card type \"tavRo Diag Card\" skipped: its \"ATRMask\" value is missing or longer than its ATR",
      L"not registered: no card type of the smart-card database was accepted at start"}},
    {"NotACertificate", L"", [] { return RegisterCardType() ? 1 : InsertCard(kAtr, {JunkKey(L"junk")}); }, kAgent,
     FakeService::Answering, nullptr, {},
     {L"the certificate of key \"junk\" on the card in reader \"Lecteur \u00E9 0\" is not a certificate"}, {},
     {L"key \"junk\" in reader \"Lecteur \u00E9 0\": certificate not added, it is not a certificate: 0x8009310B"}},
    {"MuteCard", L"", [] { return RegisterCardType() ? 1 : InsertCard(kAtr, {Key(L"k", 0, L"card1.der")}, true); },
     kAgent, FakeService::Answering, nullptr, {},
     {L"the card in reader \"Lecteur \u00E9 0\" does not answer (it is mute)"},
     {L"\"Lecteur \u00E9 0\": present, mute"},
     {L"reader \"Lecteur \u00E9 0\" seen: present, mute; its card does not answer (mute) and is not read"}},
    {"SmartCardServiceStopped", L"", RegisteredFullCard, kAgent, FakeService::Answering,
     [] { return SimSetService(false); }, {}, {L"the smart-card service is not running: PC/SC answers 0x8010001D"},
     {},
     {L"smart-card service unavailable: SCardEstablishContext answers 0x8010001D (the smart-card service is not "
      L"running)"}},
    {"KeyWithoutCertificate", L"",
     [] { return RegisterCardType() ? 1 : InsertCard(kAtr, {Key(L"nocert", 0, nullptr)}); }, kAgent,
     FakeService::Answering, nullptr, {},
     {L"key \"nocert\" on the card in reader \"Lecteur \u00E9 0\" has no certificate"}, {},
     {L"key \"nocert\" in reader \"Lecteur \u00E9 0\" skipped: no certificate on the key"}},
    {"CardTypeRegisteredAfterTheAgentStarted", L"", [] { return LONG(ERROR_SUCCESS); }, kAgent,
     FakeService::Answering, RegisteredFullCard, {},
     {L"card type \"tavRo Diag Card\" was registered (or changed) after tavRoCertProp started"},
     {L"what to do: log off and on, or end tavRoCertProp (taskkill /IM tavRoCertProp.exe) and start it again",
      L"not in MY (tavRoCertProp does not know the card's type yet: see above)"},
     {L"card arrived in reader \"Lecteur \u00E9 0\": ATR 3B 8F 80 01 80 31 80 65, not registered: no card type of the "
      L"smart-card database was accepted at start"}},
    // Before Windows 8 the service runs on without readers.
    {"NoReader", L"",
     [] {
         // Parsed as (A || B) ? 1 : C: a failed registration returns 1 before the simulator is
         // told to keep the service running without readers, and only then is SetUp's reader
         // removed.
         return RegisterCardType() || SimKeepServiceWithoutReaders(true) ? 1 : SimRemoveReader(kReader);
     },
     kAgent, FakeService::Answering, nullptr, {}, {L"no smart-card reader is connected"}, {}, {}},
    // Windows 8 and later stop it with the last reader.
    {"NoReaderServiceStopped", L"", [] { return RegisterCardType() ? 1 : SimRemoveReader(kReader); }, kAgent,
     FakeService::Answering, nullptr, {}, {L"the smart-card service is not running"},
     {L"or connect a reader, which starts it"}, {}},
    {"AgentNotRunning", L"", RegisteredFullCard, kNone, FakeService::Answering, nullptr, {},
     {L"tavRoCertProp is not running in this session"}, {L"not in MY (tavRoCertProp is not running)"}, {}},
    {"ServiceNotRunning", L"", RegisteredFullCard, kAgent, FakeService::None, nullptr, {L"card1.der", L"card2.der"},
     {L"tavRoUI is not running in this session"}, {L"no port published (no HKCU\\Software\\Veskara eID\\SrvAccess)"}, {}},
    {"ServiceSilent", L"--timeout 2", RegisteredFullCard, kAgent, FakeService::Silent, nullptr,
     {L"card1.der", L"card2.der"}, {L"does not answer a hello within 2 s"}, {}, {}},
    {"ServiceRefusing", L"", RegisteredFullCard, kAgent, FakeService::Refusing, nullptr, {L"card1.der", L"card2.der"},
     {L"connection refused. Is tavRoUI running?"}, {}, {}},
    {"ServiceAnswersWrongly", L"", RegisteredFullCard, kAgent, FakeService::WrongAnswer, nullptr,
     {L"card1.der", L"card2.der"}, {L"answers, but not with tavRoUI's hello"}, {}, {}},
};

// The fake service's window and socket, in this test process.
class CFakeService
{
public:
    // Stop resets every member, so running it again here after TearDown's explicit Stop does
    // nothing.
    ~CFakeService() { Stop(); }

    // Registers the service's window class and window so tavrodiag finds a service window, binds a
    // loopback socket to a port the system picks, serves it as kind says on a thread, and
    // publishes the port as SrvAccess. Returns false at the first failure and leaves the freeing
    // to Stop.
    bool Start(FakeService kind)
    {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = kServiceWindowClass;
        m_atom = RegisterClassW(&wc);
        // Only the window is checked: if RegisterClassW fails because the class exists, m_atom
        // stays 0 and Stop does not unregister a class it did not register.
        m_hwnd = CreateWindowExW(0, kServiceWindowClass, ProductNames::kServiceWindowTitle, WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                                 wc.hInstance, nullptr);
        WSADATA data;
        if (m_hwnd == nullptr || WSAStartup(MAKEWORD(2, 2), &data) != 0)
            return false;
        m_bWinsock = true;
        m_listen.Reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        // The zeroed port lets the system choose a free one during bind; getsockname then reads
        // back which, into the same address.
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        int cbAddress = sizeof(address);
        if (!m_listen || bind(m_listen.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            getsockname(m_listen.Get(), reinterpret_cast<sockaddr*>(&address), &cbAddress) != 0)
            return false;
        // Read before the Refusing branch closes the socket, so that kind still publishes a port.
        const DWORD dwPort = ntohs(address.sin_port);
        if (kind == FakeService::Refusing)
            m_listen.Reset();  // the port was free a moment ago, and nothing listens on it now
        else if (listen(m_listen.Get(), 4) != 0)
            return false;
        // Silent starts no thread: its connections wait in the backlog of 4 with no answer until
        // tavrodiag's timeout. WrongAnswer serves one connection, sends kLeakBait without reading
        // the hello, and closes.
        if (kind == FakeService::WrongAnswer)
            m_server = std::thread([this] {
                // accept fails once Stop resets m_listen, which ends this thread when no client
                // ever came.
                CSocket s(accept(m_listen.Get(), nullptr, nullptr));
                if (s)
                    send(s.Get(), kLeakBait, static_cast<int>(sizeof(kLeakBait) - 1), 0);
            });
        if (kind == FakeService::Answering)
            m_server = std::thread([this] {
                // Until the listener is closed: the hello in, the server hello out, then the client's close.
                for (;;)
                {
                    // A failed accept means Stop closed the listener; returning here is what lets
                    // Stop's join finish.
                    CSocket s(accept(m_listen.Get(), nullptr, nullptr));
                    if (!s)
                        return;
                    char buffer[64];
                    // Whatever the first recv brings counts as the hello; its content is not
                    // checked.
                    if (recv(s.Get(), buffer, sizeof(buffer), 0) > 0)
                        send(s.Get(), kServerHello, static_cast<int>(sizeof(kServerHello) - 1), 0);
                    // Reads until the client closes, so this side does not close the connection
                    // before the client has read the answer.
                    while (recv(s.Get(), buffer, sizeof(buffer), 0) > 0)
                    {
                    }
                }
            });
        // Published last, after the port is served, and the registry write's result is Start's
        // result.
        return RegSetDword(HKEY_CURRENT_USER, kServiceKey, L"SrvAccess", dwPort);
    }

    // Order matters: the listener is closed before the join so a blocked accept returns, and
    // WSACleanup comes only after the thread no longer uses sockets. Each member is reset, so a
    // second call does nothing.
    void Stop()
    {
        m_listen.Reset();  // ends a pending accept
        if (m_server.joinable())
            m_server.join();
        if (m_bWinsock)
            WSACleanup();
        m_bWinsock = false;
        if (m_hwnd != nullptr)
            DestroyWindow(m_hwnd);
        m_hwnd = nullptr;
        if (m_atom != 0)
            UnregisterClassW(kServiceWindowClass, GetModuleHandleW(nullptr));
        m_atom = 0;
    }

private:
    // Nonzero only when this object registered the window class.
    ATOM m_atom = 0;
    HWND m_hwnd = nullptr;
    // Set only after WSAStartup succeeded, so each cleanup matches one startup.
    bool m_bWinsock = false;
    CSocket m_listen;
    // Runs only for Answering and WrongAnswer; joinable tells Stop whether to wait for it.
    std::thread m_server;
};

class DiagFixture
{
protected:
    // Clears the simulator, the MY store, the card database and the published port, so each test
    // sees only what it arranges; tests call it both before and after.
    static void ResetWorld()
    {
        SimReset();
        ClearMy();
        RegDeleteTreeIfAny(HKEY_LOCAL_MACHINE, kCardDatabase);
        RegDeleteValueIfAny(HKEY_CURRENT_USER, kServiceKey, L"SrvAccess");
    }
};

class DiagProgram : public testing::TestWithParam<DiagCase>, protected DiagFixture
{
protected:
    void SetUp() override
    {
        ResetWorld();
        // Every parameterised case starts with kReader present and empty; NoReader and
        // NoReaderServiceStopped remove it in arrange.
        ASSERT_EQ(SimAddReader(kReader), ERROR_SUCCESS) << WideToUtf8(SimLastError());
    }
    void TearDown() override
    {
        // The programs are stopped before the prompt count is read, so calls they make until they
        // exit are counted too.
        m_agent.Stop();
        m_service.Stop();
        m_fake.Stop();
        m_pAgentLog.reset();
        // Neither tavrodiag nor the agent may make a provider call that could prompt the user.
        EXPECT_EQ(SimCallsThatCouldPrompt(), 0u);
        ResetWorld();
    }

    // Outlives the agent, so that its last lines do not make a file again once the switch has gone.
    std::unique_ptr<CProgramLogSwitch> m_pAgentLog;
    // Stop posts WM_CLOSE to the window Start found and terminates the process only if it does not
    // exit within kActionMs.
    CProgramUnderTest m_agent{L"tavRoCertProp.exe", ProductNames::kAgentWindowClass, ProductNames::kAgentWindowTitle};
    // Started with L"SrvAccess", so Start also waits until the real service has published its
    // port.
    CProgramUnderTest m_service{L"tavRoUI.exe", kServiceWindowClass, ProductNames::kServiceWindowTitle};
    CFakeService m_fake;
};

// Formats lines for a failure message, one indented UTF-8 line each: {L"a", L"b"} gives "\n  a\n
// b".
std::string Joined(const std::vector<std::wstring>& lines)
{
    std::string text;
    for (const std::wstring& line : lines)
        text += "\n  " + WideToUtf8(line);
    return text;
}
}  // namespace

// The order of steps matters: the log switch before the agent, the world before the programs, the
// imports before afterStart changes anything, and tavrodiag last.
TEST_P(DiagProgram, NamesEachCauseInTheSummary)
{
    const DiagCase& c = GetParam();
    // The agent's log is switched on only for cases that check it.
    if (!c.agentLog.empty())
        m_pAgentLog.reset(new CProgramLogSwitch(L"tavRoCertProp", true));
    ASSERT_EQ(c.arrange(), ERROR_SUCCESS) << WideToUtf8(SimLastError());
    // Reads as "agent not wanted, or it started": the agent is started only when the case asks for
    // it.
    ASSERT_TRUE(!(c.programs & kAgent) || m_agent.Start()) << "tavRoCertProp did not come up";
    ASSERT_TRUE(!(c.programs & kService) || m_service.Start(L"SrvAccess")) << "tavRoUI did not come up";
    // The fake registers the service's window class and publishes SrvAccess itself, so the one
    // case with the real service (AllInOrder) uses None.
    ASSERT_TRUE(c.fake == FakeService::None || m_fake.Start(c.fake));
    // Waits until the agent has imported each listed certificate into MY exactly once, so
    // tavrodiag does not run during an import.
    for (const wchar_t* pszCert : c.waitInMy)
    {
        const std::vector<BYTE> der = ReadFileBytes(FixturePath(pszCert));
        ASSERT_TRUE(WaitFor([&] { return CountMyCertificates(der) == 1; }, TestTimeouts::kActionMs))
            << WideToUtf8(pszCert) << " was not imported";
    }
    // Runs once the programs are up: in CardTypeRegisteredAfterTheAgentStarted it registers the
    // type and inserts the card only after the agent has read the card database.
    ASSERT_EQ(c.afterStart ? c.afterStart() : ERROR_SUCCESS, ERROR_SUCCESS);

    // Longer than a tool run usually is: with the real service the hello may be tried twice, patiently.
    const CDiagRun run = RunTavrodiag(c.pszArguments, TestTimeouts::kSoakMs);
    const std::string output = WideToUtf8(run.out);
    // Exit code 0 when no problem is expected, 1 otherwise; the output goes into the failure
    // message to show why.
    ASSERT_EQ(run.dwExitCode, c.problems.empty() ? 0u : 1u) << output;
    EXPECT_TRUE(run.err.empty()) << WideToUtf8(run.err);
    std::vector<std::wstring> problems;
    // Fails when the last "Summary: " head is missing, a following line is not numbered in
    // sequence, or the head does not fit the problem count.
    ASSERT_TRUE(ReadSummary(run.out, &problems)) << "the output does not end with a summary:\n" << output;
    // The count is compared as well, so an extra problem beside the expected ones fails the case.
    EXPECT_EQ(problems.size(), c.problems.size()) << Joined(problems);
    // Each problem says what is at fault and what to do.
    for (const std::wstring& problem : problems)
    {
        // Every problem must name one of three places at fault, followed by what to do.
        EXPECT_TRUE(problem.find(L" (at fault: the card; what to do: ") != std::wstring::npos ||
                    problem.find(L" (at fault: the reader; what to do: ") != std::wstring::npos ||
                    problem.find(L" (at fault: this PC; what to do: ") != std::wstring::npos)
            << WideToUtf8(problem);
    }
    // Each expected string must be a substring of some summary line; one line may match several
    // expected strings.
    for (const wchar_t* pszProblem : c.problems)
    {
        bool bFound = false;
        for (const std::wstring& problem : problems)
            bFound = bFound || problem.find(pszProblem) != std::wstring::npos;
        EXPECT_TRUE(bFound) << "missing: " << WideToUtf8(pszProblem) << "\nsummary:" << Joined(problems);
    }
    // These are searched in the whole output, findings and summary alike.
    for (const wchar_t* pszShown : c.shows)
        EXPECT_NE(run.out.find(pszShown), std::wstring::npos) << "missing: " << WideToUtf8(pszShown) << "\n" << output;
    // Checked in every case, though only the WrongAnswer fake sends kLeakBait's digits over the
    // socket.
    EXPECT_EQ(output.find("482915"), std::string::npos) << "bytes from the wire were echoed";

    // The agent's log, when switched on, names the same cause.
    for (const wchar_t* pszLogged : c.agentLog)
    {
        // Waited for, as the agent may write the line after tavrodiag has finished.
        EXPECT_TRUE(WaitForProgramLog(L"tavRoCertProp", WideToUtf8(pszLogged), TestTimeouts::kActionMs))
            << "missing in the agent's log: " << WideToUtf8(pszLogged) << "\nthe log:\n" << ProgramLogText(L"tavRoCertProp");
    }
}

// Gives names such as Cases/DiagProgram.NamesEachCauseInTheSummary/MuteCard.
INSTANTIATE_TEST_SUITE_P(Cases, DiagProgram, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<DiagCase>& info) { return std::string(info.param.name); });

// Help and version exit with 0 and write nothing to standard error; usage errors exit with 2,
// write nothing to standard output and exactly one line to standard error.
TEST(DiagCommandLine, HelpVersionAndUsageErrors)
{
    struct Case
    {
        const wchar_t* pszArguments;
        DWORD dwExitCode;
        const wchar_t* pszOut;  // the start of the standard output, or null for none
        const wchar_t* pszErr;  // a piece of the one line on standard error, or null for none
    };
    const Case cases[] = {
        {L"--help", 0, L"Usage: tavrodiag [--timeout SECONDS] [--report FILE]", nullptr},
        {L"/?", 0, L"Usage: tavrodiag [--timeout SECONDS] [--report FILE]", nullptr},
        {L"--version", 0, L"tavrodiag " TAVRO_VERSION_STRING L"\r\n", nullptr},  // the version this build has
        {L"--verbose", 2, nullptr, L"unknown option \"--verbose\"; see tavrodiag --help"},
        {L"reader", 2, nullptr, L"unexpected argument \"reader\""},
        {L"--watch --version", 2, nullptr, L"\"--version\" does not go with the option before it"},
        {L"--timeout", 2, nullptr, L"--timeout takes a number of seconds from 1 to 300"},
        {L"--timeout 0", 2, nullptr, L"--timeout takes a number of seconds from 1 to 300"},
        {L"--timeout 301", 2, nullptr, L"--timeout takes a number of seconds from 1 to 300"},
        {L"--watch --timeout 5", 2, nullptr, L"--timeout applies to the diagnosis only"},
        {L"--report", 2, nullptr, L"--report takes the name of a file"},
        {L"--watch --report r.txt", 2, nullptr, L"--report applies to the diagnosis only"},
    };
    // Each argument line is a separate run of tavrodiag with no simulated world arranged.
    for (const Case& c : cases)
    {
        const CDiagRun run = RunTavrodiag(c.pszArguments, TestTimeouts::kLongMs);
        const std::string args = WideToUtf8(c.pszArguments);
        EXPECT_EQ(run.dwExitCode, c.dwExitCode) << args;
        if (c.pszOut)
            EXPECT_EQ(run.out.compare(0, wcslen(c.pszOut), c.pszOut), 0) << args << ": " << WideToUtf8(run.out);
        else
            EXPECT_TRUE(run.out.empty()) << args << ": " << WideToUtf8(run.out);
        if (c.pszErr)
        {
            EXPECT_NE(run.err.find(c.pszErr), std::wstring::npos) << args << ": " << WideToUtf8(run.err);
            // One '\n' means one line; the text was already decoded from UTF-8 by RunTavrodiag.
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), L'\n'), 1) << args;
        }
        else
        {
            EXPECT_TRUE(run.err.empty()) << args << ": " << WideToUtf8(run.err);
        }
    }
    // A separate run, because the exit codes may sit anywhere in the help text while the table
    // above checks only its start.
    const CDiagRun help = RunTavrodiag(L"--help", TestTimeouts::kLongMs);
    for (const wchar_t* pszCode : {L"  0  everything checked is in order", L"  1  a problem was found",
                                   L"  3  nothing to check: no card in any reader", L"  4  the --report file"})
        EXPECT_NE(help.out.find(pszCode), std::wstring::npos) << "the exit codes are documented";
}

// A PC whose readers are empty: nothing to check, which a scripted health check tells from a problem;
// with a problem as well, the problem decides.
TEST_F(DiagProgram, NoCardIsNothingToCheckUnlessSomethingElseIsWrong)
{
    // A card type but no card: SetUp's reader stays empty.
    ASSERT_EQ(RegisterCardType(), ERROR_SUCCESS);
    // The fake answers the hello, so the service adds no problem and only the agent's absence and
    // the empty reader are left.
    ASSERT_TRUE(m_fake.Start(FakeService::Answering));
    const CDiagRun alone = RunTavrodiag(L"", TestTimeouts::kSoakMs);  // the agent does not run: a problem
    std::vector<std::wstring> problems;
    // ReadSummary must accept the single problem line first, so the count below means something.
    ASSERT_TRUE(ReadSummary(alone.out, &problems)) << WideToUtf8(alone.out);
    EXPECT_EQ(alone.dwExitCode, 1u) << WideToUtf8(alone.out);
    ASSERT_EQ(problems.size(), 1u) << Joined(problems);
    EXPECT_NE(problems[0].find(L"tavRoCertProp is not running"), std::wstring::npos);

    // With the agent up the only finding left is the empty reader, which gives exit code 3 and no
    // numbered problem.
    ASSERT_TRUE(m_agent.Start()) << "tavRoCertProp did not come up";
    const CDiagRun run = RunTavrodiag(L"", TestTimeouts::kSoakMs);
    EXPECT_EQ(run.dwExitCode, 3u) << WideToUtf8(run.out);
    ASSERT_TRUE(ReadSummary(run.out, &problems)) << WideToUtf8(run.out);
    EXPECT_TRUE(problems.empty()) << Joined(problems);
    EXPECT_NE(run.out.find(L"\"Lecteur \u00E9 0\": empty"), std::wstring::npos) << WideToUtf8(run.out);
    EXPECT_NE(run.out.find(L"Summary: nothing to check: no card in any reader."), std::wstring::npos)
        << WideToUtf8(run.out);
}

// --report FILE: the whole diagnosis and what a support case needs beside it, in one UTF-8 file; never
// a CAN, not even one the service holds in its cache.
TEST_F(DiagProgram, ReportFileHoldsTheDiagnosisVersionsSettingsAndLogTailsButNoCan)
{
    // Both logs are switched on so the report can hold their tails; the switches end with the
    // test.
    const CProgramLogSwitch agentLog(L"tavRoCertProp", true);
    const CProgramLogSwitch serviceLog(L"tavRoUI", true);
    ASSERT_EQ(RegisteredFullCard(), ERROR_SUCCESS);
    // A setting set here to be found in the report with its type and value.
    ASSERT_TRUE(RegSetDword(HKEY_CURRENT_USER, kServiceKey, L"DisablePaceUI", 1));
    ASSERT_TRUE(m_agent.Start()) << "tavRoCertProp did not come up";
    ASSERT_TRUE(m_service.Start(L"SrvAccess")) << "tavRoUI did not come up";
    DWORD dwPort = 0;
    // The port the real service published; the report must name it.
    ASSERT_TRUE(RegGetDword(HKEY_CURRENT_USER, kServiceKey, L"SrvAccess", &dwPort));
    // A CAN in the service's cache, handed over as a client does.
    ASSERT_EQ(RunProgram(L"canclient.exe", L"CACHE \"Lecteur \u00E9 0\" 482915", TestTimeouts::kLongMs), 0u);
    // Waiting for card1.der means the agent has seen the card, so its log has a card-arrival line
    // by the time tavrodiag runs.
    const std::vector<BYTE> der = ReadFileBytes(FixturePath(L"card1.der"));
    ASSERT_TRUE(WaitFor([&] { return CountMyCertificates(der) == 1; }, TestTimeouts::kActionMs));

    const std::wstring path = TestBinDir() + L"\\diag-report.txt";
    // Deleted first, so a file left by an earlier run cannot pass the checks.
    DeleteFileW(path.c_str());
    // The path is quoted, as the test's folder may contain spaces.
    const CDiagRun run = RunTavrodiag(L"--timeout 45 --report \"" + path + L"\"", TestTimeouts::kSoakMs);
    EXPECT_EQ(run.dwExitCode, 0u) << WideToUtf8(run.out);
    EXPECT_NE(run.out.find(L"The report, with the programs' versions"), std::wstring::npos) << WideToUtf8(run.out);
    const std::vector<BYTE> bytes = ReadFileBytes(path);
    // Deleted as soon as it is read, so it does not outlive the test when a check below fails.
    DeleteFileW(path.c_str());
    ASSERT_GT(bytes.size(), 3u);
    // The file must begin with the UTF-8 byte-order mark EF BB BF; the rest is searched as UTF-8
    // bytes.
    EXPECT_EQ(std::vector<BYTE>(bytes.begin(), bytes.begin() + 3), (std::vector<BYTE>{0xEF, 0xBB, 0xBF}));
    const std::string report(bytes.begin() + 3, bytes.end());
    // Printed so the whole report shows in the test's output.
    printf("%s\n", report.c_str());
    for (const char* pszPart : {
             "tavrodiag: why smart-card certificates do or do not appear",  // the diagnosis
             "Summary: everything checked is in order.",
             "\r\nPrograms\r\n",
             "tavRoCertProp.exe: 1.0.0.0",  // versions of the programs beside tavrodiag and of the running ones
             "tavRoCertProp runs: process ",
             "tavRoUI runs: process ",
             "\r\nRun values\r\n",
             "Software\\Microsoft\\Windows\\CurrentVersion\\Run\\tavRoCertProp: ",
             "HKCU\\Software\\Veskara eID\\DisablePaceUI: REG_DWORD 1",
             "HKCU\\Software\\Veskara eID\\Keystile\\Languages\\Selected: missing",
             "HKCU\\SOFTWARE\\Policies\\Veskara eID\\DebugLog: REG_DWORD 1",
             "tavRoCertProp.log: ",
             "tavRoCertProp: card arrived in reader",  // the agent's log tail
             "tavRoUI: connection ",                   // the service's
         })
        EXPECT_NE(report.find(pszPart), std::string::npos) << pszPart;
    // The CAN handed to the service's cache just above must appear nowhere in the report.
    EXPECT_EQ(report.find("482915"), std::string::npos) << "a CAN in the report";
    EXPECT_NE(report.find(std::to_string(dwPort)), std::string::npos) << "the published port";

    // A file that cannot be written: exit code 4, the diagnosis printed all the same.
    const CDiagRun refused = RunTavrodiag(L"--report \"" + TestBinDir() + L"\\no such folder\\r.txt\"",
                                          TestTimeouts::kSoakMs);
    // The world is unchanged from the run above, which exited with 0; only the unwritable report
    // makes this 4.
    EXPECT_EQ(refused.dwExitCode, 4u);
    EXPECT_NE(refused.out.find(L"Summary: "), std::wstring::npos);
    EXPECT_NE(refused.err.find(L"the report could not be written"), std::wstring::npos) << WideToUtf8(refused.err);
}

// Watch tests start with the card type registered but no reader added; the first step adds one.
class DiagWatch : public testing::Test, protected DiagFixture
{
protected:
    void SetUp() override
    {
        ResetWorld();
        ASSERT_EQ(RegisterCardType(), ERROR_SUCCESS);
    }
    void TearDown() override { ResetWorld(); }
};

// Each step changes the simulated world and waits for its event lines in order; at moves past each
// match, so an earlier line with the same text cannot satisfy a later wait.
TEST_F(DiagWatch, ReportsReaderAndCardEventsUntilCtrlC)
{
    CWatchProcess watch;
    // false: standard output and error go through a pipe, not the watch's console screen.
    ASSERT_TRUE(watch.Start(false));
    size_t at = 0;
    const DWORD kMs = TestTimeouts::kActionMs;
    // The first waits start at the beginning of the output and move at past the service and reader
    // lines.
    ASSERT_TRUE(watch.WaitForText(L"the smart-card service is running", kMs, &at)) << WideToUtf8(watch.Output());
    ASSERT_TRUE(watch.WaitForText(L"no reader connected", kMs, &at));

    struct Step
    {
        LONG (*change)();
        std::vector<const wchar_t*> events;  // in this order
    };
    const Step steps[] = {
        {[] { return SimAddReader(kReader); }, {L"reader \"Lecteur \u00E9 0\" added: empty"}},
        {[] { return InsertCard(kAtr, {}); },
         {L"card inserted into \"Lecteur \u00E9 0\": ATR 3B 8F 80 01 80 31 80 65; card type \"tavRo Diag Card\", "
          L"recognised by the agent"}},
        {[] { return InsertCard(WithByte(kAtr, 3, 0x02), {}); },
         {L"card removed from \"Lecteur \u00E9 0\"",
          L"card inserted into \"Lecteur \u00E9 0\": ATR 3B 8F 80 02 80 31 80 65; not recognised by the agent; card "
          L"type \"tavRo Diag Card\": byte 3 differs"}},
        {[] { return SimTouchCard(kReader); }, {L"reader \"Lecteur \u00E9 0\": now present, exclusive"}},
        {[] { return InsertCard(kAtr, {}, true); },
         {L"card removed from", L"card inserted into \"Lecteur \u00E9 0\": it does not answer (mute)"}},
        {[] { return SimRemoveCard(kReader); }, {L"card removed from \"Lecteur \u00E9 0\""}},
        {[] { return SimSetService(false); }, {L"the smart-card service stopped"}},
        {[] { return SimSetService(true); },
         {L"the smart-card service is running", L"reader \"Lecteur \u00E9 0\": empty"}},
        {[] { return SimAddReader(kOther); }, {L"reader \"Lecteur 1\" added: empty"}},
        {[] { return SimRemoveReader(kReader); }, {L"reader \"Lecteur \u00E9 0\" removed"}},
        // Windows 8 and later stop the service with the last reader and start it with the next.
        {[] { return SimRemoveReader(kOther); },
         {L"the smart-card service stopped (Windows stops it when the last reader"}},
        {[] { return SimAddReader(kReader); },
         {L"the smart-card service is running", L"reader \"Lecteur \u00E9 0\": empty"}},
    };
    for (const Step& step : steps)
    {
        ASSERT_EQ(step.change(), ERROR_SUCCESS) << WideToUtf8(SimLastError());
        for (const wchar_t* pszEvent : step.events)
            ASSERT_TRUE(watch.WaitForText(pszEvent, kMs, &at))
                << "missing: " << WideToUtf8(pszEvent) << "\n" << WideToUtf8(watch.Output().substr(at));
    }

    // Preset to a value a clean exit does not give, so a failure to read the code cannot pass as
    // 0.
    DWORD dwExitCode = 0xFFFFFFFF;
    ASSERT_TRUE(watch.StopWithCtrlC(TestTimeouts::kShortMs, &dwExitCode));
    EXPECT_EQ(dwExitCode, 0u);
    // Looked for after exit; Output still drains what is left in the pipe.
    EXPECT_TRUE(watch.WaitForText(L"Stopped.", TestTimeouts::kShortMs, &at));
}

// Start(true) leaves the output on the watch's own console, read back from its screen, so the
// non-ASCII reader name must appear there as written.
TEST_F(DiagWatch, WritesUtf16ToItsConsole)
{
    ASSERT_EQ(SimAddReader(kReader), ERROR_SUCCESS);
    ASSERT_EQ(InsertCard(kAtr, {}), ERROR_SUCCESS);
    CWatchProcess watch;
    ASSERT_TRUE(watch.Start(true));
    EXPECT_TRUE(watch.WaitForText(L"reader \"Lecteur \u00E9 0\": present", TestTimeouts::kActionMs))
        << WideToUtf8(watch.Output());
    DWORD dwExitCode = 0xFFFFFFFF;
    ASSERT_TRUE(watch.StopWithCtrlC(TestTimeouts::kShortMs, &dwExitCode));
    EXPECT_EQ(dwExitCode, 0u);
}
