#pragma once
// A program's debug log in the test prefix: switched by the user policy value, read as a log viewer
// would, split into messages (the text after "<program>: ", as UTF-8).
#include <windows.h>

#include <string>
#include <vector>

// Sets the user policy value (on) or removes it (off), with any log files of the program; the
// destructor removes the value and the files again. Keep it until the program has ended, so that its
// last lines do not make a file again.
class CProgramLogSwitch
{
public:
    CProgramLogSwitch(const wchar_t* pszProgram, bool bOn);
    ~CProgramLogSwitch();
    CProgramLogSwitch(const CProgramLogSwitch&) = delete;
    CProgramLogSwitch& operator=(const CProgramLogSwitch&) = delete;

private:
    std::wstring m_program;
};

std::wstring ProgramLogPath(const wchar_t* pszProgram);
// The whole file; empty when there is none.
std::string ProgramLogText(const wchar_t* pszProgram);
std::vector<std::string> ProgramLogMessages(const wchar_t* pszProgram);
// True once a message contains the piece, within the time.
bool WaitForProgramLog(const wchar_t* pszProgram, const std::string& piece, DWORD dwTimeoutMs);
// An event of a log, known by the words that its message holds, in any order: what happened and to
// what (a reader's name, a count), not the sentence around them.
using LogEvent = std::vector<std::string>;
// The first of the events that no message holds in this order (messages of other threads may come
// between), its words joined by " / "; empty when all are there.
std::string FirstMissingEvent(const std::vector<std::string>& messages, const std::vector<LogEvent>& events);
