/*
 * Drives the test bed through a line protocol over loopback TCP. Each command opens a new
 * connection to the port named in the test bed folder's control-port file, sends one line and
 * reads one reply line, and the command succeeds only when that reply begins with "OK". Reader
 * states are read through SCard calls, which go through the bridge. BeginTest makes sure the
 * service is running, then waits until PC/SC shows what the test bed holds. SetReaders first
 * removes cards that must be presented anew, then inserts and waits in the same way.
 */
#include "PcscTestBed.h"

#include "SocketHandle.h"
#include "TestLib.h"
#include "TestTimeouts.h"

#include <ws2tcpip.h>

#include <cstdlib>

namespace
{
// The test bed's folder as a Windows path (Wine maps the Linux root to Z:).
std::wstring TestBedDir()
{
    wchar_t szDir[MAX_PATH] = {};
    // When the buffer is too small, GetEnvironmentVariableW returns the size it needs, so cch >=
    // ARRAYSIZE means the value did not fit. Both that case and an unset variable give an empty
    // path.
    const DWORD cch = GetEnvironmentVariableW(L"TAVRO_PCSC_TESTBED", szDir, ARRAYSIZE(szDir));
    if (cch == 0 || cch >= ARRAYSIZE(szDir))
        return std::wstring();
    // For example, "/tmp/bed" becomes "Z:\tmp\bed".
    std::wstring dir = std::wstring(L"Z:") + szDir;
    for (wchar_t& ch : dir)
        if (ch == L'/')
            ch = L'\\';
    return dir;
}

std::string ReadTextFile(const std::wstring& path)
{
    const std::vector<BYTE> bytes = ReadFileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// send may take only part of the buffer, so it loops until every byte is out; a result of 0 or an
// error gives false.
bool SendLine(SOCKET s, const std::string& line)
{
    const std::string data = line + "\n";
    size_t offset = 0;
    while (offset < data.size())
    {
        const int cb = send(s, data.data() + offset, static_cast<int>(data.size() - offset), 0);
        if (cb <= 0)
            return false;
        offset += static_cast<size_t>(cb);
    }
    return true;
}

// Reads one byte at a time so that nothing past the newline is consumed. Returns false when the
// peer closes, or when the SO_RCVTIMEO set in Command runs out, before a newline arrives. The line
// it returns has no '\n'.
bool ReceiveLine(SOCKET s, std::string* pLine)
{
    pLine->clear();
    char ch = 0;
    while (recv(s, &ch, 1, 0) == 1)
    {
        if (ch == '\n')
            return true;
        pLine->push_back(ch);
    }
    return false;
}

// For example, {0x3B, 0x8F} gives "3B8F".
std::string HexOf(const std::vector<BYTE>& bytes)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (BYTE b : bytes)
    {
        hex.push_back(kDigits[b >> 4]);
        hex.push_back(kDigits[b & 0xF]);
    }
    return hex;
}
}  // namespace

namespace PcscTestBed
{
void StartWinsock()
{
    // The static is initialised once per process, so a failed WSAStartup is not tried again.
    static const bool s_bStarted = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)s_bStarted;
}

std::string UnavailableReason()
{
    const std::wstring dir = TestBedDir();
    if (dir.empty())
        return "TAVRO_PCSC_TESTBED is not set (run through CTest)";
    // When this file reads as empty, the test bed counts as available.
    const std::string reason = ReadTextFile(dir + L"\\unavailable");
    // A test bed that should run and does not is no reason to skip: the commands then fail.
    return reason.empty() ? std::string() : "the pcsc test bed cannot run here: " + reason;
}

bool Command(const std::string& line, std::string* pReply)
{
    StartWinsock();
    // atoi gives 0 for empty or non-numeric text, and the range check turns that into false.
    const int port = atoi(ReadTextFile(TestBedDir() + L"\\control-port").c_str());
    if (port <= 0 || port > 0xFFFF)
        return false;
    CSocket sock(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!sock)
        return false;
    const DWORD dwTimeout = TestTimeouts::kLongMs;
    // Without a receive timeout, a test bed that never answers would block ReceiveLine for good.
    setsockopt(sock.Get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwTimeout), sizeof(dwTimeout));
    // Closed with a reset once the answer is in: no TIME_WAIT row is left behind for 60 s. Every
    // row slows down the service's look-up of its client in the TCP table, in all suites alike.
    const linger abort = {1, 0};
    setsockopt(sock.Get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof(abort));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(sock.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return false;
    std::string reply;
    if (!SendLine(sock.Get(), line) || !ReceiveLine(sock.Get(), &reply))
        return false;
    if (pReply)
        *pReply = reply.size() > 3 ? reply.substr(3) : std::string();
    return reply.compare(0, 2, "OK") == 0;
}

bool Insert(int iReader, const std::vector<BYTE>& atr, bool bMute)
{
    // For example, "insert 1 3B8F... mute" for a mute card in reader 1.
    return Command("insert " + std::to_string(iReader) + " " + HexOf(atr) + (bMute ? " mute" : ""));
}

bool Remove(int iReader)
{
    return Command("remove " + std::to_string(iReader));
}

bool HoldsCard(int iReader, bool* pbMute)
{
    std::string reply;
    if (!Command("state " + std::to_string(iReader), &reply))
        return false;
    *pbMute = reply.find(" mute") != std::string::npos;
    // A reader holds a card only when the reply begins with "card". When the command fails,
    // *pbMute is left as it was.
    return reply.compare(0, 4, "card") == 0;
}

bool StopService()
{
    return Command("stop");
}

bool StartService()
{
    // "start" succeeding is not enough. The lambda establishes and releases a context until one
    // succeeds or kActionMs runs out.
    if (!Command("start"))
        return false;
    // pcscd reports itself ready a moment before every client gets through.
    return WaitFor(
        [] {
            SCARDCONTEXT hContext = 0;
            if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &hContext) != SCARD_S_SUCCESS)
                return false;
            SCardReleaseContext(hContext);
            return true;
        },
        TestTimeouts::kActionMs, 20);
}

const std::wstring& ReaderName(int iReader)
{
    // The names are read once per process from the tab-separated "readers" reply: "A\tB" gives
    // {"A", "B"}. resize(2) pads with empty names or drops extra ones, so indexes 0 and 1 are
    // always valid. A failed command leaves both names empty for the rest of the run.
    static const std::vector<std::wstring> s_names = [] {
        std::vector<std::wstring> names;
        std::string reply;
        if (Command("readers", &reply))
        {
            size_t start = 0;
            for (size_t tab = reply.find('\t'); ; tab = reply.find('\t', start))
            {
                names.push_back(Utf8ToWide(reply.substr(start, tab == std::string::npos ? std::string::npos : tab - start)));
                if (tab == std::string::npos)
                    break;
                start = tab + 1;
            }
        }
        names.resize(2);
        return names;
    }();
    return s_names[iReader];
}

std::string AnsiReaderName(int iReader)
{
    const std::wstring& name = ReaderName(iReader);
    // cb counts the terminating null, which resize removes again. When conversion fails, cb is 0,
    // the buffer holds one char, and the result is empty.
    const int cb = WideCharToMultiByte(CP_ACP, 0, name.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string ansi(cb > 0 ? cb : 1, '\0');
    WideCharToMultiByte(CP_ACP, 0, name.c_str(), -1, &ansi[0], cb, nullptr, nullptr);
    ansi.resize(ansi.size() - 1);
    return ansi;
}
}  // namespace PcscTestBed

DWORD CurrentState(SCARDCONTEXT hContext, const std::wstring& reader, std::vector<BYTE>* pAtr)
{
    // UNAWARE with a zero timeout returns the state as it is now. Removing CHANGED lets two polls
    // of the same state compare equal.
    SCARD_READERSTATEW state = ReaderState(reader.c_str(), SCARD_STATE_UNAWARE);
    if (SCardGetStatusChangeW(hContext, 0, &state, 1) != SCARD_S_SUCCESS)
        return 0;
    if (pAtr)
        pAtr->assign(state.rgbAtr, state.rgbAtr + state.cbAtr);
    return state.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
}

DWORD WaitForState(SCARDCONTEXT hContext, const std::wstring& reader, DWORD dwMask, bool bSet, DWORD timeoutMs)
{
    DWORD dwState = 0;
    const bool bReached = WaitFor(
        [&] {
            dwState = CurrentState(hContext, reader);
            // A state of 0 (a failed call) never counts as reached, even with bSet false. With
            // mask EMPTY and bSet false, a PRESENT state is reached.
            return dwState != 0 && ((dwState & dwMask) == dwMask) == bSet;
        },
        timeoutMs, 20);
    return bReached ? dwState : 0;
}

void CPcscTest::SetUp()
{
    BeginTest();
}

void CPcscTest::BeginTest()
{
    const std::string reason = PcscTestBed::UnavailableReason();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    // This also brings back a daemon that an earlier test stopped.
    ASSERT_TRUE(PcscTestBed::StartService()) << "no pcsc test bed answers";
    // What the test before left must have arrived (a card pulled at its end, say).
    CSlot held[2] = {CSlot::Empty, CSlot::Empty};
    // HoldsCard returns false on a failed command as well, so that reader is then expected to show
    // empty.
    for (int i = 0; i < 2; i++)
    {
        bool bMute = false;
        if (PcscTestBed::HoldsCard(i, &bMute))
            held[i] = bMute ? CSlot::MuteCard : CSlot::Card;
    }
    WaitUntilShown(held);
}

void CPcscTest::WaitUntilShown(const CSlot (&slots)[2])
{
    CContext context;
    ASSERT_EQ(context.Result(), SCARD_S_SUCCESS);
    for (int i = 0; i < 2; i++)
    {
        if (slots[i] == CSlot::Any)
            continue;
        // Only the EMPTY, PRESENT and MUTE bits are compared. Card and FreshCard need PRESENT
        // without MUTE; MuteCard needs both.
        const DWORD dwWanted = slots[i] == CSlot::Empty ? SCARD_STATE_EMPTY
                               : slots[i] == CSlot::MuteCard ? SCARD_STATE_PRESENT | SCARD_STATE_MUTE
                                                             : SCARD_STATE_PRESENT;
        DWORD dwState = 0;
        const bool bShown = WaitFor(
            [&] {
                dwState = CurrentState(context.Get(), PcscTestBed::ReaderName(i));
                return (dwState & (SCARD_STATE_EMPTY | SCARD_STATE_PRESENT | SCARD_STATE_MUTE)) == dwWanted;
            },
            TestTimeouts::kActionMs, 20);
        ASSERT_TRUE(bShown) << "reader " << i << " shows state " << std::hex << dwState;
    }
}

void CPcscTest::SetReaders(CSlot reader0, CSlot reader1)
{
    const CSlot slots[2] = {reader0, reader1};
    CContext context;
    ASSERT_EQ(context.Result(), SCARD_S_SUCCESS);
    for (int i = 0; i < 2; i++)
    {
        // A card swapped faster than vpcd polls would go unseen: the other card leaves first.
        const DWORD dwNow = CurrentState(context.Get(), PcscTestBed::ReaderName(i));
        const bool bMuteNow = (dwNow & SCARD_STATE_MUTE) != 0;
        // FreshCard always removes a present card, so that the insertion below powers it up anew.
        if ((dwNow & SCARD_STATE_PRESENT) &&
            ((slots[i] == CSlot::Card && bMuteNow) || (slots[i] == CSlot::MuteCard && !bMuteNow) ||
             slots[i] == CSlot::FreshCard))
        {
            ASSERT_TRUE(PcscTestBed::Remove(i));
            ASSERT_NE(WaitForState(context.Get(), PcscTestBed::ReaderName(i), SCARD_STATE_EMPTY, true, TestTimeouts::kActionMs), 0u);
        }
    }
    for (int i = 0; i < 2; i++)
    {
        if (slots[i] == CSlot::Empty)
        {
            ASSERT_TRUE(PcscTestBed::Remove(i));
        }
        else if (slots[i] != CSlot::Any)
        {
            ASSERT_TRUE(PcscTestBed::Insert(i, TestAtr(), slots[i] == CSlot::MuteCard));
        }
    }
    WaitUntilShown(slots);
}

void CPcscTest::TearDown()
{
    EndTest();
}

void CPcscTest::EndTest()
{
    // Leaves pcscd running for the next test even if this test stopped it; the result is ignored.
    PcscTestBed::StartService();
}

std::vector<BYTE> TestAtr()
{
    return {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x31, 0x80, 0x65};
}

std::vector<BYTE> OtherAtr()
{
    return {0x3B, 0x8F, 0x80, 0x02, 0x80, 0x31, 0x80, 0x66};
}
