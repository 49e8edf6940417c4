// sim_wake_bench: how soon a status wait in one process wakes after another process changes the
// world. Starts itself as the changer; resets the world of the prefix it runs in.
//   sim_wake_bench [--rounds N] [--limit-ms M]   prints median/p99/max; exit 1 when p99 >= M
#include <windows.h>
#include <winscard.h>

#include "SimControl.h"

#include <stdio.h>
#include <wchar.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{
const wchar_t kReader[] = L"Bench Reader";
const wchar_t kReadyEvent[] = L"TavroSimWakeBench-Ready";

// Both processes read the same system-wide performance counter, so a stamp taken by the changer
// can be subtracted from a time taken by the waiter.
LONGLONG Now()
{
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return counter.QuadPart;
}

// The changer: on each "ready", gives the waiter a moment to block, stamps the time and touches the card.
int RunChanger(DWORD cRounds)
{
    // The waiter creates this event before it starts the changer; exit codes 3 to 6 name the step
    // that failed, and the first failure ends the loop.
    HANDLE hReady = OpenEventW(SYNCHRONIZE, FALSE, kReadyEvent);
    if (!hReady)
        return 3;
    HANDLE hOut = GetStdHandle(STD_OUTPUT_HANDLE);
    int nResult = 0;
    for (DWORD i = 0; i < cRounds && nResult == 0; i++)
    {
        if (WaitForSingleObject(hReady, 30000) != WAIT_OBJECT_0)
            nResult = 4;
        Sleep(2);
        // The stamp is taken before the touch, so each latency covers the touch itself as well as
        // the wake of the other process.
        LONGLONG llStamp = Now();
        DWORD cbWritten = 0;
        if (nResult == 0 && SimTouchCard(kReader) != ERROR_SUCCESS)
            nResult = 5;
        if (nResult == 0 && !WriteFile(hOut, &llStamp, sizeof(llStamp), &cbWritten, nullptr))
            nResult = 6;
    }
    CloseHandle(hReady);
    return nResult;
}

int RunWaiter(DWORD cRounds, DWORD dwLimitMs)
{
    // The world of this prefix is reset to one reader holding one card, so the changer has a card
    // to touch.
    if (SimReset() != ERROR_SUCCESS || SimAddReader(kReader) != ERROR_SUCCESS ||
        SimInsertCard(kReader, {0x3B, 0x00}, false, {}) != ERROR_SUCCESS)
    {
        fwprintf(stderr, L"sim_wake_bench: %ls\n", SimLastError().c_str());
        return 2;
    }
    SCARDCONTEXT hContext = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &hContext) != SCARD_S_SUCCESS)
        return 2;

    // Auto-reset, so each SetEvent lets the changer through one round.
    HANDLE hReady = CreateEventW(nullptr, FALSE, FALSE, kReadyEvent);
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE hRead = nullptr;
    HANDLE hWrite = nullptr;
    CreatePipe(&hRead, &hWrite, &sa, 0);
    // The parent closes its write end once the child has started, so a changer that dies makes
    // ReadFile fail instead of blocking.
    SetHandleInformation(hRead, HANDLE_FLAG_INHERIT, 0);

    wchar_t szPath[MAX_PATH];
    GetModuleFileNameW(nullptr, szPath, MAX_PATH);
    std::wstring commandLine = L"\"" + std::wstring(szPath) + L"\" --changer " + std::to_wstring(cRounds);
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = hWrite;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(szPath, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
        return 2;
    CloseHandle(hWrite);

    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    SCARD_READERSTATEW state = {};
    state.szReader = kReader;
    SCardGetStatusChangeW(hContext, 0, &state, 1);
    std::vector<double> latencies;
    for (DWORD i = 0; i < cRounds; i++)
    {
        // Acknowledging the last state without CHANGED makes the next call wait for a new change
        // instead of returning at once.
        state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
        SetEvent(hReady);
        LONG lResult = SCardGetStatusChangeW(hContext, 10000, &state, 1);
        LONGLONG llWoken = Now();
        LONGLONG llStamp = 0;
        DWORD cbRead = 0;
        if (lResult != SCARD_S_SUCCESS || !ReadFile(hRead, &llStamp, sizeof(llStamp), &cbRead, nullptr) ||
            cbRead != sizeof(llStamp))
        {
            fwprintf(stderr, L"sim_wake_bench: round %lu failed (0x%08lX)\n", i, static_cast<DWORD>(lResult));
            break;
        }
        // Counter ticks become microseconds: with a 10 MHz counter, 25,000 ticks give 2,500 us.
        latencies.push_back(static_cast<double>(llWoken - llStamp) * 1e6 / static_cast<double>(frequency.QuadPart));
    }
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(hRead);
    CloseHandle(hReady);
    SCardReleaseContext(hContext);
    SimReset();

    // A failed round leaves fewer samples, so nothing is printed and the run counts as failed.
    if (latencies.size() != cRounds)
        return 1;
    std::sort(latencies.begin(), latencies.end());
    const double dMedian = latencies[latencies.size() / 2];
    // For 200 rounds the median is sorted element 100 and p99 is element 198.
    const double dP99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    wprintf(L"sim_wake_bench: %lu cross-process wakes: median %.0f us, p99 %.0f us, max %.0f us\n", cRounds, dMedian,
            dP99, latencies.back());
    fflush(stdout);
    // The limit is in milliseconds and the samples in microseconds: with the default 50 ms, the
    // run passes only when p99 is under 50,000 us.
    return dP99 < dwLimitMs * 1000.0 ? 0 : 1;
}
}  // namespace

int wmain(int argc, wchar_t** argv)
{
    DWORD cRounds = 200;
    DWORD dwLimitMs = 50;
    // Options come as name-value pairs; a trailing name with no value is ignored, and a zero or
    // unparsable value leaves the default.
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::wstring option = argv[i];
        const DWORD dwValue = wcstoul(argv[i + 1], nullptr, 10);
        if (option == L"--changer")
            return RunChanger(dwValue);
        if (option == L"--rounds" && dwValue > 0)
            cRounds = dwValue;
        else if (option == L"--limit-ms" && dwValue > 0)
            dwLimitMs = dwValue;
    }
    return RunWaiter(cRounds, dwLimitMs);
}
