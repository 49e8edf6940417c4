// The event log's texts as Event Viewer shows them: each program that reports holds the whole message
// table, and every event's text takes its inserts and has the type its id says.
#include <windows.h>

#include <gtest/gtest.h>

#include "EventLog.h"
#include "TestLib.h"

#include <string>
#include <vector>

namespace
{
// Each event id is paired with the type EventTypeOf must return and with sample inserts. The 'é'
// in the reader names checks that wide text survives formatting.
const struct
{
    DWORD dwEventId;
    WORD wType;
    std::vector<std::wstring> inserts;
} kEvents[] = {
    {EVENT_SMART_CARD_SERVICE_UNAVAILABLE, EVENTLOG_WARNING_TYPE,
     {L"5", L"SCardEstablishContext", L"0x8010001D (SCARD_E_NO_SERVICE)"}},
    {EVENT_SMART_CARD_SERVICE_BACK, EVENTLOG_INFORMATION_TYPE, {L"12"}},
    {EVENT_IMPORT_GIVEN_UP, EVENTLOG_ERROR_TYPE, {L"Reader \u00e9 0", L"4", L"1"}},
    {EVENT_CARD_WITHOUT_CERTIFICATES, EVENTLOG_WARNING_TYPE, {L"Reader \u00e9 0", L"3"}},
    {EVENT_LISTENER_NOT_STARTED, EVENTLOG_ERROR_TYPE, {L"bind", L"10048"}},
    {EVENT_PORT_NOT_PUBLISHED, EVENTLOG_ERROR_TYPE, {L"Software\\Veskara eID", L"SrvAccess", L"5"}},
    {EVENT_LISTENER_FAILED, EVENTLOG_ERROR_TYPE, {L"10055"}},
};

// The inserts become an array of string pointers read through FORMAT_MESSAGE_ARGUMENT_ARRAY. The
// array is padded to eight entries with a placeholder. For example, with three inserts, slots four
// to eight all point to "<missing insert>", so a message that asks for more inserts than supplied
// shows that text.
std::wstring FormatEvent(HMODULE hModule, DWORD dwEventId, const std::vector<std::wstring>& inserts)
{
    std::vector<DWORD_PTR> args;
    for (const std::wstring& insert : inserts)
        args.push_back(reinterpret_cast<DWORD_PTR>(insert.c_str()));
    args.resize(8, reinterpret_cast<DWORD_PTR>(L"<missing insert>"));
    wchar_t szText[2048] = {};
    const DWORD cch = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, hModule, dwEventId,
                                     MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), szText, ARRAYSIZE(szText),
                                     reinterpret_cast<va_list*>(args.data()));
    // FormatMessageW returns 0 on failure, which gives an empty string; the caller reports it with
    // GetLastError.
    return std::wstring(szText, cch);
}
}  // namespace

TEST(EventMessages, EachReportingProgramHoldsEveryEventsTextWithItsInserts)
{
    for (const wchar_t* pszProgram : {L"tavRoCertProp.exe", L"tavRoUI.exe"})
    {
        SCOPED_TRACE(WideToUtf8(pszProgram));
        // The program is loaded only as a data file and image resource, so its message table is
        // read without running any of its code.
        HMODULE hModule = LoadLibraryExW((BinDir() + L"\\" + pszProgram).c_str(), nullptr,
                                         LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(nullptr, hModule);
        for (const auto& event : kEvents)
        {
            // The trace shows only the low 16 bits of the id, the event's own number.
            SCOPED_TRACE(event.dwEventId & 0xFFFF);
            EXPECT_EQ(event.wType, EventTypeOf(event.dwEventId));
            const std::wstring text = FormatEvent(hModule, event.dwEventId, event.inserts);
            ASSERT_FALSE(text.empty()) << GetLastError();
            for (const std::wstring& insert : event.inserts)
                EXPECT_NE(std::wstring::npos, text.find(insert)) << WideToUtf8(insert) << " in " << WideToUtf8(text);
            EXPECT_EQ(std::wstring::npos, text.find(L"<missing insert>")) << WideToUtf8(text);
            // Any '%' left in the text fails the test, so every insert sequence must have been
            // replaced.
            EXPECT_EQ(std::wstring::npos, text.find(L'%')) << WideToUtf8(text);
        }
        FreeLibrary(hModule);
    }
}
