/*
 * Sends each program event to the Windows event log through one process-wide source, writes it as
 * readable text to the debug log, and hands it to a test observer when one is set. EventLogInit
 * must open the source before other threads report, since reporters read it without a lock.
 */
#include "EventLog.h"

#include "DebugLog.h"

#include <atomic>

namespace
{
// Opened once by EventLogInit before other threads run, and never closed: threads may still report
// while the process ends, and the process's end closes it.
HANDLE g_hEventSource = nullptr;
std::atomic<EventObserverForTesting> g_pfnObserver{nullptr};
std::atomic<void*> g_pvObserverContext{nullptr};

constexpr DWORD kSeverityShift = 30;
constexpr DWORD kSeverityWarning = 2;
constexpr DWORD kSeverityError = 3;
constexpr DWORD kMaxInserts = 8;
constexpr DWORD kMaxText = 1024;

// The event's text from the message table of this program, or its inserts when the program has none.
std::wstring EventText(DWORD dwEventId, const std::vector<const wchar_t*>& inserts)
{
    wchar_t szText[kMaxText];
    DWORD_PTR args[kMaxInserts] = {};
    for (size_t i = 0; i < inserts.size() && i < kMaxInserts; ++i)
        args[i] = reinterpret_cast<DWORD_PTR>(inserts[i]);
    // With a null module FormatMessageW searches the running program's own image for the linked
    // message table, and %1 to %8 take the pointers from args in order.
    const DWORD cch = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr, dwEventId,
                                     0, szText, ARRAYSIZE(szText), reinterpret_cast<va_list*>(args));
    if (cch != 0)
    {
        std::wstring text(szText, cch);
        while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r'))
            text.pop_back();
        return text;
    }
    // Fallback text: each insert quoted and comma-separated, e.g. {L"Reader A", L"3"} gives
    // "Reader A", "3"; no inserts give an empty text.
    std::wstring text;
    for (const wchar_t* pszInsert : inserts)
        text += (text.empty() ? L"\"" : L", \"") + std::wstring(pszInsert) + L"\"";
    return text;
}
}  // namespace

void EventLogInit(const wchar_t* pszSource)
{
    if (g_hEventSource == nullptr)
        g_hEventSource = RegisterEventSourceW(nullptr, pszSource);
}

WORD EventTypeOf(DWORD dwEventId)
{
    // The id's top two bits hold the severity: 0xC0000001 >> 30 is 3, an error; 0x80000005 gives
    // 2, a warning; 0 and 1 give information.
    switch (dwEventId >> kSeverityShift)
    {
    case kSeverityError:
        return EVENTLOG_ERROR_TYPE;
    case kSeverityWarning:
        return EVENTLOG_WARNING_TYPE;
    default:
        return EVENTLOG_INFORMATION_TYPE;
    }
}

void ReportProgramEvent(DWORD dwEventId, std::initializer_list<std::wstring> inserts)
{
    std::vector<const wchar_t*> pointers;
    for (const std::wstring& insert : inserts)
        pointers.push_back(insert.c_str());
    if (pointers.size() > kMaxInserts)
        pointers.resize(kMaxInserts);
    if (g_hEventSource != nullptr)
        ReportEventW(g_hEventSource, EventTypeOf(dwEventId), 0, dwEventId, nullptr, static_cast<WORD>(pointers.size()),
                     0, pointers.data(), nullptr);
    // Only the low 16 bits are logged, so 0xC0000065 appears as 101.
    DebugLogF(L"event %lu: %ls", dwEventId & 0xFFFF, EventText(dwEventId, pointers).c_str());
    const EventObserverForTesting pfnObserver = g_pfnObserver.load();
    if (pfnObserver != nullptr)
        pfnObserver(dwEventId, std::vector<std::wstring>(inserts), g_pvObserverContext.load());
}

void SetEventObserverForTesting(EventObserverForTesting pfnObserver, void* pvContext)
{
    // The context is stored before the function, so a reporter that loads the new function then
    // loads its context too.
    g_pvObserverContext.store(pvContext);
    g_pfnObserver.store(pfnObserver);
}
