// Marks that this test program's own code began running, for scripts/wine-run.sh: a program that
// fails without the mark never ran, and the failure was Wine's start of it (see that script).
// Linked into each program as an object, since a static library would drop an unreferenced one.
#include <windows.h>

#include "TestLib.h"

namespace
{
constexpr wchar_t kMarkVariable[] = L"TAVRO_START_MARK";
wchar_t s_szMarkPath[MAX_PATH];  // empty: not run by wine-run.sh

struct CStartMark
{
    CStartMark()
    {
        const DWORD cch = GetEnvironmentVariableW(kMarkVariable, s_szMarkPath, ARRAYSIZE(s_szMarkPath));
        if (cch == 0 || cch >= ARRAYSIZE(s_szMarkPath))
        {
            s_szMarkPath[0] = L'\0';
            return;
        }
        HANDLE hFile = CreateFileW(s_szMarkPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (hFile != INVALID_HANDLE_VALUE)
            CloseHandle(hFile);
        // The programs this one starts are not the one the mark is for.
        SetEnvironmentVariableW(kMarkVariable, nullptr);
    }
};

const CStartMark s_startMark;
}  // namespace

const wchar_t* StartMarkPath()
{
    return s_szMarkPath;
}
