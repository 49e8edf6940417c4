/*
 * Starts a program found through ProgramPath with the given arguments, collects all it writes to
 * standard output and standard error, and reports its exit code when it ends within the timeout.
 */
#include "SimTestSupport.h"

#include "TestLib.h"

#include <thread>

namespace
{
// Reads 4096-byte chunks until ReadFile fails or returns nothing, which on a pipe happens once
// every write end is closed.
std::string ReadAll(HANDLE hRead)
{
    std::string text;
    char buffer[4096];
    DWORD cbRead = 0;
    while (ReadFile(hRead, buffer, sizeof(buffer), &cbRead, nullptr) && cbRead > 0)
        text.append(buffer, cbRead);
    return text;
}
}  // namespace

CRunResult RunCaptured(const std::wstring& program, const std::wstring& arguments, DWORD timeoutMs)
{
    CRunResult result;
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE hOutRead = nullptr, hOutWrite = nullptr, hErrRead = nullptr, hErrWrite = nullptr;
    if (!CreatePipe(&hOutRead, &hOutWrite, &sa, 0))
        return result;
    if (!CreatePipe(&hErrRead, &hErrWrite, &sa, 0))
    {
        CloseHandle(hOutRead);
        CloseHandle(hOutWrite);
        return result;
    }
    // Only the write ends reach the child; the parent closes its copies after CreateProcessW, so
    // both reads end when the child exits.
    SetHandleInformation(hOutRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(hErrRead, HANDLE_FLAG_INHERIT, 0);

    std::wstring path = ProgramPath(program);
    std::wstring commandLine = L"\"" + path + L"\" " + arguments;
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = hOutWrite;
    si.hStdError = hErrWrite;
    PROCESS_INFORMATION pi = {};
    BOOL bStarted = CreateProcessW(path.c_str(), &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseHandle(hOutWrite);
    CloseHandle(hErrWrite);
    if (bStarted)
    {
        // Standard error is drained on its own thread, so a child that fills one pipe cannot stall
        // while the other pipe is being read.
        std::thread errReader([&] { result.err = ReadAll(hErrRead); });
        result.out = ReadAll(hOutRead);
        errReader.join();
        // When the wait times out, dwExitCode keeps the value CRunResult starts with.
        if (WaitForSingleObject(pi.hProcess, timeoutMs) == WAIT_OBJECT_0)
            GetExitCodeProcess(pi.hProcess, &result.dwExitCode);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    CloseHandle(hOutRead);
    CloseHandle(hErrRead);
    return result;
}
