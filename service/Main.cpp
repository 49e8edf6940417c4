// tavRoUI: the CAN prompt service. A hidden window keeps the process alive; its creation opens the
// loopback listener and its destruction ends the service.
#include "DebugLog.h"
#include "EventLog.h"
#include "Globals.h"
#include "Handles.h"
#include "HiddenWindow.h"
#include "Listener.h"
#include "ProductVersion.h"
#include "SingleInstance.h"
#include "resource.h"

#include <windows.h>

namespace
{
// How long a new instance waits for the previous one to end: it withdraws SrvAccess, stops its
// listener and pauses for its connections (about a second), then ends.
const DWORD kPreviousCopyEndWaitMs = 10000;
// Session-local, so each log-on session runs its own instance.
const wchar_t kMutexName[] =
    L"Local\\{6F3C2B9E-4A1D-4E8B-9C57-2D0E8A4F1B63}--{B1E7D4A2-93C5-4F60-8E2B-7A9C0D5E3F18}";

wchar_t g_szTitle[100];
wchar_t g_szWindowClass[100];
// Set when WM_CREATE refused the window because the listener could not start.
bool g_bListenerFailed = false;
// Set when WM_CREATE started the listener: a creation that fails after it must still stop it.
bool g_bListenerStarted = false;

void StopService()
{
    // Returns once the commands being served have ended, or after a bound.
    StopListener();
}

LRESULT CALLBACK ServiceWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message)
    {
    case WM_CREATE:
        if (StartListener())
        {
            g_bListenerStarted = true;
            return 0;
        }
        DebugLogF(L"the listener could not start: exit");
        g_bListenerFailed = true;
        return -1;
    case WM_QUERYENDSESSION:
        return TRUE;
    case WM_ENDSESSION:
        // Restart Manager closes the program around an update of its file: end in order, as on WM_CLOSE.
        // At log-off Windows ends the process itself.
        if (wParam == 1 && (lParam & ENDSESSION_CLOSEAPP))
        {
            DebugLogF(L"closed by Restart Manager: stopping");
            DestroyWindow(hwnd);
            return 0;
        }
        break;
    case WM_DESTROY:
        StopService();
        PostQuitMessage(0);
        return 0;
    case WM_PAINT:
    {
        PAINTSTRUCT ps;
        BeginPaint(hwnd, &ps);
        EndPaint(hwnd, &ps);
        return 0;
    }
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}
}  // namespace

int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR, int)
{
    DebugLogInit(L"tavRoUI");
    DebugLogF(L"start, version %hs", TAVRO_VERSION_STRING);
    EventLogInit(L"tavRoUI");

    LoadStringW(hInstance, IDS_APP_TITLE, g_szTitle, ARRAYSIZE(g_szTitle));
    LoadStringW(hInstance, IDS_WINDOW_CLASS, g_szWindowClass, ARRAYSIZE(g_szWindowClass));

    // Owned for the life of the process; never released explicitly, only closed.
    CSingleInstance instance;
    int nExitCode = 0;
    if (!instance.Claim(kMutexName, g_szWindowClass, g_szTitle, kPreviousCopyEndWaitMs, NoMutexPolicy::Exit,
                        &nExitCode))
        return nExitCode;

    const HICON hIcon = LoadIconW(hInstance, MAKEINTRESOURCEW(IDI_TAVROUI));
    RegisterHiddenWindowClass(hInstance, g_szWindowClass, ServiceWndProc, hIcon, hIcon);

    g_hInstance = hInstance;

    HWND hwnd = CreateHiddenWindow(hInstance, g_szWindowClass, g_szTitle);
    if (hwnd == nullptr)
    {
        if (!g_bListenerFailed)
            DebugLogF(L"the service window could not be created (error %lu): exit", GetLastError());
        // Windows destroys a window whose creation failed at or after WM_CREATE, so WM_DESTROY has
        // stopped the service; Wine does not send WM_DESTROY then, so the same stop happens here, and
        // no port stays published that nobody serves. A window that failed before WM_CREATE never
        // published anything, and SrvAccess may belong to this user's instance in another session:
        // leave it alone.
        if ((g_bListenerFailed || g_bListenerStarted) && !g_bStopService)
            StopService();
        return 0;
    }
    UpdateWindow(hwnd);
    DebugLogF(L"restart by Restart Manager after an update: %ls",
              RegisterForRestartAfterUpdate() ? L"registered" : L"not registered");
    nExitCode = RunMessageLoop();
    DebugLogF(L"exit");
    return nExitCode;
}
