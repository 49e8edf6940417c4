#pragma once
// The agent and the service as another program of the same session sees them: their hidden windows,
// the service's published port and its answer to a hello.
#include <winsock2.h>
#include <windows.h>

#include <string>


struct ProgramWindow
{
    bool bFound = false;
    DWORD dwPid = 0;
    ULONGLONG ullStarted = 0;  // when the process started (FILETIME, UTC); 0 when unknown
};

// A top-level window of this session with this class and title.
ProgramWindow FindProgramWindow(const wchar_t* pszClass, const wchar_t* pszTitle);

enum class PortState
{
    Published,
    Missing,     // no SrvAccess (or no key)
    WrongType,   // not a REG_DWORD
    OutOfRange,  // 0 or above 65535
};

struct PublishedPort
{
    PortState state = PortState::Missing;
    DWORD dwPort = 0;
};

PublishedPort ReadPublishedPort();

enum class HelloResult
{
    Answered,     // the server hello came
    Refused,      // nothing listens on the port
    Closed,       // accepted, then closed without a hello
    NoAnswer,     // no server hello within the time
    WrongAnswer,  // something else came
    Failed,       // Winsock or another socket error
};

struct HelloOutcome
{
    HelloResult result = HelloResult::Failed;
    int wsaError = 0;
    DWORD dwAnswerMs = 0;  // Answered: from the connect to the end of the server hello
};

// Connects to 127.0.0.1:port, sends the client hello and reads the server hello; sends nothing else,
// and closes. dwTimeoutMs bounds the connect and the answer each.
HelloOutcome SayHello(DWORD dwPort, DWORD dwTimeoutMs);
