// simctl: drives the simulated smart-card world of this Wine prefix from a shell.
#include <windows.h>

#include "SimControl.h"

#include <stdio.h>
#include <wchar.h>

#include <string>
#include <vector>

namespace
{
const wchar_t kUsage[] =
    L"usage: simctl reset | service stop|start | reader add|remove <name> | "
    L"card insert <reader> <atr-hex> [--mute] [--key <name>:<spec>[:<cert.der>]]... | card remove|touch <reader> | "
    L"cardtype add <name> --atr <hex> --mask <hex> [--provider <text>] [--minidriver <text>] | "
    L"fail <function> <nth> <hex-code> | delay <function> <ms> | show";

void WriteUtf8(FILE* pFile, const std::wstring& text)
{
    int cb = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(cb > 0 ? cb : 0, '\0');
    if (cb > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &utf8[0], cb, nullptr, nullptr);
    fwrite(utf8.data(), 1, utf8.size(), pFile);
    fflush(pFile);
}

int Error(const std::wstring& message)
{
    WriteUtf8(stderr, L"simctl: " + message + L"\n");
    return 1;
}

int Usage()
{
    WriteUtf8(stderr, std::wstring(kUsage) + L"\n");
    return 2;
}

int Result(LONG lResult)
{
    return lResult == ERROR_SUCCESS ? 0 : Error(SimLastError());
}

bool ParseDword(const std::wstring& text, int nBase, DWORD* pValue)
{
    std::wstring digits = text;
    if (nBase == 16 && (digits.compare(0, 2, L"0x") == 0 || digits.compare(0, 2, L"0X") == 0))
        digits = digits.substr(2);
    if (digits.empty() || digits.size() > (nBase == 16 ? 8u : 10u))
        return false;
    wchar_t* pEnd = nullptr;
    unsigned long long ullValue = wcstoull(digits.c_str(), &pEnd, nBase);
    if (*pEnd != L'\0' || ullValue > 0xFFFFFFFFull || digits[0] == L'-' || digits[0] == L'+')
        return false;
    *pValue = static_cast<DWORD>(ullValue);
    return true;
}

std::string Narrow(const std::wstring& text)
{
    std::string result;
    for (wchar_t ch : text)
        result.push_back(ch < 0x80 ? static_cast<char>(ch) : '?');
    return result;
}

// A Unix absolute path is the same file seen through Wine's Z: drive.
std::wstring WindowsPath(const std::wstring& path)
{
    if (path.empty() || path[0] != L'/')
        return path;
    std::wstring result = L"Z:" + path;
    for (wchar_t& ch : result)
    {
        if (ch == L'/')
            ch = L'\\';
    }
    return result;
}

bool ReadWholeFile(const std::wstring& path, std::vector<BYTE>* pBytes)
{
    HANDLE hFile = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER size = {};
    bool bOk = GetFileSizeEx(hFile, &size) && size.QuadPart <= 1024 * 1024;
    if (bOk)
    {
        pBytes->resize(static_cast<size_t>(size.QuadPart));
        DWORD cbRead = 0;
        bOk = pBytes->empty() || (ReadFile(hFile, pBytes->data(), static_cast<DWORD>(pBytes->size()), &cbRead, nullptr) &&
                                  cbRead == pBytes->size());
    }
    CloseHandle(hFile);
    return bOk;
}

// "<name>:<legacy-spec>[:<cert.der>]", split at the first two colons only (a path has its own).
bool ParseKey(const std::wstring& text, SimKey* pKey, std::wstring* pError)
{
    size_t first = text.find(L':');
    if (first == std::wstring::npos)
    {
        *pError = L"--key wants <name>:<legacy-spec>[:<cert.der>], not \"" + text + L"\"";
        return false;
    }
    size_t second = text.find(L':', first + 1);
    pKey->name = text.substr(0, first);
    std::wstring spec = text.substr(first + 1, second == std::wstring::npos ? std::wstring::npos : second - first - 1);
    if (!ParseDword(spec, 10, &pKey->legacyKeySpec))
    {
        *pError = L"bad legacy key spec \"" + spec + L"\"";
        return false;
    }
    if (second == std::wstring::npos)
        return true;
    std::wstring path = WindowsPath(text.substr(second + 1));
    if (!ReadWholeFile(path, &pKey->certificate))
    {
        *pError = L"cannot read certificate \"" + path + L"\"";
        return false;
    }
    pKey->hasCertificate = true;
    return true;
}

int CardInsert(int argc, wchar_t** argv)
{
    if (argc < 5)
        return Usage();
    std::vector<BYTE> atr;
    if (!SimParseHex(argv[4], &atr))
        return Error(L"bad ATR \"" + std::wstring(argv[4]) + L"\"");
    bool bMute = false;
    std::vector<SimKey> keys;
    for (int i = 5; i < argc; i++)
    {
        std::wstring option = argv[i];
        if (option == L"--mute")
        {
            bMute = true;
            continue;
        }
        if (option != L"--key" || i + 1 >= argc)
            return Error(L"unexpected \"" + option + L"\"");
        SimKey key;
        std::wstring error;
        if (!ParseKey(argv[++i], &key, &error))
            return Error(error);
        keys.push_back(key);
    }
    return Result(SimInsertCard(argv[3], atr, bMute, keys));
}

int CardTypeAdd(int argc, wchar_t** argv)
{
    if (argc < 4)
        return Usage();
    std::vector<BYTE> atr;
    std::vector<BYTE> mask;
    std::wstring provider = L"Microsoft Base Smart Card Crypto Provider";
    std::wstring minidriver = L"tavRoMD.dll";
    bool bAtr = false;
    bool bMask = false;
    for (int i = 4; i < argc; i++)
    {
        std::wstring option = argv[i];
        if (i + 1 >= argc)
            return Error(L"\"" + option + L"\" needs a value");
        std::wstring value = argv[++i];
        if (option == L"--atr" && (bAtr = SimParseHex(value, &atr)) == true)
            continue;
        if (option == L"--mask" && (bMask = SimParseHex(value, &mask)) == true)
            continue;
        if (option == L"--provider")
            provider = value;
        else if (option == L"--minidriver")
            minidriver = value;
        else if (option == L"--atr" || option == L"--mask")
            return Error(L"bad hex \"" + value + L"\"");
        else
            return Error(L"unexpected \"" + option + L"\"");
    }
    if (!bAtr || !bMask)
        return Error(L"cardtype add needs --atr and --mask");
    return Result(SimAddCardType(argv[3], atr, mask, provider, minidriver));
}

int Run(int argc, wchar_t** argv)
{
    if (argc < 2)
        return Usage();
    const std::wstring command = argv[1];
    const std::wstring sub = argc > 2 ? argv[2] : L"";

    if (command == L"reset" && argc == 2)
        return Result(SimReset());
    if (command == L"show" && argc == 2)
    {
        WriteUtf8(stdout, SimDescribe());
        return 0;
    }
    if (command == L"service" && argc == 3 && (sub == L"stop" || sub == L"start"))
        return Result(SimSetService(sub == L"start"));
    if (command == L"reader" && argc == 4 && sub == L"add")
        return Result(SimAddReader(argv[3]));
    if (command == L"reader" && argc == 4 && sub == L"remove")
        return Result(SimRemoveReader(argv[3]));
    if (command == L"card" && sub == L"insert")
        return CardInsert(argc, argv);
    if (command == L"card" && argc == 4 && sub == L"remove")
        return Result(SimRemoveCard(argv[3]));
    if (command == L"card" && argc == 4 && sub == L"touch")
        return Result(SimTouchCard(argv[3]));
    if (command == L"cardtype" && sub == L"add")
        return CardTypeAdd(argc, argv);
    if (command == L"fail" && argc == 5)
    {
        DWORD nth = 0;
        DWORD code = 0;
        if (!ParseDword(argv[3], 10, &nth))
            return Error(L"bad call number \"" + std::wstring(argv[3]) + L"\"");
        if (!ParseDword(argv[4], 16, &code))
            return Error(L"bad hex code \"" + std::wstring(argv[4]) + L"\"");
        return Result(SimFailCall(Narrow(argv[2]), nth, static_cast<LONG>(code)));
    }
    if (command == L"delay" && argc == 4)
    {
        DWORD ms = 0;
        if (!ParseDword(argv[3], 10, &ms))
            return Error(L"bad milliseconds \"" + std::wstring(argv[3]) + L"\"");
        return Result(SimDelayCall(Narrow(argv[2]), ms));
    }
    return Usage();
}
}  // namespace

int wmain(int argc, wchar_t** argv)
{
    return Run(argc, argv);
}
