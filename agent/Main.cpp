// tavRoCertProp: a hidden window that makes the agent findable and receives power, log-off and close
// notifications, around the reader monitor and the card listener.
#include <windows.h>

#include <memory>

#include "CardListener.h"
#include "DebugLog.h"
#include "EventLog.h"
#include "Handles.h"
#include "HiddenWindow.h"
#include "ProductVersion.h"
#include "ReaderMonitor.h"
#include "SingleInstance.h"
#include "StaleCertSweep.h"
#include "resource.h"

namespace
{
constexpr int kMaxLoadString = 100;
// One agent per log-on session. The window check alone lets two agents started at the same moment
// both stay: each looks before the other's window exists.
constexpr wchar_t kInstanceMutexName[] = L"Local\\tavRoCertProp-{F527F924-57EE-49D9-86DA-06C56EBF8157}";
// How long a new agent waits for the previous one to end: the previous one's window goes at once,
// its stop then takes up to about 10 s when a listener call is stuck (the monitor's stop limit).
constexpr DWORD kPreviousCopyEndWaitMs = 12000;

wchar_t g_szTitle[kMaxLoadString];
wchar_t g_szWindowClass[kMaxLoadString];

void SweepAndLog(const wchar_t* pszWhen)
{
    const size_t cRemoved = RemoveStaleCardCertificates();
    DebugLogF(L"sweep (%ls): stale certificates removed from MY: %lu", pszWhen, static_cast<unsigned long>(cRemoved));
}

LRESULT CALLBACK WndProc(HWND hWnd, UINT uMessage, WPARAM wParam, LPARAM lParam)
{
    switch (uMessage)
    {
    case WM_CLOSE:
        DebugLogF(L"WM_CLOSE: stopping");
        break;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    case WM_POWERBROADCAST:
        if (wParam != PBT_APMSUSPEND)
            break;
        SweepAndLog(L"suspend");
        return 0;
    case WM_QUERYENDSESSION:
        return TRUE;
    case WM_ENDSESSION:
        if (wParam != 1)
            break;
        // Restart Manager closes the program around an update of its file: end in order, as on WM_CLOSE.
        if (lParam & ENDSESSION_CLOSEAPP)
        {
            DebugLogF(L"closed by Restart Manager: stopping");
            DestroyWindow(hWnd);
            return 0;
        }
        DebugLogF(L"end of session: stopping");
        SweepAndLog(L"end of session");
        PostQuitMessage(0);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(hWnd, uMessage, wParam, lParam);
}

int RunAgent(HINSTANCE hInstance)
{
    DebugLogInit(L"tavRoCertProp");
    DebugLogF(L"start, version %hs", TAVRO_VERSION_STRING);
    EventLogInit(L"tavRoCertProp");
    LoadStringW(hInstance, IDS_APP_TITLE, g_szTitle, kMaxLoadString);
    LoadStringW(hInstance, IDC_AGENT, g_szWindowClass, kMaxLoadString);
    // Held until the process ends. A failure to make the mutex leaves the window check as the only guard.
    CSingleInstance instance;
    int nExitCode = 0;
    if (!instance.Claim(kInstanceMutexName, g_szWindowClass, g_szTitle, kPreviousCopyEndWaitMs,
                        NoMutexPolicy::WindowCheckAlone, &nExitCode))
        return nExitCode;

    RegisterHiddenWindowClass(hInstance, g_szWindowClass, WndProc, LoadIconW(hInstance, MAKEINTRESOURCEW(IDI_AGENT)),
                              LoadIconW(hInstance, MAKEINTRESOURCEW(IDI_SMALL)));
    HWND hWnd = CreateHiddenWindow(hInstance, g_szWindowClass, g_szTitle);
    if (hWnd == nullptr)
    {
        DebugLogF(L"the agent window could not be created (error %lu): exit", GetLastError());
        return 0;
    }
    UpdateWindow(hWnd);
    DebugLogF(L"restart by Restart Manager after an update: %ls",
              RegisterForRestartAfterUpdate() ? L"registered" : L"not registered");

    // Ended after the monitor that calls it has stopped, and before the exit's sweep: its own removals
    // come first, so the sweep has only what another agent left to look for (and no commit to make).
    std::unique_ptr<CCardListener> pListener(new CCardListener());
    SweepAndLog(L"start");

    std::unique_ptr<CReaderMonitor> pMonitor(new CReaderMonitor());
    pMonitor->Start(pListener.get());

    nExitCode = RunMessageLoop();

    if (!pMonitor->Stop())
    {
        // A listener call that never returned may hold the listener's lock or the store-write lock, so
        // neither the listener's destruction nor a sweep can run, and an orderly exit could block on
        // what the stuck thread holds. End at once: the certificates this agent added are stale once
        // it has gone, and the next sweep of an agent of this user removes them.
        DebugLogF(L"the reader monitor is stuck in a listener call: the process is ended at once");
        TerminateProcess(GetCurrentProcess(), 0);
    }
    pMonitor.reset();
    pListener.reset();
    SweepAndLog(L"exit");
    return nExitCode;
}
}

int APIENTRY wWinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR, int)
{
    const int nExitCode = RunAgent(hInstance);
    DebugLogF(L"exit");
    return nExitCode;
}
