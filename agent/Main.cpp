// tavRoCertProp: a hidden window that makes the agent findable and receives power, log-off and close
// notifications, around the reader monitor and the card listener.
#include <windows.h>

#include <memory>

#include "CardListener.h"
#include "HiddenWindow.h"
#include "ReaderMonitor.h"
#include "StaleCertSweep.h"
#include "resource.h"

namespace
{
constexpr int kMaxLoadString = 100;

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

    pMonitor->Stop();
    pMonitor.reset();
    RemoveStaleCardCertificates();
    return nExitCode;
}
}

int APIENTRY wWinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR, int)
{
    return RunAgent(hInstance);
}
