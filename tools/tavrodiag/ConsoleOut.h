#pragma once
// Text out of a console program: UTF-16 straight to the console when the handle is one (so every
// character shows, whatever the console's code page), UTF-8 bytes when it is redirected to a file or pipe.
#include <windows.h>

#include <string_view>

class CConsoleOut
{
public:
    explicit CConsoleOut(DWORD dwStdHandle);
    CConsoleOut(const CConsoleOut&) = delete;
    CConsoleOut& operator=(const CConsoleOut&) = delete;

    void Write(std::wstring_view text);
    void Line(std::wstring_view text);

private:
    HANDLE m_hOut;  // the process's standard handle: not ours to close
    bool m_bConsole;
};
