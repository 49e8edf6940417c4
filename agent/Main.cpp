// tavRoCertProp: a hidden window that makes the agent findable and receives power, log-off and close
// notifications, around the reader monitor and the card listener.
#include <windows.h>

#include "CardListener.h"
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

void RegisterWindowClass(HINSTANCE hInstance)
{
    WNDCLASSEXW wcex = {};
    wcex.cbSize = sizeof(wcex);
    wcex.style = CS_HREDRAW | CS_VREDRAW;
    wcex.lpfnWndProc = WndProc;
    wcex.hInstance = hInstance;
    wcex.hIcon = LoadIconW(hInstance, MAKEINTRESOURCEW(IDI_AGENT));
    wcex.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wcex.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wcex.lpszClassName = g_szWindowClass;
    wcex.hIconSm = LoadIconW(hInstance, MAKEINTRESOURCEW(IDI_SMALL));
    RegisterClassExW(&wcex);
}

int RunAgent(HINSTANCE hInstance)
{
    LoadStringW(hInstance, IDS_APP_TITLE, g_szTitle, kMaxLoadString);
    LoadStringW(hInstance, IDC_AGENT, g_szWindowClass, kMaxLoadString);
    if (FindWindowW(g_szWindowClass, g_szTitle) != nullptr)
        return 0;

    RegisterWindowClass(hInstance);
    HWND hWnd = CreateWindowExW(0, g_szWindowClass, g_szTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0,
                                CW_USEDEFAULT, 0, nullptr, nullptr, hInstance, nullptr);
    if (hWnd == nullptr)
        return 0;
    ShowWindow(hWnd, SW_HIDE);
    UpdateWindow(hWnd);

    // Destroyed last, after the monitor that calls it has stopped.
    CCardListener listener;
    RemoveStaleCardCertificates();

    CReaderMonitor* pMonitor = new CReaderMonitor();
    pMonitor->Start(&listener);

    MSG msg = {};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0)
    {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }

    pMonitor->Stop();
    delete pMonitor;
    RemoveStaleCardCertificates();
    return static_cast<int>(msg.wParam);
}
}

int APIENTRY wWinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR, int)
{
    return RunAgent(hInstance);
}
