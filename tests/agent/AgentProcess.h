#pragma once
// The built agent, tavRoCertProp.exe, run under Wine and driven through its hidden window.
#include <windows.h>

#include "ProductNames.h"
#include "TestLib.h"
#include "TestTimeouts.h"

using ProductNames::kAgentWindowClass;
using ProductNames::kAgentWindowTitle;

class CAgentProcess
{
public:
    ~CAgentProcess() { Close(); }

    // Starts the agent and waits until its message loop runs: by then the start-up sweep is done
    // and the monitor's first pass has reported the readers present.
    bool StartAndWaitReady()
    {
        if (!m_process.Start(L"tavRoCertProp.exe"))
            return false;
        if (!WaitFor([&] { return (m_hwnd = FindProcessWindow(m_process.Pid(), kAgentWindowClass, kAgentWindowTitle)) != nullptr; }, TestTimeouts::kLongMs))
            return false;
        return Ping();
    }

    // True once the agent's message loop has dispatched a message sent now.
    bool Ping() const
    {
        DWORD_PTR result = 0;
        return SendMessageTimeoutW(m_hwnd, WM_NULL, 0, 0, SMTO_NORMAL, TestTimeouts::kLongMs, &result) != 0;
    }

    LRESULT Send(UINT uMessage, WPARAM wParam, LPARAM lParam = 0) const
    {
        DWORD_PTR result = 0;
        SendMessageTimeoutW(m_hwnd, uMessage, wParam, lParam, SMTO_NORMAL, TestTimeouts::kLongMs, &result);
        return static_cast<LRESULT>(result);
    }

    // WM_CLOSE and the exit code; false when the agent did not end in time.
    bool CloseAndWait(DWORD dwTimeoutMs, DWORD* pdwExitCode)
    {
        PostMessageW(m_hwnd, WM_CLOSE, 0, 0);
        return m_process.WaitExit(dwTimeoutMs, pdwExitCode);
    }

    void Close()
    {
        if (!m_process.IsRunning())
            return;
        DWORD dwExitCode = 0;
        if (!CloseAndWait(TestTimeouts::kActionMs, &dwExitCode))
            m_process.Terminate();
    }

    CChildProcess& Process() { return m_process; }
    const CChildProcess& Process() const { return m_process; }
    HWND Window() const { return m_hwnd; }

private:
    CChildProcess m_process;
    HWND m_hwnd = nullptr;
};
