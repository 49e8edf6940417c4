// tavrodiag: tells an administrator, in words, why a smart card's certificates do or do not appear in
// the current user's store, and with --watch shows card and reader events as they happen.
#include "ConsoleOut.h"
#include "Diagnosis.h"
#include "Watch.h"

#include <cwchar>
#include <string>

namespace
{
const wchar_t kVersion[] = L"tavrodiag 1.0";

const wchar_t kUsage[] =
    L"Usage: tavrodiag [--watch]\n"
    L"\n"
    L"Checks, for this log-on session, why the certificates of a smart card do or do not appear in the\n"
    L"current user's certificate store \"MY\": the smart-card service, the readers and their cards, the card\n"
    L"types registered for tavRoMD.dll (and which of the agent's tests a card fails), each card's keys and\n"
    L"certificates, the smart-card certificates in \"MY\", whether tavRoCertProp and tavRoUI run, and whether\n"
    L"tavRoUI answers a hello. It only reads: it changes nothing and never asks for or shows a CAN.\n"
    L"\n"
    L"  --watch      show card and reader events as they happen, until Ctrl+C\n"
    L"  --help, /?   show this text\n"
    L"  --version    show the version\n"
    L"\n"
    L"Exit codes:\n"
    L"  0  everything checked is in order (with --watch: stopped with Ctrl+C)\n"
    L"  1  a problem was found; the last lines sum up each problem\n"
    L"  2  the command line was not understood\n";

enum class Mode
{
    Diagnose,
    Watch,
    Help,
    Version,
    Bad,
};

Mode ParseArguments(int argc, wchar_t** argv, std::wstring* pBad)
{
    Mode mode = Mode::Diagnose;
    for (int i = 1; i < argc; i++)
    {
        const std::wstring arg = argv[i];
        Mode next;
        if (arg == L"--help" || arg == L"-h" || arg == L"/?" || arg == L"-?")
            return Mode::Help;
        if (arg == L"--version")
            next = Mode::Version;
        else if (arg == L"--watch")
            next = Mode::Watch;
        else
        {
            *pBad = arg;
            return Mode::Bad;
        }
        if (mode != Mode::Diagnose && mode != next)
        {
            *pBad = arg;
            return Mode::Bad;
        }
        mode = next;
    }
    return mode;
}
}  // namespace

int wmain(int argc, wchar_t** argv)
{
    CConsoleOut out(STD_OUTPUT_HANDLE);
    std::wstring bad;
    switch (ParseArguments(argc, argv, &bad))
    {
    case Mode::Help:
        for (const wchar_t* psz = kUsage; *psz != L'\0';)
        {
            const wchar_t* pszEnd = wcschr(psz, L'\n');
            out.Line(std::wstring(psz, pszEnd - psz));
            psz = pszEnd + 1;
        }
        return 0;
    case Mode::Version:
        out.Line(kVersion);
        return 0;
    case Mode::Bad:
    {
        CConsoleOut err(STD_ERROR_HANDLE);
        err.Line(L"tavrodiag: " + (bad.size() > 0 && (bad[0] == L'-' || bad[0] == L'/')
                                       ? L"unknown option \"" + bad + L"\""
                                       : L"unexpected argument \"" + bad + L"\"") +
                 L"; see tavrodiag --help");
        return 2;
    }
    case Mode::Watch:
        return RunWatch(out);
    case Mode::Diagnose:
        break;
    }
    return RunDiagnosis(out);
}
