/*
 * Switches a program's debug log through the user policy value, reads its log file while the
 * program may still append to it, splits the text into the messages after each line's " <program>:
 * " head, and checks that expected events appear in order. CProgramLogSwitch clears the value
 * under both roots and the log files when constructed, and the user value and the files again when
 * destroyed. ProgramLogMessages, WaitForProgramLog and FirstMissingEvent all work on text that
 * ProgramLogText reads anew from the file on each call.
 */
#include "ProgramLog.h"

#include "DebugLog.h"
#include "ProductNames.h"
#include "Handles.h"
#include "TestLib.h"
#include "TextConv.h"


namespace
{
// Removes the current log and the ".old.log" file beside it in the debug log folder; a file that
// is not there makes DeleteFileW fail, and that is ignored.
void DeleteLogFiles(const std::wstring& program)
{
    DeleteFileW(ProgramLogPath(program.c_str()).c_str());
    DeleteFileW((DebugLogFolder() + L"\\" + program + L".old.log").c_str());
}
}  // namespace

CProgramLogSwitch::CProgramLogSwitch(const wchar_t* pszProgram, bool bOn) : m_program(pszProgram)
{
    DeleteLogFiles(m_program);
    // Both roots are cleared, so a value left under either one by an earlier run cannot decide the
    // log's state instead of bOn.
    RegDeleteValueIfAny(HKEY_LOCAL_MACHINE, ProductNames::kPolicyKey, kDebugLogValue);
    RegDeleteValueIfAny(HKEY_CURRENT_USER, ProductNames::kPolicyKey, kDebugLogValue);
    if (bOn)
        RegSetDword(HKEY_CURRENT_USER, ProductNames::kPolicyKey, kDebugLogValue, 1);
}

CProgramLogSwitch::~CProgramLogSwitch()
{
    RegDeleteValueIfAny(HKEY_CURRENT_USER, ProductNames::kPolicyKey, kDebugLogValue);
    DeleteLogFiles(m_program);
}

std::wstring ProgramLogPath(const wchar_t* pszProgram)
{
    return DebugLogFilePath(pszProgram);
}

std::string ProgramLogText(const wchar_t* pszProgram)
{
    // Shared for write and delete, or the program's appends meanwhile would fail and their lines be lost.
    return ReadGrowingFileText(ProgramLogPath(pszProgram));
}

std::vector<std::string> ProgramLogMessages(const wchar_t* pszProgram)
{
    std::vector<std::string> messages;
    const std::string text = ProgramLogText(pszProgram);
    // With program "prog", the line "x prog: started" yields "started"; a line without the head is
    // kept whole.
    const std::string head = " " + WideToUtf8(pszProgram) + ": ";
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        const size_t at = line.find(head);
        messages.push_back(at == std::string::npos ? line : line.substr(at + head.size()));
        // Adding two steps over the CRLF; after a last line without one, start passes the end and
        // the loop stops.
        start = end + 2;
    }
    return messages;
}

bool WaitForProgramLog(const wchar_t* pszProgram, const std::string& piece, DWORD dwTimeoutMs)
{
    return WaitFor([&] { return ProgramLogText(pszProgram).find(piece) != std::string::npos; }, dwTimeoutMs, 50);
}

std::string FirstMissingEvent(const std::vector<std::string>& messages, const std::vector<LogEvent>& events)
{
    const auto holds = [](const std::string& message, const LogEvent& event) {
        for (const std::string& word : event)
        {
            if (message.find(word) == std::string::npos)
                return false;
        }
        return true;
    };
    size_t next = 0;
    for (const LogEvent& event : events)
    {
        while (next < messages.size() && !holds(messages[next], event))
            ++next;
        if (next == messages.size())
        {
            std::string words;
            for (const std::string& word : event)
                words += (words.empty() ? "" : " / ") + word;
            return words;
        }
        ++next;
    }
    return std::string();
}
