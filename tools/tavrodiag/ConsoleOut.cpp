#include "ConsoleOut.h"

#include "TextConv.h"

CConsoleOut::CConsoleOut(DWORD dwStdHandle) : m_hOut(GetStdHandle(dwStdHandle)), m_bConsole(false)
{
    DWORD dwMode = 0;
    m_bConsole = m_hOut != nullptr && m_hOut != INVALID_HANDLE_VALUE && GetConsoleMode(m_hOut, &dwMode);
}

void CConsoleOut::Write(std::wstring_view text)
{
    if (m_hOut == nullptr || m_hOut == INVALID_HANDLE_VALUE || text.empty())
        return;
    if (m_bConsole)
    {
        // WriteConsoleW takes at most a DWORD of characters and may write fewer than it was given.
        while (!text.empty())
        {
            const DWORD cchChunk = text.size() > 16384 ? 16384 : static_cast<DWORD>(text.size());
            DWORD cchWritten = 0;
            if (!WriteConsoleW(m_hOut, text.data(), cchChunk, &cchWritten, nullptr) || cchWritten == 0)
                return;
            text.remove_prefix(cchWritten);
        }
        return;
    }
    const std::string utf8 = WideToUtf8(text);
    size_t cbDone = 0;
    while (cbDone < utf8.size())
    {
        const size_t cbLeft = utf8.size() - cbDone;
        const DWORD cbChunk = cbLeft > 0x10000000 ? 0x10000000 : static_cast<DWORD>(cbLeft);
        DWORD cbWritten = 0;
        if (!WriteFile(m_hOut, utf8.data() + cbDone, cbChunk, &cbWritten, nullptr) || cbWritten == 0)
            return;
        cbDone += cbWritten;
    }
}

void CConsoleOut::Line(std::wstring_view text)
{
    // A console wants only "\n"; a redirected file gets Windows line ends.
    Write(text);
    Write(m_bConsole ? L"\n" : L"\r\n");
}
