// simctl: drives the simulated smart-card world of this Wine prefix from a shell.
#include <windows.h>
#include <wincrypt.h>

#include "Handles.h"
#include "SimControl.h"
#include "TextConv.h"

#include <stdio.h>
#include <wchar.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{
// Exit codes, as --help lists them.
constexpr int kExitDone = 0;
constexpr int kExitRefused = 1;  // understood, but the world, the registry or a file said no
constexpr int kExitUsage = 2;    // the command line itself is wrong

// A certificate file larger than this is surely not one (the world holds 8192 bytes per key anyway).
constexpr LONGLONG kMaxFileBytes = 1024 * 1024;

const wchar_t kVersion[] = L"simctl 1.0 (simulated smart-card world)\n";

// Printed to standard output by --help, -h and /?; when a command or option changes, keep it in
// step with the parsing in Run and with the messages below.
const wchar_t kUsage[] =
    L"usage: simctl <command> [arguments]\n"
    L"\n"
    L"Drives the simulated smart-card world that every process of this Wine prefix shares through the\n"
    L"stand-in winscard.dll and ncrypt.dll (load them with WINEDLLOVERRIDES=\"winscard,ncrypt=n,b\").\n"
    L"\n"
    L"  reset                            empty world: service running, no readers, no faults\n"
    L"  service stop|start               stop or start the smart-card service\n"
    L"  service autostop on|off          on (the default): the service stops when the last reader leaves\n"
    L"                                   and starts when one is plugged in, as on Windows 8 and later\n"
    L"  reader add|remove <name>         plug in or unplug a reader\n"
    L"  card insert <reader> <atr> [--mute] [--key <name>:<spec>[:<cert.der>]]...\n"
    L"                                   put a card in (one already there is pulled first)\n"
    L"  card remove <reader>             pull the card\n"
    L"  card touch <reader>              another application takes the card exclusively, or gives it back\n"
    L"  card pin <reader> on|off         the card's certificates need its PIN (a provider prompt)\n"
    L"  cardtype add <name> --atr <hex> --mask <hex> [--provider <text>] [--minidriver <text>]\n"
    L"                                   register a card type in the smart-card database (HKLM)\n"
    L"  fail <function> <nth> <hex-code> call <nth> from now (1 = the next) of an exported function fails\n"
    L"  delay <function> <ms>            every call of the function waits first; 0 ends the delay\n"
    L"  hold <function> <nth>            call <nth> from now of the function waits until released\n"
    L"  release <function>               lets the held call go on\n"
    L"  show                             the service, readers and cards in words, card types, faults\n"
    L"  --help, -h, /?                   this text\n"
    L"  --version                        the version\n"
    L"\n"
    L"<atr>, <hex>: bytes in hex: 3B8F8001, \"3B 8F 80 01\" or 3B:8F:80:01.\n"
    L"<spec>: the key's legacy key spec: 0 (key storage provider only), 1 (key exchange), 2 (signature).\n"
    L"<cert.der>: a DER certificate file, as a Windows path or a Unix absolute path.\n"
    L"\n"
    L"Exit codes:\n"
    L"  0  done\n"
    L"  1  the world, the registry or a file refused; the reason is on standard error\n"
    L"  2  the command line is wrong (unknown command, missing or extra arguments, a value that\n"
    L"     does not parse)\n";

// Appended to every ATR or mask parse error, so the accepted hex forms are always shown.
const wchar_t kHexForm[] = L"write bytes in hex, as 3B8F8001, \"3B 8F 80 01\" or 3B:8F:80:01";

// Traits for CUniqueHandle: null is the empty state, and closing frees the context that
// ReadCertificateFile creates while checking a file.
struct CCertContextTraits
{
    static PCCERT_CONTEXT Invalid() { return nullptr; }
    static void Close(PCCERT_CONTEXT p) { CertFreeCertificateContext(p); }
};
using CCertContextHolder = CUniqueHandle<PCCERT_CONTEXT, CCertContextTraits>;

// Converts to UTF-8 and writes raw bytes with fwrite, so the CRT's own wide-character translation
// plays no part. The flush keeps output on stdout and stderr in the order it was written.
void WriteUtf8(FILE* pFile, const std::wstring& text)
{
    const std::string utf8 = WideToUtf8(text);
    fwrite(utf8.data(), 1, utf8.size(), pFile);
    fflush(pFile);
}

// One line on standard error: what was wrong and, where it helps, what to do.
int Refused(const std::wstring& message)
{
    WriteUtf8(stderr, L"simctl: " + message + L"\n");
    return kExitRefused;
}

// Like Refused, but for a wrong command line: it adds a pointer to --help and gives exit code 2.
int UsageError(const std::wstring& message)
{
    WriteUtf8(stderr, L"simctl: " + message + L" (simctl --help shows the usage)\n");
    return kExitUsage;
}

// Maps a Sim call's result to an exit code: ERROR_SUCCESS gives 0. Anything else prints
// SimLastError() on standard error and gives 1.
int Result(LONG lResult)
{
    return lResult == ERROR_SUCCESS ? kExitDone : Refused(SimLastError());
}

std::wstring Quoted(const std::wstring& text)
{
    return L"\"" + text + L"\"";
}

// The operating system's words for an error code, without the final line break, and the code; only
// the code when the system has no words for it.
std::wstring SystemReason(DWORD dwError)
{
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address
    // through the pointer. That block is released with LocalFree below.
    wchar_t* pszMessage = nullptr;
    const DWORD cch = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                         FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                     nullptr, dwError, 0, reinterpret_cast<LPWSTR>(&pszMessage), 0, nullptr);
    std::wstring reason = cch > 0 && pszMessage ? std::wstring(pszMessage, cch) : std::wstring();
    if (pszMessage)
        LocalFree(pszMessage);
    // Strips trailing line breaks, spaces and full stops so the code can follow in parentheses; a
    // text ending in ".\r\n" for code 5 ends as "... (0x00000005)".
    while (!reason.empty() && (reason.back() == L'\n' || reason.back() == L'\r' || reason.back() == L' ' ||
                               reason.back() == L'.'))
        reason.pop_back();
    wchar_t szCode[16];
    swprintf(szCode, ARRAYSIZE(szCode), L"0x%08lX", dwError);
    // When the system has no text for the code, the result is just "error 0x" followed by eight
    // hex digits.
    return reason.empty() ? std::wstring(L"error ") + szCode : reason + L" (" + szCode + L")";
}

// Parses an unsigned 32-bit value in base 10 or 16, where hex may carry a 0x or 0X prefix. The
// whole text must be digits: no sign, no trailing characters, and no value above 0xFFFFFFFF.
bool ParseDword(const std::wstring& text, int nBase, DWORD* pValue)
{
    std::wstring digits = text;
    if (nBase == 16 && (digits.compare(0, 2, L"0x") == 0 || digits.compare(0, 2, L"0X") == 0))
        digits = digits.substr(2);
    // The length limits (8 hex digits, 10 decimal) keep wcstoull within range. "0x" alone leaves
    // no digits and fails.
    if (digits.empty() || digits.size() > (nBase == 16 ? 8u : 10u))
        return false;
    wchar_t* pEnd = nullptr;
    unsigned long long ullValue = wcstoull(digits.c_str(), &pEnd, nBase);
    // wcstoull accepts a leading sign itself, so a sign is refused here explicitly. "4294967296"
    // passes the length check but fails the range check.
    if (*pEnd != L'\0' || ullValue > 0xFFFFFFFFull || digits[0] == L'-' || digits[0] == L'+')
        return false;
    *pValue = static_cast<DWORD>(ullValue);
    return true;
}

// Function names reach the world as narrow text. Each character outside ASCII becomes '?'.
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

// The bytes of a DER certificate file; false with the reason (the system's own words) otherwise.
bool ReadCertificateFile(const std::wstring& path, std::vector<BYTE>* pBytes, std::wstring* pError)
{
    // Opened read-only and shared for reading; the handle closes when hFile leaves scope on every
    // return path.
    CFileHandle hFile(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!hFile)
    {
        *pError = L"cannot read certificate " + Quoted(path) + L": " + SystemReason(GetLastError());
        return false;
    }
    LARGE_INTEGER size = {};
    if (!GetFileSizeEx(hFile.Get(), &size))
    {
        *pError = L"cannot read certificate " + Quoted(path) + L": " + SystemReason(GetLastError());
        return false;
    }
    // Checked before the buffer is sized, so an oversized file never gets a buffer. This also
    // keeps the size within the DWORD that ReadFile takes.
    if (size.QuadPart > kMaxFileBytes)
    {
        *pError = Quoted(path) + L" is not a DER certificate: it has more than 1 MiB";
        return false;
    }
    pBytes->resize(static_cast<size_t>(size.QuadPart));
    DWORD cbRead = 0;
    // An empty file skips the read and fails in the certificate check below instead. A read
    // shorter than the file size counts as a failure.
    if (!pBytes->empty() &&
        (!ReadFile(hFile.Get(), pBytes->data(), static_cast<DWORD>(pBytes->size()), &cbRead, nullptr) ||
         cbRead != pBytes->size()))
    {
        *pError = L"cannot read certificate " + Quoted(path) + L": " + SystemReason(GetLastError());
        return false;
    }

    // The file is parsed only to prove it is a DER certificate. The context is freed when cert
    // leaves scope, and only the raw bytes in pBytes are kept.
    CCertContextHolder cert(CertCreateCertificateContext(X509_ASN_ENCODING, pBytes->data(),
                                                         static_cast<DWORD>(pBytes->size())));
    if (!cert)
    {
        // Saved before the string building below can change the last error.
        const DWORD dwError = GetLastError();
        // The first 10 bytes at most. A PEM file starts with "-----BEGIN", which gets its own hint
        // on converting to DER.
        const std::string head(pBytes->begin(), pBytes->begin() + std::min<size_t>(pBytes->size(), 10));
        *pError = Quoted(path) + L" is not a DER certificate: " +
                  (head == "-----BEGIN" ? L"it is PEM text (openssl x509 -outform der converts it)"
                                        : L"its bytes do not decode as one, " + SystemReason(dwError));
        return false;
    }
    return true;
}

// "<name>:<legacy-spec>[:<cert.der>]", split at the first two colons only (a path has its own).
// False with the exit code and its message written.
bool ParseKey(const std::wstring& text, SimKey* pKey, int* pnExit)
{
    // Example: "k1:2:C:\c.der" splits at positions 2 and 4 into name "k1", spec "2" and path
    // "C:\c.der", whose own colon stays in the path. "k1:1" has no second colon and so no
    // certificate.
    const size_t first = text.find(L':');
    if (first == std::wstring::npos)
    {
        *pnExit = UsageError(L"--key wants <name>:<legacy-spec>[:<cert.der>], not " + Quoted(text));
        return false;
    }
    const size_t second = text.find(L':', first + 1);
    pKey->name = text.substr(0, first);
    // With no second colon, the spec runs to the end of the text.
    const std::wstring spec =
        text.substr(first + 1, second == std::wstring::npos ? std::wstring::npos : second - first - 1);
    // Only that the spec parses as a decimal DWORD is checked here.
    if (!ParseDword(spec, 10, &pKey->legacyKeySpec))
    {
        *pnExit = UsageError(L"bad legacy key spec " + Quoted(spec) + L" of key " + Quoted(pKey->name) +
                             L"; it is 0, 1 or 2");
        return false;
    }
    // No third part: the key has no certificate file.
    if (second == std::wstring::npos)
        return true;
    std::wstring error;
    // A certificate problem is a refusal (exit 1), not a usage error, because the key text itself
    // parsed.
    if (!ReadCertificateFile(WindowsPath(text.substr(second + 1)), &pKey->certificate, &error))
    {
        *pnExit = Refused(error);
        return false;
    }
    pKey->hasCertificate = true;
    return true;
}

// argv[2] is "insert", argv[3] the reader and argv[4] the ATR; options start at argv[5]. Nothing
// reaches the world until every option and certificate has been read, so a bad --key leaves the
// reader untouched.
int CardInsert(int argc, wchar_t** argv)
{
    if (argc < 5)
        return UsageError(L"card insert wants a reader name and an ATR");
    std::vector<BYTE> atr;
    if (!SimParseHex(argv[4], &atr))
        return UsageError(L"bad ATR " + Quoted(argv[4]) + L"; " + kHexForm);
    bool bMute = false;
    std::vector<SimKey> keys;
    // --mute may repeat; each --key adds one key, in command-line order.
    for (int i = 5; i < argc; i++)
    {
        const std::wstring option = argv[i];
        if (option == L"--mute")
        {
            bMute = true;
            continue;
        }
        if (option != L"--key")
            return UsageError(L"card insert does not know " + Quoted(option) + L"; it takes --mute and --key");
        if (i + 1 >= argc)
            return UsageError(L"--key needs <name>:<legacy-spec>[:<cert.der>]");
        SimKey key;
        int nExit = kExitDone;
        // ++i consumes the value so the loop does not read it again as an option. ParseKey has
        // already printed its message and chosen the exit code.
        if (!ParseKey(argv[++i], &key, &nExit))
            return nExit;
        keys.push_back(key);
    }
    return Result(SimInsertCard(argv[3], atr, bMute, keys));
}

// argv[3] is the card type's name and options start at argv[4]. A repeated option keeps its last
// value; provider and minidriver have defaults, ATR and mask do not.
int CardTypeAdd(int argc, wchar_t** argv)
{
    if (argc < 4)
        return UsageError(L"cardtype add wants a name, --atr and --mask");
    std::vector<BYTE> atr;
    std::vector<BYTE> mask;
    std::wstring provider = L"Microsoft Base Smart Card Crypto Provider";
    std::wstring minidriver = L"tavRoMD.dll";
    bool bAtr = false;
    bool bMask = false;
    for (int i = 4; i < argc; i++)
    {
        const std::wstring option = argv[i];
        if (option != L"--atr" && option != L"--mask" && option != L"--provider" && option != L"--minidriver")
            return UsageError(L"cardtype add does not know " + Quoted(option) +
                              L"; it takes --atr, --mask, --provider and --minidriver");
        if (i + 1 >= argc)
            return UsageError(Quoted(option) + L" needs a value");
        const std::wstring value = argv[++i];
        if (option == L"--provider")
        {
            provider = value;
            continue;
        }
        if (option == L"--minidriver")
        {
            minidriver = value;
            continue;
        }
        const bool bIsAtr = option == L"--atr";
        // bIsAtr picks which vector gets the bytes. option.substr(2) drops the "--" so the message
        // names "atr" or "mask".
        if (!SimParseHex(value, bIsAtr ? &atr : &mask))
            return UsageError(L"bad " + option.substr(2) + L" " + Quoted(value) + L"; " + kHexForm);
        (bIsAtr ? bAtr : bMask) = true;
    }
    if (!bAtr || !bMask)
        return UsageError(L"cardtype add needs both --atr and --mask");
    return Result(SimAddCardType(argv[3], atr, mask, provider, minidriver));
}

// argc counts the program name too, so argc 2 is a bare command and argv[3] is the first argument
// after a subcommand. sub is empty when no subcommand was given.
int Run(int argc, wchar_t** argv)
{
    if (argc < 2)
        return UsageError(L"no command given");
    const std::wstring command = argv[1];
    const std::wstring sub = argc > 2 ? argv[2] : L"";

    if (command == L"--help" || command == L"-h" || command == L"/?")
    {
        WriteUtf8(stdout, kUsage);
        return kExitDone;
    }
    if (command == L"--version")
    {
        WriteUtf8(stdout, kVersion);
        return kExitDone;
    }
    if (command == L"reset")
        return argc == 2 ? Result(SimReset()) : UsageError(L"reset takes no arguments");
    if (command == L"show")
    {
        if (argc != 2)
            return UsageError(L"show takes no arguments");
        WriteUtf8(stdout, SimDescribe() + SimDescribeCardTypes());
        return kExitDone;
    }
    if (command == L"service")
    {
        // autostop on keeps the usual stop when no readers are left, so on passes false to
        // SimKeepServiceWithoutReaders and off passes true.
        if (argc == 4 && sub == L"autostop" && (std::wstring(argv[3]) == L"on" || std::wstring(argv[3]) == L"off"))
            return Result(SimKeepServiceWithoutReaders(std::wstring(argv[3]) == L"off"));
        if (argc != 3 || (sub != L"stop" && sub != L"start"))
            return UsageError(L"service wants stop, start, or autostop on|off");
        return Result(SimSetService(sub == L"start"));
    }
    if (command == L"reader")
    {
        if (argc != 4 || (sub != L"add" && sub != L"remove"))
            return UsageError(L"reader wants add or remove and one reader name (quote a name with spaces)");
        return Result(sub == L"add" ? SimAddReader(argv[3]) : SimRemoveReader(argv[3]));
    }
    if (command == L"card")
    {
        if (sub == L"insert")
            return CardInsert(argc, argv);
        // pin takes on or off as a fifth argument; remove and touch want exactly one reader name.
        if (sub == L"pin")
        {
            if (argc != 5 || (std::wstring(argv[4]) != L"on" && std::wstring(argv[4]) != L"off"))
                return UsageError(L"card pin wants a reader name and on or off");
            return Result(SimSetCardNeedsPin(argv[3], std::wstring(argv[4]) == L"on"));
        }
        // Also reached by a missing or unknown card subcommand.
        if (argc != 4 || (sub != L"remove" && sub != L"touch"))
            return UsageError(L"card wants insert, remove or touch and one reader name (quote a name with spaces)");
        return Result(sub == L"remove" ? SimRemoveCard(argv[3]) : SimTouchCard(argv[3]));
    }
    if (command == L"cardtype")
    {
        if (sub != L"add")
            return UsageError(L"cardtype wants add");
        return CardTypeAdd(argc, argv);
    }
    if (command == L"fail")
    {
        if (argc != 5)
            return UsageError(L"fail wants a function, a call number and a hex code");
        DWORD nth = 0;
        DWORD code = 0;
        if (!ParseDword(argv[3], 10, &nth))
            return UsageError(L"bad call number " + Quoted(argv[3]) + L"; 1 is the next call");
        if (!ParseDword(argv[4], 16, &code))
            return UsageError(L"bad hex code " + Quoted(argv[4]) + L"; write it as 80100069 or 0x80100069");
        // The hex code is cast to LONG keeping its bits, so a code with the top bit set, as the
        // SCARD error codes have, arrives as the negative LONG those functions return.
        return Result(SimFailCall(Narrow(argv[2]), nth, static_cast<LONG>(code)));
    }
    if (command == L"delay")
    {
        if (argc != 4)
            return UsageError(L"delay wants a function and milliseconds");
        DWORD ms = 0;
        if (!ParseDword(argv[3], 10, &ms))
            return UsageError(L"bad milliseconds " + Quoted(argv[3]));
        return Result(SimDelayCall(Narrow(argv[2]), ms));
    }
    if (command == L"hold")
    {
        if (argc != 4)
            return UsageError(L"hold wants a function and a call number");
        DWORD nth = 0;
        if (!ParseDword(argv[3], 10, &nth))
            return UsageError(L"bad call number " + Quoted(argv[3]) + L"; 1 is the next call");
        return Result(SimHoldCall(Narrow(argv[2]), nth));
    }
    if (command == L"release")
    {
        if (argc != 3)
            return UsageError(L"release wants a function");
        return Result(SimReleaseCall(Narrow(argv[2])));
    }
    // Any other first word, a misspelt option included, ends here.
    return UsageError(L"unknown command " + Quoted(command));
}
}  // namespace

// Entry point with wide arguments, so reader names keep characters that the ANSI code page lacks.
int wmain(int argc, wchar_t** argv)
{
    return Run(argc, argv);
}
