// tavrodiag: tells an administrator, in words, why a smart card's certificates do or do not appear in
// the current user's store, and with --watch shows card and reader events as they happen.
#include "ConsoleOut.h"
#include "ProductVersion.h"
#include "Diagnosis.h"
#include "Watch.h"

#include <cwchar>
#include <string>

namespace
{
// Two levels of macro are needed so that TAVRO_VERSION_STRING expands to its literal before L is
// pasted on. Pasting onto the macro name directly would not expand it.
#define TAVRO_WIDEN2(x) L##x
#define TAVRO_WIDEN(x) TAVRO_WIDEN2(x)
// Adjacent wide literals join into one string at compile time.
const wchar_t kVersion[] = L"tavrodiag " TAVRO_WIDEN(TAVRO_VERSION_STRING);

// wmain finds each line's '\n' without checking for its absence, so every line here, the last one
// included, has to end in '\n'.
const wchar_t kUsage[] =
    L"Usage: tavrodiag [--timeout SECONDS] [--report FILE]\n"
    L"       tavrodiag --watch\n"
    L"\n"
    L"Checks, for this log-on session, why the certificates of a smart card do or do not appear in the\n"
    L"current user's certificate store \"MY\": the smart-card service, the readers and their cards, the card\n"
    L"types registered for tavRoMD.dll (and which of the agent's tests a card fails), each card's keys and\n"
    L"certificates, the smart-card certificates in \"MY\", whether tavRoCertProp and tavRoUI run, and whether\n"
    L"tavRoUI answers a hello. It only reads: it changes nothing and never asks for or shows a CAN.\n"
    L"\n"
    L"  --timeout S  wait up to S seconds (1 to 300; 10 unless given) for tavRoUI to answer the hello\n"
    L"  --report F   also write everything to the text file F for a support case, with the programs'\n"
    L"               versions, the Run values, the settings the programs read and the ends of their logs\n"
    L"  --watch      show card and reader events as they happen, until Ctrl+C\n"
    L"  --help, /?   show this text\n"
    L"  --version    show the version\n"
    L"\n"
    L"Exit codes:\n"
    L"  0  everything checked is in order (with --watch: stopped with Ctrl+C)\n"
    L"  1  a problem was found; the last lines sum up each problem, what is at fault and what to do\n"
    L"  2  the command line was not understood\n"
    L"  3  nothing to check: no card in any reader, and nothing else is wrong\n"
    L"  4  the --report file could not be written\n";

// At most 300 s, which wmain turns into 300000 ms, well within a DWORD.
constexpr DWORD kDefaultTimeoutSeconds = 10;
constexpr DWORD kMaxTimeoutSeconds = 300;

// Diagnose is the default. Help and Version print and exit, Bad carries an error text, and Watch
// runs until stopped.
enum class Mode
{
    Diagnose,
    Watch,
    Help,
    Version,
    Bad,
};

struct CommandLineOptions
{
    Mode mode = Mode::Diagnose;
    DWORD dwTimeoutSeconds = kDefaultTimeoutSeconds;
    std::wstring reportFile;  // --report
    std::wstring error;  // Bad: what was wrong
};

// Whole decimal seconds within the allowed range.
bool ParseSeconds(const std::wstring& text, DWORD* pdwSeconds)
{
    // More than three digits can never be in range, and this cap also bounds dwValue at 999, so it
    // cannot overflow.
    if (text.empty() || text.size() > 3)
        return false;
    DWORD dwValue = 0;
    for (wchar_t ch : text)
    {
        if (ch < L'0' || ch > L'9')
            return false;
        dwValue = dwValue * 10 + static_cast<DWORD>(ch - L'0');
    }
    // Zero and anything over 300 are refused, and pdwSeconds is left untouched. A leading zero
    // passes: "007" gives 7.
    if (dwValue < 1 || dwValue > kMaxTimeoutSeconds)
        return false;
    *pdwSeconds = dwValue;
    return true;
}

// Modes may repeat but not mix. The first --watch or --version replaces Diagnose, and a later
// different mode is an error. A help option returns Help as soon as it is reached, unless an
// earlier argument already returned Bad.
CommandLineOptions ParseArguments(int argc, wchar_t** argv)
{
    CommandLineOptions line;
    bool bTimeoutGiven = false;
    for (int i = 1; i < argc; i++)
    {
        const std::wstring arg = argv[i];
        if (arg == L"--help" || arg == L"-h" || arg == L"/?" || arg == L"-?")
        {
            line.mode = Mode::Help;
            return line;
        }
        // --timeout and --report keep next equal to the current mode, so they pass the clash check
        // below whatever mode is set.
        Mode next = line.mode;
        if (arg == L"--version")
        {
            next = Mode::Version;
        }
        else if (arg == L"--watch")
        {
            next = Mode::Watch;
        }
        else if (arg == L"--timeout")
        {
            // A failed parse leaves dwTimeoutSeconds as it was; a repeated --timeout overrides the
            // earlier one.
            if (i + 1 >= argc || !ParseSeconds(argv[i + 1], &line.dwTimeoutSeconds))
            {
                line.error = L"--timeout takes a number of seconds from 1 to 300";
                line.mode = Mode::Bad;
                return line;
            }
            bTimeoutGiven = true;
            i++;
        }
        else if (arg == L"--report")
        {
            // Only a missing or empty next argument is refused. Anything else is taken as the
            // name, even one starting with a dash: "--report --watch" names a file "--watch".
            if (i + 1 >= argc || argv[i + 1][0] == L'\0')
            {
                line.error = L"--report takes the name of a file";
                line.mode = Mode::Bad;
                return line;
            }
            line.reportFile = argv[i + 1];
            i++;
        }
        else
        {
            // An argument starting with '-' or '/' is called an unknown option, anything else an
            // unexpected argument; "x" gives 'unexpected argument "x"'.
            line.error = (!arg.empty() && (arg[0] == L'-' || arg[0] == L'/') ? L"unknown option \""
                                                                              : L"unexpected argument \"") +
                         arg + L"\"";
            line.mode = Mode::Bad;
            return line;
        }
        // "--watch --version" fails here on "--version", while "--watch --watch" passes.
        if (line.mode != Mode::Diagnose && line.mode != next)
        {
            line.error = L"\"" + arg + L"\" does not go with the option before it";
            line.mode = Mode::Bad;
            return line;
        }
        line.mode = next;
    }
    // Checked after the loop so that order does not matter: "--report f --watch" and "--watch
    // --report f" both fail. When both options were given, the message names --timeout.
    if ((bTimeoutGiven || !line.reportFile.empty()) && line.mode != Mode::Diagnose)
    {
        line.error = bTimeoutGiven ? L"--timeout applies to the diagnosis only"
                                   : L"--report applies to the diagnosis only";
        line.mode = Mode::Bad;
    }
    return line;
}
}  // namespace

int wmain(int argc, wchar_t** argv)
{
    CConsoleOut out(STD_OUTPUT_HANDLE);
    const CommandLineOptions line = ParseArguments(argc, argv);
    switch (line.mode)
    {
    case Mode::Help:
        // Hands kUsage to CConsoleOut one line at a time, cut at each '\n'.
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
        // Errors go to standard error, so standard output stays empty for exit code 2.
        CConsoleOut err(STD_ERROR_HANDLE);
        err.Line(L"tavrodiag: " + line.error + L"; see tavrodiag --help");
        return 2;
    }
    case Mode::Watch:
        return RunWatch(out);
    case Mode::Diagnose:
        break;
    }
    // Seconds become milliseconds here: the default 10 s gives 10000 ms.
    return RunDiagnosis(out, line.dwTimeoutSeconds * 1000, line.reportFile);
}
