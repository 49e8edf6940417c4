#pragma once
// The hidden top-level window each program keeps so that it can be found by class and title and can
// receive WM_CLOSE, power and end-of-session messages, and the message loop that serves it.
#include <windows.h>

inline ATOM RegisterHiddenWindowClass(HINSTANCE hInstance, PCWSTR pszClass, WNDPROC pfnWndProc, HICON hIcon,
                                      HICON hIconSmall)
{
    WNDCLASSEXW wcex = {};
    wcex.cbSize = sizeof(wcex);
    wcex.style = CS_HREDRAW | CS_VREDRAW;
    wcex.lpfnWndProc = pfnWndProc;
    wcex.hInstance = hInstance;
    wcex.hIcon = hIcon;
    wcex.hIconSm = hIconSmall;
    wcex.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wcex.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wcex.lpszClassName = pszClass;
    return RegisterClassExW(&wcex);
}

// Creates the window with the class's name as its class and the title as its text, never shown.
inline HWND CreateHiddenWindow(HINSTANCE hInstance, PCWSTR pszClass, PCWSTR pszTitle)
{
    HWND hWnd = CreateWindowExW(0, pszClass, pszTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, hInstance, nullptr);
    if (hWnd != nullptr)
        ShowWindow(hWnd, SW_HIDE);
    return hWnd;
}

// Runs until WM_QUIT; returns its exit code (0 when GetMessage failed).
inline int RunMessageLoop()
{
    MSG msg = {};
    BOOL bResult;
    while ((bResult = GetMessageW(&msg, nullptr, 0, 0)) > 0)
    {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return bResult == 0 ? static_cast<int>(msg.wParam) : 0;
}

// Asks Restart Manager to start the program again, without arguments, after it closed the program for
// an update of its file (WM_ENDSESSION with ENDSESSION_CLOSEAPP); not after a crash, a hang or a restart
// of Windows, where the Run values start it. True when registered.
inline bool RegisterForRestartAfterUpdate()
{
    return SUCCEEDED(RegisterApplicationRestart(nullptr, RESTART_NO_CRASH | RESTART_NO_HANG | RESTART_NO_REBOOT));
}
