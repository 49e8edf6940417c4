// canclient: sends one command to the CAN prompt service and prints the reply text.
//   canclient PACE "Reader 0" 6 0      canclient CACHE "Reader 0" 123456
// The command is checked before anything is sent; the exit codes are listed in kUsage. Messages repeat
// no argument but an unknown option, since a CAN typed in the wrong place would land in them.
#include "LoopbackClient.h"
#include "ProductVersion.h"
#include "Protocol.h"
#include "SecureWipe.h"
#include "ProductNames.h"
#include "TextConv.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{
// Exit codes of the process as kUsage lists them; Fail pairs each one with a message on standard
// error.
enum ExitCode
{
    kExitReply = 0,
    kExitNoReply = 1,
    kExitUsage = 2,
    kExitEmptyReply = 3,
    kExitNoConnection = 4,
};

const char kUsage[] =
    "Usage: canclient [--port N] [--timeout S] PACE <reader> <CAN length> <failure count>\n"
    "       canclient [--port N] [--timeout S] CACHE <reader> <CAN>\n"
    "       canclient --help | /? | --version\n"
    "\n"
    "Sends one command to tavRoUI, the CAN prompt service of this log-on session, and prints its reply.\n"
    "  PACE   asks for the CAN of the card in <reader>: tavRoUI answers from its cache, or shows its CAN\n"
    "         dialog and waits for the user. <CAN length> is the number of digits the CAN has (1 to 256),\n"
    "         <failure count> the number of failed attempts with an earlier CAN (0 for a first request;\n"
    "         more makes the dialog say that the CAN was wrong). The CAN is printed on standard output.\n"
    "  CACHE  gives tavRoUI the CAN (1 to 6 digits) of the card in <reader>; it answers PACE with it until\n"
    "         the card leaves the reader. Prints OK.\n"
    "<reader> is the reader's PC/SC name, e.g. \"Reader 0\"; it cannot contain '#'.\n"
    "\n"
    "  --port N     talk to port N of 127.0.0.1 instead of the port that tavRoUI publishes in\n"
    "               HKCU\\Software\\Veskara eID\\SrvAccess\n"
    "  --timeout S  give up after S seconds (1 to 3600; 120 unless given), connecting and waiting for the\n"
    "               reply together. A PACE waits while the user reads the CAN off the card and types it,\n"
    "               and while another prompt is open: leave the user time.\n"
    "  --help, /?   show this text\n"
    "  --version    show the version\n"
    "\n"
    "Exit codes:\n"
    "  0  a reply with text (the CAN, or OK), printed on standard output with a line feed\n"
    "  1  no reply: tavRoUI did not answer the hello (it serves only programs of its own user and\n"
    "     log-on session, and at most 64 connections at once), ended the conversation without a reply,\n"
    "     or the time ran out\n"
    "  2  the command line was not understood; nothing was sent\n"
    "  3  no CAN: tavRoUI's reply is empty. The prompt was declined (now, or earlier for the card that is\n"
    "     still in the reader), or it closed without an answer: the card was pulled, or that reader has no\n"
    "     card or does not exist. The reply does not say which. An empty line is printed\n"
    "  4  cannot connect: tavRoUI is not running in this session, or not on that port\n";

const char kVersion[] = "canclient " TAVRO_VERSION_STRING "\n";

constexpr DWORD kDefaultTimeoutSeconds = 120;
constexpr DWORD kMaxTimeoutSeconds = 3600;
constexpr DWORD kMaxPort = 0xFFFF;
// The largest int, and so the largest failure count accepted.
constexpr DWORD kMaxFailureCount = 0x7FFFFFFF;
// The service keeps at most this many characters of a cached CAN.
constexpr size_t kMaxCachedCan = Protocol::kMaxCachedCanLength;
// A command message must fit into one receive of the service, without filling it.
constexpr size_t kMaxMessage = Protocol::kReceiveBufferSize - 1;

// What the command line asked for; Bad comes with a message in CCommandLine::error, Send with a
// finished message.
enum class Mode
{
    Send,
    Help,
    Version,
    Bad,
};

struct CCommandLine
{
    Mode mode = Mode::Send;
    DWORD dwPort = 0;  // 0: the port published in SrvAccess
    DWORD dwTimeoutSeconds = kDefaultTimeoutSeconds;
    std::string message;  // the whole command message: prefix and fields
    std::string error;    // Bad: what was wrong
};

// A decimal number of at most 10 digits, nothing else, within [dwMin, dwMax].
bool ParseNumber(const std::wstring& text, DWORD dwMin, DWORD dwMax, DWORD* pdwValue)
{
    // Ten digits cover any DWORD, and the value is built in 64 bits, so "9999999999" cannot wrap
    // before the range check rejects it.
    if (text.empty() || text.size() > 10)
        return false;
    unsigned long long value = 0;
    for (wchar_t ch : text)
    {
        if (ch < L'0' || ch > L'9')
            return false;
        value = value * 10 + static_cast<unsigned>(ch - L'0');
    }
    if (value < dwMin || value > dwMax)
        return false;
    *pdwValue = static_cast<DWORD>(value);
    return true;
}

bool IsDigits(const std::wstring& text)
{
    for (wchar_t ch : text)
    {
        if (ch < L'0' || ch > L'9')
            return false;
    }
    // An empty string has no non-digit and passes the loop; this final check refuses it.
    return !text.empty();
}

bool EqualsIgnoringCase(const std::wstring& a, const wchar_t* pszB)
{
    // Ordinal comparison ignoring case, used only to tell the user that a command was written in
    // the wrong case.
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), pszB, -1, TRUE) == CSTR_EQUAL;
}

// The reader name as the service reads it: in the ANSI code page, as PC/SC's 8-bit calls take it.
bool ReaderField(const std::wstring& reader, std::string* pField, std::string* pError)
{
    if (reader.empty())
    {
        *pError = "the reader name is empty";
        return false;
    }
    // '#' joins the fields of the message, so a reader name containing it would arrive at the
    // service as more than one field.
    if (reader.find(L'#') != std::wstring::npos)
    {
        *pError = "the reader name cannot contain '#', which separates the fields of a command";
        return false;
    }
    *pField = WideToAnsi(reader);
    // A name whose characters do not survive the trip to the ANSI code page and back comes back
    // different and is refused, so no other name is sent in its place.
    if (AnsiToWide(*pField) != reader)
    {
        *pError = "the reader name has characters that the ANSI code page cannot hold";
        return false;
    }
    return true;
}

// Checks the command words (argv[first] on) and builds the message to send.
bool BuildMessage(int argc, wchar_t** argv, int first, std::string* pMessage, std::string* pError)
{
    if (first >= argc)
    {
        *pError = "no command given";
        return false;
    }
    const std::wstring command = argv[first];
    // cFields counts the words after the command; any other count is refused, so a stray word is
    // never sent.
    const int cFields = argc - first - 1;
    std::vector<std::string> fields;
    if (command == L"PACE")
    {
        if (cFields != 3)
        {
            *pError = "PACE takes three arguments: <reader> <CAN length> <failure count>";
            return false;
        }
        std::string reader;
        DWORD dwCanLength = 0;
        DWORD dwFailureCount = 0;
        if (!ReaderField(argv[first + 1], &reader, pError))
            return false;
        if (!ParseNumber(argv[first + 2], 1, Protocol::kMaxCanLength, &dwCanLength))
        {
            *pError = "the CAN length must be a number from 1 to " + std::to_string(Protocol::kMaxCanLength);
            return false;
        }
        if (!ParseNumber(argv[first + 3], 0, kMaxFailureCount, &dwFailureCount))
        {
            *pError = "the failure count must be a number from 0 to " + std::to_string(kMaxFailureCount);
            return false;
        }
        // Numbers are sent in plain decimal: a CAN length typed as "007" goes out as "7".
        fields = {"PACE", reader, std::to_string(dwCanLength), std::to_string(dwFailureCount)};
    }
    else if (command == L"CACHE")
    {
        if (cFields != 2)
        {
            *pError = "CACHE takes two arguments: <reader> <CAN>";
            return false;
        }
        std::string reader;
        if (!ReaderField(argv[first + 1], &reader, pError))
            return false;
        const std::wstring can = argv[first + 2];
        if (!IsDigits(can) || can.size() > kMaxCachedCan)
        {
            *pError = "the CAN must be 1 to " + std::to_string(kMaxCachedCan) + " digits";
            return false;
        }
        // The CAN is digits only, so the ANSI conversion leaves it as typed.
        fields = {"CACHE", reader, WideToAnsi(can)};
    }
    else
    {
        *pError = EqualsIgnoringCase(command, L"PACE") || EqualsIgnoringCase(command, L"CACHE")
                      ? "unknown command: write PACE and CACHE in capitals"
                      : "unknown command: the commands are PACE and CACHE";
        return false;
    }

    // With the protocol prefix in front, the fields are joined by '#', e.g. "CACHE#Reader
    // 0#123456" after the prefix.
    std::string message(Protocol::kCommandPrefix);
    for (size_t i = 0; i < fields.size(); ++i)
    {
        if (i > 0)
            message += '#';
        message += fields[i];
    }
    // The field copies are wiped once joined, since a CACHE field holds the CAN; the message
    // itself is wiped here when refused, or by wmain after use.
    for (std::string& field : fields)
    {
        if (!field.empty())
            SecureWipe(&field[0], field.size());
    }
    // Only the reader name has no length limit of its own, so an oversized message is reported as
    // a long reader name.
    if (message.size() > kMaxMessage)
    {
        SecureWipe(&message[0], message.size());
        *pError = "the reader name is too long: a command may have at most " +
                  std::to_string(kMaxMessage - Protocol::kCommandPrefixLength) + " bytes";
        return false;
    }
    *pMessage = std::move(message);
    return true;
}

CCommandLine ParseArguments(int argc, wchar_t** argv)
{
    CCommandLine line;
    // Help is looked for in every word first, so "canclient PACE --help" shows help and sends
    // nothing.
    for (int i = 1; i < argc; ++i)
    {
        const std::wstring arg = argv[i];
        if (arg == L"--help" || arg == L"-h" || arg == L"/?" || arg == L"-?")
        {
            line.mode = Mode::Help;
            return line;
        }
    }

    int i = 1;
    bool bVersion = false;
    for (; i < argc; ++i)
    {
        const std::wstring arg = argv[i];
        // Options end at the first word not starting with '-' or '/'; an empty word also ends them
        // and then fails as an unknown command.
        if (arg.empty() || (arg[0] != L'-' && arg[0] != L'/'))
            break;
        if (arg == L"--version")
        {
            bVersion = true;
        }
        else if (arg == L"--port")
        {
            // ParseNumber writes only on success, and a missing or bad value ends parsing with
            // Bad; ++i below skips the value once it is taken.
            if (i + 1 >= argc || !ParseNumber(argv[i + 1], 1, kMaxPort, &line.dwPort))
            {
                line.error = "--port takes a port number from 1 to " + std::to_string(kMaxPort);
                line.mode = Mode::Bad;
                return line;
            }
            ++i;
        }
        else if (arg == L"--timeout")
        {
            if (i + 1 >= argc || !ParseNumber(argv[i + 1], 1, kMaxTimeoutSeconds, &line.dwTimeoutSeconds))
            {
                line.error = "--timeout takes a number of seconds from 1 to " + std::to_string(kMaxTimeoutSeconds);
                line.mode = Mode::Bad;
                return line;
            }
            ++i;
        }
        else
        {
            // An option is never a CAN (which is digits), so it can be named.
            line.error = "unknown option \"" + WideToUtf8(arg) + "\"";
            line.mode = Mode::Bad;
            return line;
        }
    }
    // A command after --version is refused so that a version request never sends anything; options
    // before it are parsed and otherwise ignored.
    if (bVersion)
    {
        line.mode = Mode::Version;
        if (i < argc)
        {
            line.mode = Mode::Bad;
            line.error = "--version takes no command";
        }
        return line;
    }
    // i is now the first word after the options; BuildMessage checks everything from there to the
    // end.
    if (!BuildMessage(argc, argv, i, &line.message, &line.error))
        line.mode = Mode::Bad;
    return line;
}

int Fail(int exitCode, const std::string& message)
{
    // Every failure goes to standard error with the program's name, leaving standard output to the
    // reply alone.
    fprintf(stderr, "canclient: %s\n", message.c_str());
    return exitCode;
}

// The port in SrvAccess, or a message that says why there is none.
bool ReadPublishedPort(DWORD* pdwPort, std::string* pError)
{
    DWORD dwPort = 0;
    DWORD cb = sizeof(dwPort);
    // RRF_RT_REG_DWORD makes a value of another type fail the call, which is reported below as not
    // a port number, as are 0 and anything above 65535.
    const LSTATUS rc = RegGetValueW(HKEY_CURRENT_USER, ServiceRegistry::kServiceKey, ServiceRegistry::kSrvAccess,
                                    RRF_RT_REG_DWORD, nullptr, &dwPort, &cb);
    if (rc == ERROR_FILE_NOT_FOUND)
    {
        *pError = "no SrvAccess value in HKCU\\Software\\Veskara eID: tavRoUI is not running in this session "
                  "(start tavRoUI.exe, or give --port)";
        return false;
    }
    if (rc != ERROR_SUCCESS || dwPort == 0 || dwPort > kMaxPort)
    {
        *pError = "HKCU\\Software\\Veskara eID\\SrvAccess is not a port number (a REG_DWORD from 1 to 65535; "
                  "error " + std::to_string(rc) + "): restart tavRoUI, or give --port";
        return false;
    }
    *pdwPort = dwPort;
    return true;
}

std::string Endpoint(DWORD dwPort)
{
    return "127.0.0.1:" + std::to_string(dwPort);
}

std::string Seconds(DWORD dwSeconds)
{
    // Seconds(1) gives "1 second", Seconds(120) gives "120 seconds".
    return std::to_string(dwSeconds) + (dwSeconds == 1 ? " second" : " seconds");
}

// Connects within the deadline; on failure the message says why.
bool Connect(CLoopbackClient& client, DWORD dwPort, const std::string& where, const CCommandLine& line,
             ULONGLONG deadline, std::string* pError)
{
    // client.Connect returns a Windows Sockets error code, 0 when connected; a timeout, a refusal
    // and any other error each get their own message.
    const int error = client.Connect(dwPort, deadline);
    if (error == WSAETIMEDOUT)
    {
        *pError = "cannot connect to " + Endpoint(dwPort) + " (" + where + "): no answer within " +
                  Seconds(line.dwTimeoutSeconds);
        return false;
    }
    if (error == WSAECONNREFUSED)
    {
        *pError = "cannot connect to " + Endpoint(dwPort) + " (" + where +
                  "): connection refused - is tavRoUI running?";
        return false;
    }
    if (error != 0)
    {
        *pError = "cannot connect to " + Endpoint(dwPort) + " (" + where + "): Windows Sockets error " +
                  std::to_string(error);
        return false;
    }
    return true;
}

// The conversation: hello, command, reply. Prints the reply's text; returns the exit code.
int Converse(const CCommandLine& line)
{
    DWORD dwPort = line.dwPort;
    std::string where = "given with --port";
    std::string error;
    if (dwPort == 0)
    {
        if (!ReadPublishedPort(&dwPort, &error))
            return Fail(kExitNoConnection, error);
        where = "published in HKCU\\Software\\Veskara eID\\SrvAccess";
    }
    // One deadline bounds connecting, the hello and the reply together: with --timeout 120, the
    // time the connect takes is gone from the wait for the reply.
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(line.dwTimeoutSeconds) * 1000;

    CWinsockSession winsock;
    if (winsock.Result() != 0)
        return Fail(kExitNoConnection, "Windows Sockets cannot start (error " + std::to_string(winsock.Result()) + ")");
    CLoopbackClient client;
    if (!Connect(client, dwPort, where, line, deadline, &error))
        return Fail(kExitNoConnection, error);

    // The command goes out only after the hello was answered as expected, so a CAN in a CACHE
    // message never reaches a program that answered otherwise.
    switch (ExchangeHello(client, deadline))
    {
    case HelloEnd::Answered:
        break;
    case HelloEnd::NotSent:
        return Fail(kExitNoReply, "the hello could not be sent to " + Endpoint(dwPort));
    case HelloEnd::Failed:
        return Fail(kExitNoReply, "the connection to " + Endpoint(dwPort) + " failed (Windows Sockets error " +
                                      std::to_string(client.LastError()) + ")");
    case HelloEnd::Closed:
        return Fail(kExitNoReply, "tavRoUI at " + Endpoint(dwPort) +
                                      " closed the connection without answering the hello: it serves only "
                                      "programs of its own user in its own log-on session, and at most 64 "
                                      "connections at once");
    case HelloEnd::TimedOut:
        return Fail(kExitNoReply, "no hello from " + Endpoint(dwPort) + " within " + Seconds(line.dwTimeoutSeconds) +
                                      ": is the program on that port tavRoUI?");
    case HelloEnd::WrongAnswer:
        return Fail(kExitNoReply, "the program at " + Endpoint(dwPort) + " did not answer with tavRoUI's hello");
    }

    if (!client.Send(line.message))
        return Fail(kExitNoReply, "the command could not be sent to " + Endpoint(dwPort));

    std::string reply;
    const ReceiveEnd replyEnd = client.Receive(0, deadline, &reply);
    int rc = kExitReply;
    if (replyEnd == ReceiveEnd::Failed)
    {
        rc = Fail(kExitNoReply, "the connection to " + Endpoint(dwPort) + " failed (Windows Sockets error " +
                                    std::to_string(client.LastError()) + ")");
    }
    else if (replyEnd == ReceiveEnd::TimedOut)
    {
        rc = Fail(kExitNoReply, "no reply within " + Seconds(line.dwTimeoutSeconds) +
                                    " (a PACE waits while the user answers the CAN dialog, and while another "
                                    "prompt is open; give a longer --timeout)");
    }
    else if (reply.empty())
    {
        // A closed connection with no bytes at all is exit 1; an empty CAN arrives instead as the
        // reply prefix alone, which is exit 3 below.
        rc = Fail(kExitNoReply, "tavRoUI ended the conversation without a reply: it could not carry out the "
                                "command (with its debug log switched on, the log says why)");
    }
    else if (reply.size() < Protocol::kReplyPrefixLength ||
             memcmp(reply.data(), Protocol::kReplyPrefix, Protocol::kReplyPrefixLength) != 0)
    {
        // Anything not starting with the reply prefix is refused without printing, so foreign text
        // is never printed as a CAN.
        rc = Fail(kExitNoReply, "the reply from " + Endpoint(dwPort) + " is not one of tavRoUI's");
    }
    else
    {
        // The reply goes out byte for byte (a CAN is UTF-8), with a plain line feed after it.
        _setmode(_fileno(stdout), _O_BINARY);
        // Only what follows the prefix is printed; an empty CAN still prints the line feed, so
        // exit 3 leaves an empty line.
        fwrite(reply.data() + Protocol::kReplyPrefixLength, 1, reply.size() - Protocol::kReplyPrefixLength, stdout);
        fputc('\n', stdout);
        fflush(stdout);
        // The service answers a declined prompt and one that could not ask alike: say only what is known.
        if (reply.size() == Protocol::kReplyPrefixLength)
            rc = Fail(kExitEmptyReply, "no CAN (tavRoUI's reply is empty): the prompt was declined (now, or earlier "
                                       "for the card that is still in the reader), or it closed without an answer "
                                       "because the card was pulled, or that reader has no card or does not exist; "
                                       "the reply does not say which (tavRoUI's debug log does)");
    }
    // The reply may hold a CAN, so it is wiped on every path on which anything was received.
    if (!reply.empty())
        SecureWipe(&reply[0], reply.size());
    return rc;
}
}  // namespace

int wmain(int argc, wchar_t** argv)
{
    CCommandLine line = ParseArguments(argc, argv);
    int rc = kExitReply;
    // Each mode ends in one outcome: the usage text, the version, a command-line error with exit
    // 2, or the conversation.
    switch (line.mode)
    {
    case Mode::Help:
        fputs(kUsage, stdout);
        break;
    case Mode::Version:
        fputs(kVersion, stdout);
        break;
    case Mode::Bad:
        rc = Fail(kExitUsage, line.error + "; see canclient --help");
        break;
    case Mode::Send:
        rc = Converse(line);
        break;
    }
    // The message is wiped whatever the mode; it is empty unless BuildMessage succeeded.
    if (!line.message.empty())
        SecureWipe(&line.message[0], line.message.size());
    return rc;
}
