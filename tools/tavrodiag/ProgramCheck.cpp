/*
 * Looks at the agent and the service from outside, as another program of this session would. It
 * finds a top-level window by class and title and reads its process id and start time. It reads
 * the port the service publishes under the current user's registry key, and runs a hello over a
 * loopback connection to such a port. Each result comes back as a small struct with a state, so
 * the caller can tell which step failed. Outcome builds a HelloOutcome from a result and a Winsock
 * code.
 */
#include "ProgramCheck.h"

#include "Handles.h"
#include "LoopbackClient.h"
#include "ProductNames.h"
#include "RegistryDword.h"

#include <cwchar>

namespace
{
// Leaves dwAnswerMs at 0; only the answered case in SayHello sets it.
HelloOutcome Outcome(HelloResult result, int wsaError = 0)
{
    HelloOutcome outcome;
    outcome.result = result;
    outcome.wsaError = wsaError;
    return outcome;
}
}  // namespace

ProgramWindow FindProgramWindow(const wchar_t* pszClass, const wchar_t* pszTitle)
{
    ProgramWindow window;
    // FindWindow looks at this desktop only: a window found belongs to a program of this session.
    HWND hwnd = FindWindowW(pszClass, pszTitle);
    if (hwnd == nullptr)
        return window;
    window.bFound = true;
    GetWindowThreadProcessId(hwnd, &window.dwPid);
    // A process that cannot be opened or queried leaves ullStarted at 0, while bFound and dwPid
    // stay set.
    CKernelHandle hProcess(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, window.dwPid));
    FILETIME ftCreated = {};
    FILETIME ftExited = {};
    FILETIME ftKernel = {};
    FILETIME ftUser = {};
    if (hProcess && GetProcessTimes(hProcess.Get(), &ftCreated, &ftExited, &ftKernel, &ftUser))
        window.ullStarted = (static_cast<ULONGLONG>(ftCreated.dwHighDateTime) << 32) | ftCreated.dwLowDateTime;
    return window;
}

PublishedPort ReadPublishedPort()
{
    PublishedPort port;
    DWORD dwValue = 0;
    const LONG lResult =
        ReadRegistryDword(HKEY_CURRENT_USER, ServiceRegistry::kServiceKey, ServiceRegistry::kSrvAccess, &dwValue);
    // Leaves the default state, Missing, with port 0.
    if (lResult == ERROR_FILE_NOT_FOUND)
        return port;
    // Any other failure of ReadRegistryDword is reported as WrongType.
    if (lResult != ERROR_SUCCESS)
    {
        port.state = PortState::WrongType;
        return port;
    }
    // The service writes the port number itself (host byte order).
    port.dwPort = dwValue;
    // The number is kept even when out of range, so it can still be shown: 70000 gives OutOfRange
    // with dwPort 70000.
    port.state = dwValue == 0 || dwValue > 0xFFFF ? PortState::OutOfRange : PortState::Published;
    return port;
}

HelloOutcome SayHello(DWORD dwPort, DWORD dwTimeoutMs)
{
    CWinsockSession winsock;
    if (winsock.Result() != 0)
        return Outcome(HelloResult::Failed, winsock.Result());
    const ULONGLONG ullStart = GetTickCount64();
    CLoopbackClient client;
    // The connect deadline is an absolute tick count: the start plus the timeout.
    const int connectError = client.Connect(dwPort, ullStart + dwTimeoutMs);
    if (connectError == WSAECONNREFUSED)
        return Outcome(HelloResult::Refused, connectError);
    if (connectError == WSAETIMEDOUT)
        return Outcome(HelloResult::NoAnswer, connectError);
    if (connectError != 0)
        return Outcome(HelloResult::Failed, connectError);

    HelloOutcome outcome;
    // The exchange gets its own full timeout, counted from after the connect, so the whole hello
    // can take up to about twice dwTimeoutMs.
    switch (ExchangeHello(client, GetTickCount64() + dwTimeoutMs))
    {
    case HelloEnd::Answered:
        outcome.result = HelloResult::Answered;
        // Measured from before the connect, so the answer time includes connecting.
        outcome.dwAnswerMs = static_cast<DWORD>(GetTickCount64() - ullStart);
        break;
    case HelloEnd::WrongAnswer:
        outcome.result = HelloResult::WrongAnswer;
        break;
    // A hello that could not be sent is reported like a closed connection.
    case HelloEnd::NotSent:
    case HelloEnd::Closed:
        outcome = Outcome(HelloResult::Closed, client.LastError());
        break;
    case HelloEnd::TimedOut:
        outcome = Outcome(HelloResult::NoAnswer, client.LastError());
        break;
    case HelloEnd::Failed:
        outcome = Outcome(HelloResult::Failed, client.LastError());
        break;
    }
    // No command follows: our half-close is the end of the conversation for the service.
    shutdown(client.Get(), SD_SEND);
    return outcome;
}
