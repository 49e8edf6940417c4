/*
 * Prints timestamped reader and card events until Ctrl+C, and keeps going across restarts of the
 * smart-card service. RunWatch reads the card database, creates a stop event and installs the
 * console handler. CWatch::Run then establishes a context, and WatchContext waits on
 * SCardGetStatusChangeW with the plug-and-play entry plus one entry per known reader. Changes go
 * to ReportChange, and a changed reader count leads to RefreshReaders. The handler thread and the
 * main thread share three atomics: the stop flag, the stop event and the published context. On a
 * service stop or a PC/SC failure, the context is dropped, the reader list is cleared, and a new
 * context is tried after a pause.
 */
#include "Watch.h"

#include "CardDatabase.h"
#include "ScardContext.h"
#include "SmartCardState.h"
#include "StatusWords.h"

#include <atomic>
#include <cwchar>
#include <string>
#include <vector>

namespace
{
const wchar_t kPnpNotification[] = L"\\\\?PnP?\\Notification";
// A wait also ends this often, so a stop that came between two waits is seen without SCardCancel.
constexpr DWORD kWaitSliceMs = 1000;
// Pause before trying to establish a context again; the stop event cuts it short.
constexpr DWORD kServiceRetryMs = 1000;

// Set once by the console control handler; read by the main thread between waits.
std::atomic<bool> g_bStop{false};
// The context whose wait the handler cancels; 0 while none is open.
std::atomic<SCARDCONTEXT> g_hWaitContext{0};
// Manual-reset; set with g_bStop so that the pause between service retries ends at once.
std::atomic<HANDLE> g_hStopEvent{nullptr};

// Other control types return FALSE, so the next handler in the chain deals with them. The flag is
// stored before the event is set and the wait is cancelled, so the main thread sees the stop as
// soon as either wakes it.
BOOL WINAPI OnConsoleControl(DWORD dwCtrlType)
{
    if (dwCtrlType != CTRL_C_EVENT && dwCtrlType != CTRL_BREAK_EVENT && dwCtrlType != CTRL_CLOSE_EVENT)
        return FALSE;
    g_bStop.store(true);
    const HANDLE hStopEvent = g_hStopEvent.load();
    if (hStopEvent != nullptr)
        SetEvent(hStopEvent);
    const SCARDCONTEXT hContext = g_hWaitContext.load();
    if (hContext != 0)
        SCardCancel(hContext);
    return TRUE;
}

// Publishes the open context to the control handler for as long as it is open.
class CPublishedContext
{
public:
    explicit CPublishedContext(SCARDCONTEXT hContext) { g_hWaitContext.store(hContext); }
    ~CPublishedContext() { g_hWaitContext.store(0); }
    CPublishedContext(const CPublishedContext&) = delete;
    CPublishedContext& operator=(const CPublishedContext&) = delete;
};

class CWatch
{
public:
    CWatch(CConsoleOut& out, const std::vector<CardType>& types) : m_out(out), m_types(types) {}
    CWatch(const CWatch&) = delete;
    CWatch& operator=(const CWatch&) = delete;

    void Run();

private:
    // bSeen stays false until the first report after listing, so that report describes the whole
    // state rather than a change.
    struct CReader
    {
        std::wstring name;
        DWORD dwKnown = SCARD_STATE_UNAWARE;  // the full state word last reported, event count included
        bool bSeen = false;
        bool bAdded = false;  // plugged in while watching
    };

    void Event(const std::wstring& text);
    std::wstring CardWords(const SCARD_READERSTATEW& state) const;
    void ReportChange(CReader& reader, const SCARD_READERSTATEW& state);
    // SCARD_S_SUCCESS when stopped by the user; otherwise the failure that ended the watch.
    LONG WatchContext(SCARDCONTEXT hContext);
    LONG RefreshReaders(SCARDCONTEXT hContext);

    CConsoleOut& m_out;
    const std::vector<CardType>& m_types;
    std::vector<CReader> m_readers;
    bool m_bListed = false;  // the readers of the current context have been listed once
};

void CWatch::Event(const std::wstring& text)
{
    SYSTEMTIME now = {};
    GetLocalTime(&now);
    wchar_t szTime[16];
    // Sixteen characters hold "HH:MM:SS " and the terminator.
    swprintf(szTime, ARRAYSIZE(szTime), L"%02u:%02u:%02u ", now.wHour, now.wMinute, now.wSecond);
    m_out.Line(szTime + text);
}

std::wstring CWatch::CardWords(const SCARD_READERSTATEW& state) const
{
    if (state.dwEventState & SCARD_STATE_MUTE)
        return L"it does not answer (mute)";
    // A length larger than rgbAtr gives an empty ATR, so nothing past the array is read.
    const DWORD cbAtr = state.cbAtr <= sizeof(state.rgbAtr) ? state.cbAtr : 0;
    const CardRecognition recognition = RecogniseCard(m_types, state.rgbAtr, cbAtr);
    std::wstring words = L"ATR " + HexBytes(state.rgbAtr, cbAtr) + L"; ";
    if (recognition.iMatch >= 0)
        return words + L"card type \"" + m_types[static_cast<size_t>(recognition.iMatch)].values.name +
               L"\", recognised by the agent";
    words += L"not recognised by the agent";
    for (const std::wstring& reason : recognition.reasons)
        words += L"; " + reason;
    return words;
}

void CWatch::ReportChange(CReader& reader, const SCARD_READERSTATEW& state)
{
    // dwKnown is passed back as dwCurrentState on the next wait, so only the state bits and the
    // event count are kept.
    const DWORD dwNew = state.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    const DWORD dwOld = reader.dwKnown;
    reader.dwKnown = dwNew;
    const std::wstring quoted = L"\"" + reader.name + L"\"";
    if (!reader.bSeen)
    {
        reader.bSeen = true;
        std::wstring text =
            L"reader " + quoted + (reader.bAdded ? L" added: " : L": ") + ReaderStateWords(dwNew & 0xFFFF);
        if (dwNew & SCARD_STATE_PRESENT)
            text += L"; " + CardWords(state);
        Event(text);
        return;
    }
    const bool bWasPresent = (dwOld & SCARD_STATE_PRESENT) != 0;
    const bool bIsPresent = (dwNew & SCARD_STATE_PRESENT) != 0;
    // The upper 16 bits count insertions and removals: a card swapped between two looks shows only there.
    const bool bSwapped = bWasPresent && bIsPresent && (dwOld >> 16) != (dwNew >> 16);
    // For example, old 0x00020020 and new 0x00040020 are both present, but the counts are 2 and 4,
    // so a removal and then an insertion are printed.
    if (bWasPresent && (!bIsPresent || bSwapped))
        Event(L"card removed from " + quoted);
    if (bIsPresent && (!bWasPresent || bSwapped))
    {
        Event(L"card inserted into " + quoted + L": " + CardWords(state));
        return;
    }
    // Only other state bits changed, such as in-use or exclusive; presence changes were already
    // reported above.
    if ((dwOld & 0xFFFF) != (dwNew & 0xFFFF) && bIsPresent == bWasPresent)
        Event(L"reader " + quoted + L": now " + ReaderStateWords(dwNew & 0xFFFF));
}

// Readers still listed keep their dwKnown and bSeen by name, so nothing is reported twice. New
// names get bAdded only after the first listing of this context. A new reader is not reported
// here: its UNAWARE state makes the next wait return at once, and ReportChange prints it then.
// Having no readers is not a failure; it gives an empty list.
LONG CWatch::RefreshReaders(SCARDCONTEXT hContext)
{
    std::vector<std::wstring> names;
    const LONG lResult = ListReaderNames(hContext, &names);
    if (lResult != SCARD_S_SUCCESS && lResult != SCARD_E_NO_READERS_AVAILABLE)
        return lResult;
    std::vector<CReader> readers;
    for (const std::wstring& name : names)
    {
        CReader reader;
        reader.name = name;
        reader.bAdded = m_bListed;
        for (const CReader& known : m_readers)
        {
            if (known.name == name)
                reader = known;
        }
        readers.push_back(reader);
    }
    for (const CReader& known : m_readers)
    {
        bool bStill = false;
        for (const CReader& reader : readers)
            bStill = bStill || reader.name == known.name;
        if (!bStill)
            Event(L"reader \"" + known.name + L"\" removed");
    }
    m_readers.swap(readers);
    m_bListed = true;
    return SCARD_S_SUCCESS;
}

LONG CWatch::WatchContext(SCARDCONTEXT hContext)
{
    // A fresh context lists its readers as present, not as added.
    m_bListed = false;
    LONG lResult = RefreshReaders(hContext);
    if (lResult != SCARD_S_SUCCESS)
        return lResult;
    if (m_readers.empty())
        Event(L"no reader connected");
    while (!g_bStop.load())
    {
        // The plug-and-play entry ends the wait when the number of readers changes.
        std::vector<SCARD_READERSTATEW> states(m_readers.size() + 1);
        states[0].szReader = kPnpNotification;
        // The current count goes in the upper 16 bits, e.g. 2 readers give 0x00020000, so the wait
        // returns when the real count differs.
        states[0].dwCurrentState = static_cast<DWORD>(m_readers.size()) << 16;
        for (size_t i = 0; i < m_readers.size(); i++)
        {
            states[i + 1].szReader = m_readers[i].name.c_str();
            states[i + 1].dwCurrentState = m_readers[i].dwKnown;
        }
        lResult = SCardGetStatusChangeW(hContext, kWaitSliceMs, states.data(), static_cast<DWORD>(states.size()));
        // A timeout or the handler's SCardCancel only loops back to check g_bStop.
        if (lResult == SCARD_E_TIMEOUT || lResult == SCARD_E_CANCELLED)
            continue;
        if (lResult != SCARD_S_SUCCESS)
            return lResult;
        bool bRelist = (states[0].dwEventState & SCARD_STATE_CHANGED) != 0;
        for (size_t i = 0; i < m_readers.size(); i++)
        {
            const SCARD_READERSTATEW& state = states[i + 1];
            if (!(state.dwEventState & SCARD_STATE_CHANGED))
                continue;
            // A reader that went between two looks: the list tells what is left.
            if (state.dwEventState & (SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE))
            {
                bRelist = true;
                continue;
            }
            // states[i + 1] still matches m_readers[i], because the relist runs only after this
            // loop.
            ReportChange(m_readers[i], state);
        }
        if (bRelist && (lResult = RefreshReaders(hContext)) != SCARD_S_SUCCESS)
            return lResult;
    }
    return SCARD_S_SUCCESS;
}

void CWatch::Run()
{
    // Remembers what was last printed, so "not running" and "running" each appear once per change
    // rather than on every retry.
    enum class Service { Unknown, Running, Away } service = Service::Unknown;
    while (!g_bStop.load())
    {
        CScardContext hContext;
        const LONG lResult = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, hContext.Put());
        if (lResult != SCARD_S_SUCCESS)
        {
            if (service != Service::Away)
                Event(L"the smart-card service is not running (" + StatusWords(static_cast<uint32_t>(lResult)) +
                      L"); waiting for it");
            service = Service::Away;
            WaitForSingleObject(g_hStopEvent.load(), kServiceRetryMs);
            continue;
        }
        if (service != Service::Running)
            Event(L"the smart-card service is running");
        service = Service::Running;
        LONG lEnd;
        {
            // The block ends the publication as soon as the watch returns, so the handler cancels
            // only a context that is being waited on.
            CPublishedContext published(hContext.Get());
            lEnd = WatchContext(hContext.Get());
        }
        // Success comes only from g_bStop ending the watch.
        if (lEnd == SCARD_S_SUCCESS)
            break;
        if (lEnd == SCARD_E_SERVICE_STOPPED || lEnd == SCARD_E_NO_SERVICE)
        {
            Event(L"the smart-card service stopped (Windows stops it when the last reader is unplugged)");
            service = Service::Away;
        }
        else
        {
            Event(L"PC/SC failed (" + StatusWords(static_cast<uint32_t>(lEnd)) + L"); starting over");
            // Unknown makes the next successful context print "running" again.
            service = Service::Unknown;
        }
        // Whatever the service reports when it is back is news.
        m_readers.clear();
        // A context of a stopped service stays dead; wait for a new one.
        WaitForSingleObject(g_hStopEvent.load(), kServiceRetryMs);
    }
}
}  // namespace

int RunWatch(CConsoleOut& out)
{
    std::vector<CardType> types;
    ReadCardDatabase(&types);
    // Manual reset, so once set, every later pause returns at once.
    CKernelHandle hStopEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // Nothing has been installed yet, so returning here leaves no handler behind.
    if (!hStopEvent)
        return 1;
    // Stored before the handler is installed, so the handler finds it from its first call.
    g_hStopEvent.store(hStopEvent.Get());
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    out.Line(L"Watching the readers; press Ctrl+C to stop.");
    CWatch watch(out, types);
    watch.Run();
    out.Line(L"Stopped.");
    // The handler is removed before the event pointer is cleared, so a late Ctrl+C does not reach
    // the handler once the pointer is gone.
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    g_hStopEvent.store(nullptr);
    return 0;
}
