/*
 * Switches, locates, reads and parses the agent's debug log for tests. CAgentLogSwitch clears the
 * policy value from both hives and removes the current and ".old" log files before optionally
 * turning the user value on; its destructor removes the user value and the files again.
 * AgentLogText reads the file while the agent may still append to it. AgentLogMessages splits that
 * text into lines cut to what follows the program prefix, which WaitForAgentLog and
 * FirstMissingInOrder then check.
 */
#include "AgentLogFile.h"

#include "DebugLog.h"
#include "Handles.h"
#include "TestLib.h"

#include <regex>

namespace
{
const wchar_t kProgram[] = L"tavRoCertProp";

void DeleteLogFiles()
{
    DeleteFileW(AgentLogPath().c_str());
    DeleteFileW((DebugLogFolder() + L"\\" + kProgram + L".old.log").c_str());
}
}  // namespace

CAgentLogSwitch::CAgentLogSwitch(bool bOn)
{
    DeleteLogFiles();
    // Both hives are cleared, so only the value this switch sets can remain.
    RegDeleteValueIfAny(HKEY_LOCAL_MACHINE, kDebugLogPolicyKey, kDebugLogValue);
    RegDeleteValueIfAny(HKEY_CURRENT_USER, kDebugLogPolicyKey, kDebugLogValue);
    if (bOn)
        RegSetDword(HKEY_CURRENT_USER, kDebugLogPolicyKey, kDebugLogValue, 1);
}

CAgentLogSwitch::~CAgentLogSwitch()
{
    RegDeleteValueIfAny(HKEY_CURRENT_USER, kDebugLogPolicyKey, kDebugLogValue);
    DeleteLogFiles();
}

std::wstring AgentLogPath()
{
    return DebugLogFilePath(kProgram);
}

std::string AgentLogText()
{
    // Sharing write and delete, or the agent's appends meanwhile would fail and their lines be lost.
    std::string text;
    const DWORD dwShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    CFileHandle hFile(
        CreateFileW(AgentLogPath().c_str(), GENERIC_READ, dwShare, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    // No log file yields an empty text.
    if (!hFile)
        return text;
    char chunk[4096];
    DWORD cb = 0;
    // The loop ends at end of file (zero bytes read) or on a read error, keeping whatever was read
    // so far.
    while (ReadFile(hFile.Get(), chunk, sizeof(chunk), &cb, nullptr) && cb > 0)
        text.append(chunk, cb);
    return text;
}

std::vector<std::string> AgentLogMessages()
{
    std::vector<std::string> messages;
    const std::string text = AgentLogText();
    const std::string head = " tavRoCertProp: ";
    size_t start = 0;
    while (start < text.size())
    {
        // A last line without CRLF runs to the end of the text. Skipping two characters means
        // "a\r\nb" gives "a", "b", and "a\r\n" gives only "a", with no empty trailing message.
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        const size_t at = line.find(head);
        // A line without the prefix is kept whole.
        messages.push_back(at == std::string::npos ? line : line.substr(at + head.size()));
        start = end + 2;
    }
    return messages;
}

bool WaitForAgentLog(const std::string& piece, DWORD dwTimeoutMs)
{
    // The whole file is reread on each poll, so a piece split across lines can match.
    return WaitFor([&] { return AgentLogText().find(piece) != std::string::npos; }, dwTimeoutMs, 50);
}

// Greedy in-order search: each pattern must fully match a message after the previous pattern's
// match. With messages [A, X, B], the patterns [A, B] return empty, while [B, A] return "A".
std::string FirstMissingInOrder(const std::vector<std::string>& messages, const std::vector<std::string>& patterns)
{
    size_t next = 0;
    for (const std::string& pattern : patterns)
    {
        const std::regex re(pattern);
        while (next < messages.size() && !std::regex_match(messages[next], re))
            ++next;
        if (next == messages.size())
            return pattern;
        ++next;
    }
    return std::string();
}
