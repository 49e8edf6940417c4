#include "Globals.h"

HINSTANCE g_hInstance = nullptr;
std::atomic<bool> g_bStopService{false};
CRITICAL_SECTION g_csCanCache;
std::atomic<bool> g_bStopCardWatch{false};
PFN_CREATETHREAD g_pfnCreateThread = CreateThread;

HANDLE StartThread(LPTHREAD_START_ROUTINE pfnStart, void* pvParam)
{
    return g_pfnCreateThread(nullptr, 0, pfnStart, pvParam, 0, nullptr);
}

bool StartDetachedThread(LPTHREAD_START_ROUTINE pfnStart, void* pvParam)
{
    HANDLE hThread = StartThread(pfnStart, pvParam);
    if (hThread == nullptr)
        return false;
    CloseHandle(hThread);
    return true;
}

void WaitThreadAndClose(HANDLE hThread)
{
    if (hThread == nullptr)
        return;
    DWORD dwExitCode = 0;
    while (GetExitCodeThread(hThread, &dwExitCode) && dwExitCode == STILL_ACTIVE)
        Sleep(250);
    CloseHandle(hThread);
}
