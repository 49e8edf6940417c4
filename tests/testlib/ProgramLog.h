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
// The first of the patterns (regular expressions, matched against whole messages) that is missing or
// out of order; empty when all appear in this order (messages of other threads may come between).
std::string FirstMissingInOrder(const std::vector<std::string>& messages, const std::vector<std::string>& patterns);
