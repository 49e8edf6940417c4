#pragma once
// Conversions between UTF-16 and the 8-bit code pages at the edges of the programs: UTF-8 for the
// service's replies and the tools' output, the ANSI code page for reader names on the wire.
#include <windows.h>

#include <string>
#include <string_view>

// Converts to UTF-16; an empty result also stands for text that does not convert.
inline std::wstring MultiByteToWide(UINT codePage, std::string_view text)
{
    if (text.empty())
        return std::wstring();
    const int cchText = static_cast<int>(text.size());
    const int cch = MultiByteToWideChar(codePage, 0, text.data(), cchText, nullptr, 0);
    if (cch <= 0)
        return std::wstring();
    std::wstring wide(static_cast<size_t>(cch), L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), cchText, &wide[0], cch);
    return wide;
}

// Converts from UTF-16; an empty result also stands for text that does not convert.
inline std::string WideToMultiByte(UINT codePage, std::wstring_view text)
{
    if (text.empty())
        return std::string();
    const int cchText = static_cast<int>(text.size());
    const int cb = WideCharToMultiByte(codePage, 0, text.data(), cchText, nullptr, 0, nullptr, nullptr);
    if (cb <= 0)
        return std::string();
    std::string narrow(static_cast<size_t>(cb), '\0');
    WideCharToMultiByte(codePage, 0, text.data(), cchText, &narrow[0], cb, nullptr, nullptr);
    return narrow;
}

inline std::wstring Utf8ToWide(std::string_view text) { return MultiByteToWide(CP_UTF8, text); }
inline std::string WideToUtf8(std::wstring_view text) { return WideToMultiByte(CP_UTF8, text); }
inline std::wstring AnsiToWide(std::string_view text) { return MultiByteToWide(CP_ACP, text); }
inline std::string WideToAnsi(std::wstring_view text) { return WideToMultiByte(CP_ACP, text); }
