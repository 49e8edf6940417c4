// tavRoCertProp: a hidden window that makes the agent findable and receives power, log-off and close
// notifications, around the reader monitor and the card listener.
#include <windows.h>

#include <memory>

#include "CardListener.h"
#include "Handles.h"
#include "HiddenWindow.h"
#include "ReaderMonitor.h"
#include "StaleCertSweep.h"
#include "resource.h"

namespace
{
constexpr int kMaxLoadString = 100;
// One agent per log-on session. The window check alone lets two agents started at the same moment
// both stay: each looks before the other's window exists.
constexpr wchar_t kInstanceMutexName[] = L"Local\\tavRoCertProp-{F527F924-57EE-49D9-86DA-06C56EBF8157}";

wchar_t g_szTitle[kMaxLoadString];
wchar_t g_szWindowClass[kMaxLoadString];

LRESULT CALLBACK WndProc(HWND hWnd, UINT uMessage, WPARAM wParam, LPARAM lParam)
{
    switch (uMessage)
    {
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    case WM_POWERBROADCAST:
        if (wParam != PBT_APMSUSPEND)
            break;
        RemoveStaleCardCertificates();
        return 0;
    case WM_ENDSESSION:
        if (wParam != 1)
            break;
        RemoveStaleCardCertificates();
        PostQuitMessage(0);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(hWnd, uMessage, wParam, lParam);
}

int RunAgent(HINSTANCE hInstance)
{
    LoadStringW(hInstance, IDS_APP_TITLE, g_szTitle, kMaxLoadString);
    LoadStringW(hInstance, IDC_AGENT, g_szWindowClass, kMaxLoadString);
    if (FindWindowW(g_szWindowClass, g_szTitle) != nullptr)
        return 0;
    // Held until the process ends. Access denied means the mutex exists under another agent's
    // security; any other failure leaves the window check as the only guard.
    CKernelHandle instanceMutex(CreateMutexW(nullptr, FALSE, kInstanceMutexName));
    const DWORD dwMutexError = GetLastError();
    if (instanceMutex ? dwMutexError == ERROR_ALREADY_EXISTS : dwMutexError == ERROR_ACCESS_DENIED)
        return 0;

    RegisterHiddenWindowClass(hInstance, g_szWindowClass, WndProc, LoadIconW(hInstance, MAKEINTRESOURCEW(IDI_AGENT)),
                              LoadIconW(hInstance, MAKEINTRESOURCEW(IDI_SMALL)));
    HWND hWnd = CreateHiddenWindow(hInstance, g_szWindowClass, g_szTitle);
    if (hWnd == nullptr)
        return 0;
    UpdateWindow(hWnd);

    // Destroyed last, after the monitor that calls it has stopped.
    CCardListener listener;
    RemoveStaleCardCertificates();

    std::unique_ptr<CReaderMonitor> pMonitor(new CReaderMonitor());
    pMonitor->Start(&listener);

    const int nExitCode = RunMessageLoop();

    if (!pMonitor->Stop())
    {
        // A listener call that never returned may hold the listener's lock or the store-write lock, so
        // neither the listener's destruction nor a sweep can run, and an orderly exit could block on
        // what the stuck thread holds. End at once: the certificates this agent added are stale once
        // it has gone, and the next sweep of an agent of this user removes them.
        TerminateProcess(GetCurrentProcess(), 0);
    }
    pMonitor.reset();
    RemoveStaleCardCertificates();
    return nExitCode;
}
}

int APIENTRY wWinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR, int)
{
    return RunAgent(hInstance);
}
