// bench_trivial: a Wine program that does nothing but exist: a hidden window found by class and title,
// and a message loop that ends on WM_CLOSE. The start, close and idle baseline of both products.
#include <windows.h>

#include "HiddenWindow.h"

namespace
{
const wchar_t kWindowClass[] = L"tavRoBenchTrivial";

LRESULT CALLBACK WndProc(HWND hWnd, UINT uMessage, WPARAM wParam, LPARAM lParam)
{
    if (uMessage == WM_DESTROY)
    {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hWnd, uMessage, wParam, lParam);
}
}  // namespace

int APIENTRY wWinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR, int)
{
    RegisterHiddenWindowClass(hInstance, kWindowClass, WndProc, nullptr, nullptr);
    if (CreateHiddenWindow(hInstance, kWindowClass, kWindowClass) == nullptr)
        return 1;
    return RunMessageLoop();
}
