#include "CanDialog.h"

#include "DebugLog.h"
#include "Globals.h"
#include "Handles.h"
#include "Locks.h"
#include "ProductNames.h"
#include "RegistryDword.h"
#include "ScardContext.h"
#include "SecureWipe.h"
#include "TextConv.h"
#include "Threads.h"
#include "resource.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace
{
const UINT_PTR kForegroundTimer = 1;
const UINT kForegroundTimerMs = 500;
const int kForegroundTicks = 4;
// Each status wait of the dialog's card watcher ends after this long at the latest. The dialog's end
// cancels the wait at once; the slice only bounds a cancel that finds no wait under way.
const DWORD kCardWatchMs = 250;
// How often the thread ending the dialog cancels the watcher's wait again until the watcher has gone:
// a cancel reaches only a wait already under way, and the watcher may be just about to begin one.
const DWORD kWatchCancelRetryMs = 10;

// The dialog's parameter record: lives in PromptForCan until the dialog and its watcher have ended.
struct CanDialogParams
{
    std::wstring readerName;
    int canLength = 0;
    int failureCount = 0;
    std::wstring can;     // the accepted entry
    int timerTicks = 0;
};

// Why the watcher cancelled the dialog; None while it has not.
enum class WatchCancel
{
    None,
    CardPulled,
    NoCard,     // no card, or a mute one, when the dialog opened
    UnknownReader,
    PcscError,
};

// Shared by the dialog and its card watcher; created by WM_INITDIALOG, kept in GWLP_USERDATA, and
// deleted by the handler that ends the dialog, after the watcher has been joined.
struct CardWatchContext
{
    CanDialogParams* params = nullptr;  // not owned
    HWND dialog = nullptr;
    CKernelHandle thread;               // the watcher; joined by the handler that ends the dialog
    // Tells the watcher to end without cancelling the dialog: set by the dialog's thread before it
    // joins the watcher, read by the watcher.
    std::atomic<bool> stop{false};
    // The watcher's PC/SC context while the watcher may wait on it (0 otherwise), so that the thread
    // ending the dialog can cancel that wait. Set and cleared by the watcher; scardLock guards it and is
    // held only around that and around SCardCancel (which returns at once), with no other lock held.
    CSrwLock scardLock;
    SCARDCONTEXT hScard GUARDED_BY(scardLock) = 0;
    // Written by the watcher before it posts its cancel, read by the dialog's thread when the cancel
    // arrives, for the debug log.
    std::atomic<WatchCancel> cancelReason{WatchCancel::None};
    std::atomic<LONG> cancelRc{SCARD_S_SUCCESS};
};

bool ReadDisablePaceUI()
{
    DWORD dwValue = 0;
    return ReadRegistryDword(HKEY_CURRENT_USER, ServiceRegistry::kServiceKey, ServiceRegistry::kDisablePaceUI,
                             &dwValue) == ERROR_SUCCESS &&
           dwValue != 0;
}

template <typename TChar>
void WipeString(std::basic_string<TChar>& text)
{
    if (!text.empty())
        SecureWipe(&text[0], text.size() * sizeof(TChar));
    text.clear();
}

// Centres the dialog on the desktop's monitor and keeps it inside the work area.
void CentreDialog(HWND hDlg)
{
    RECT rcDialog = {};
    GetWindowRect(hDlg, &rcDialog);

    HWND hwndDesktop = GetDesktopWindow();
    HMONITOR hMonitor = MonitorFromWindow(hDlg, MONITOR_DEFAULTTONEAREST);
    HWND hwndReference = nullptr;
    if (hwndDesktop != nullptr)
    {
        const LONG style = GetWindowLongW(hwndDesktop, GWL_STYLE);
        if ((style & WS_VISIBLE) != 0 && (style & WS_MINIMIZE) == 0 &&
            MonitorFromWindow(hwndDesktop, MONITOR_DEFAULTTONEAREST) == hMonitor)
            hwndReference = hwndDesktop;
    }

    MONITORINFO mi = {};
    mi.cbSize = sizeof(mi);
    GetMonitorInfoW(hMonitor, &mi);
    const RECT rcWork = mi.rcWork;

    RECT rcCentre = rcWork;
    if (hwndReference != nullptr)
    {
        GetWindowRect(hwndReference, &rcCentre);
        if (rcCentre.right - rcCentre.left == 0 || rcCentre.bottom - rcCentre.top == 0)
            rcCentre = rcWork;
    }

    const int w = rcDialog.right - rcDialog.left;
    const int h = rcDialog.bottom - rcDialog.top;
    int x = (rcCentre.left + rcCentre.right) / 2 - w / 2;
    int y = (rcCentre.top + rcCentre.bottom) / 2 - h / 2;
    if (x + w > rcWork.right)
        x = rcWork.right - w;
    if (x < rcWork.left)
        x = rcWork.left;
    if (y + h > rcWork.bottom)
        y = rcWork.bottom - h;
    if (y < rcWork.top)
        y = rcWork.top;
    SetWindowPos(hDlg, nullptr, x, y, -1, -1, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void ShowWarning(HWND hDlg, UINT idText, int canLength)
{
    wchar_t szCaption[64] = {};
    wchar_t szFormat[512] = {};
    wchar_t szText[512] = {};
    LoadStringW(g_hInstance, IDS_WARNING, szCaption, ARRAYSIZE(szCaption));
    LoadStringW(g_hInstance, idText, szFormat, ARRAYSIZE(szFormat));
    if (idText == IDS_CAN_LENGTH)
        _snwprintf_s(szText, ARRAYSIZE(szText), _TRUNCATE, szFormat, canLength);
    else
        wcscpy_s(szText, szFormat);
    MessageBoxW(hDlg, szText, szCaption, MB_OK | MB_ICONEXCLAMATION);
}

BOOL CALLBACK CloseOwnedWarning(HWND hwnd, LPARAM lParam)
{
    wchar_t szClass[16] = {};
    if (GetWindow(hwnd, GW_OWNER) == reinterpret_cast<HWND>(lParam) &&
        GetClassNameW(hwnd, szClass, ARRAYSIZE(szClass)) > 0 && wcscmp(szClass, L"#32770") == 0)
        EndDialog(hwnd, IDOK);
    return TRUE;
}

// Keeps the check box for other components of the middleware; true when the value was written.
bool WriteDisablePaceUI(DWORD dwValue)
{
    CRegKeyHandle key;
    LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, ServiceRegistry::kServiceKey, 0, nullptr,
                                 REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr, key.Put(), nullptr);
    if (rc == ERROR_SUCCESS)
    {
        // Deleting first replaces a value of another type.
        RegDeleteValueW(key.Get(), ServiceRegistry::kDisablePaceUI);
        rc = RegSetValueExW(key.Get(), ServiceRegistry::kDisablePaceUI, 0, REG_DWORD,
                            reinterpret_cast<const BYTE*>(&dwValue), sizeof(dwValue));
    }
    if (rc != ERROR_SUCCESS)
        DebugLogF(L"DisablePaceUI could not be written (error %ld)", static_cast<long>(rc));
    return rc == ERROR_SUCCESS;
}

void StoreCheckBox(HWND hDlg)
{
    WriteDisablePaceUI(IsDlgButtonChecked(hDlg, IDC_DISABLE_PACE_UI) == BST_CHECKED ? 1 : 0);
}

// Brings a window of this thread to the foreground; true when another window had it.
bool ForceForegroundWindow(HWND hwnd)
{
    HWND hwndForeground = GetForegroundWindow();
    if (hwndForeground == nullptr || hwndForeground == hwnd)
    {
        SetForegroundWindow(hwnd);
        return false;
    }
    const DWORD dwForegroundThread = GetWindowThreadProcessId(GetForegroundWindow(), nullptr);
    const DWORD dwThisThread = GetCurrentThreadId();
    if (dwForegroundThread == dwThisThread)
    {
        SetForegroundWindow(hwnd);
    }
    else
    {
        AttachThreadInput(dwForegroundThread, dwThisThread, TRUE);
        SetForegroundWindow(hwnd);
        AttachThreadInput(dwForegroundThread, dwThisThread, FALSE);
        BringWindowToTop(hwnd);
    }
    ShowWindow(hwnd, SW_RESTORE);
    return true;
}

// The dialog's watcher thread: cancels the dialog once its card is gone, mute or cannot be watched,
// unless the dialog has ended on its own first (its stop flag; the dialog then cancels the wait).
DWORD WINAPI WatchCardPresence(LPVOID pvContext)
{
    CardWatchContext* pContext = static_cast<CardWatchContext*>(pvContext);
    const std::wstring readerName = pContext->params->readerName;
    const HWND hDlg = pContext->dialog;

    WatchCancel reason = WatchCancel::PcscError;
    CScardContext context;
    LONG rc = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, context.Put());
    if (rc == SCARD_S_SUCCESS)
    {
        CSrwExclusiveGuard guard(pContext->scardLock);
        pContext->hScard = context.Get();
    }
    if (rc == SCARD_S_SUCCESS)
    {
        SCARD_READERSTATEW state = {};
        state.szReader = readerName.c_str();
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        rc = SCardGetStatusChangeW(context.Get(), 0, &state, 1);
        bool bWatch = rc == SCARD_S_SUCCESS;
        if (bWatch && ((state.dwEventState & SCARD_STATE_PRESENT) == 0 || (state.dwEventState & SCARD_STATE_MUTE) != 0))
        {
            reason = (state.dwEventState & SCARD_STATE_UNKNOWN) != 0 ? WatchCancel::UnknownReader : WatchCancel::NoCard;
            bWatch = false;
        }
        while (bWatch && !pContext->stop)
        {
            state.dwEventState &= ~static_cast<DWORD>(SCARD_STATE_CHANGED);
            state.dwCurrentState = state.dwEventState;
            rc = SCardGetStatusChangeW(context.Get(), kCardWatchMs, &state, 1);
            if (rc == SCARD_S_SUCCESS && (state.dwEventState & SCARD_STATE_PRESENT) == 0)
            {
                reason = WatchCancel::CardPulled;
                bWatch = false;
            }
            else if (rc != SCARD_S_SUCCESS && rc != static_cast<LONG>(SCARD_E_TIMEOUT))
            {
                bWatch = false;
            }
        }
    }
    {
        CSrwExclusiveGuard guard(pContext->scardLock);
        pContext->hScard = 0;
    }
    context.Reset();

    if (!pContext->stop)
    {
        pContext->cancelRc = rc;
        pContext->cancelReason = reason;
        PostMessageW(hDlg, WM_COMMAND, IDCANCEL, 0);
    }
    return 0;
}

void LogCancel(WatchCancel reason, LONG rc)
{
    switch (reason)
    {
    case WatchCancel::None:
        DebugLogF(L"dialog cancelled by the user");
        break;
    case WatchCancel::CardPulled:
        DebugLogF(L"dialog cancelled: the card was pulled");
        break;
    case WatchCancel::NoCard:
        DebugLogF(L"dialog cancelled: no card, or a mute one, in the reader");
        break;
    case WatchCancel::UnknownReader:
        DebugLogF(L"dialog cancelled: PC/SC knows no such reader");
        break;
    case WatchCancel::PcscError:
        if (rc == static_cast<LONG>(SCARD_E_SERVICE_STOPPED))
            DebugLogF(L"dialog cancelled: the smart-card service stopped (Windows stops it when the last reader "
                      L"is unplugged)");
        else if (rc == static_cast<LONG>(SCARD_E_NO_SERVICE))
            DebugLogF(L"dialog cancelled: the smart-card service is not running (Windows runs it only while a "
                      L"reader is plugged in)");
        else
            DebugLogF(L"dialog cancelled: PC/SC error 0x%08lX", static_cast<unsigned long>(rc));
        break;
    }
}

// Ends the watcher without waiting out its status wait: the wait is cancelled, again until the
// watcher has gone in case it was only about to begin one.
void StopCardWatch(CardWatchContext* pContext)
{
    pContext->stop = true;
    if (!pContext->thread)
        return;
    do
    {
        CSrwExclusiveGuard guard(pContext->scardLock);
        if (pContext->hScard != 0)
            SCardCancel(pContext->hScard);
    } while (WaitForSingleObject(pContext->thread.Get(), kWatchCancelRetryMs) == WAIT_TIMEOUT);
    WaitThreadAndClose(std::move(pContext->thread));
}

// Common end of the dialog: store the check box, stop and join the watcher, free the context. The
// context slot is cleared so that a late command (a cancel already queued) finds nothing to end.
void EndPrompt(HWND hDlg, CardWatchContext* pContext)
{
    StoreCheckBox(hDlg);
    StopCardWatch(pContext);
    SetWindowLongPtrW(hDlg, GWLP_USERDATA, 0);
    delete pContext;
}

INT_PTR OnInitDialog(HWND hDlg, CanDialogParams* pParams)
{
    CheckDlgButton(hDlg, IDC_DISABLE_PACE_UI, ReadDisablePaceUI() ? BST_CHECKED : BST_UNCHECKED);

    wchar_t szFormat[256] = {};
    wchar_t szText[1024] = {};
    LoadStringW(g_hInstance, pParams->failureCount == 0 ? IDS_PROMPT_FIRST : IDS_PROMPT_RETRY, szFormat,
                ARRAYSIZE(szFormat));
    _snwprintf_s(szText, ARRAYSIZE(szText), _TRUNCATE, szFormat, pParams->readerName.c_str());
    SetDlgItemTextW(hDlg, IDC_PROMPT_TEXT, szText);

    SendDlgItemMessageW(hDlg, IDC_CAN_EDIT, EM_LIMITTEXT, static_cast<WPARAM>(pParams->canLength), 0);

    HICON hIcon = LoadIconW(g_hInstance, MAKEINTRESOURCEW(IDI_TAVROUI));
    SendMessageW(hDlg, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(hIcon));
    SendMessageW(hDlg, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(hIcon));

    CentreDialog(hDlg);
    // Foreground first: focusing a window while another thread owns the foreground activates it as
    // inactive, and Wine then keeps its caption grey when the foreground arrives.
    ForceForegroundWindow(hDlg);
    SetFocus(hDlg);
    DebugLogF(L"dialog shown for reader \"%ls\"", pParams->readerName.c_str());

    CardWatchContext* pContext = new CardWatchContext;
    pContext->params = pParams;
    pContext->dialog = hDlg;
    SetWindowLongPtrW(hDlg, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(pContext));
    pContext->thread = StartThread(WatchCardPresence, pContext);

    SetTimer(hDlg, kForegroundTimer, kForegroundTimerMs, nullptr);
    pParams->timerTicks = 0;
    return TRUE;
}

INT_PTR OnOk(HWND hDlg)
{
    KillTimer(hDlg, kForegroundTimer);
    CardWatchContext* pContext = reinterpret_cast<CardWatchContext*>(GetWindowLongPtrW(hDlg, GWLP_USERDATA));
    if (pContext == nullptr)
        return TRUE;
    CanDialogParams* pParams = pContext->params;

    std::vector<wchar_t> entry(static_cast<size_t>(pParams->canLength) + 1, L'\0');
    GetDlgItemTextW(hDlg, IDC_CAN_EDIT, entry.data(), pParams->canLength + 1);
    const size_t cch = wcslen(entry.data());
    INT_PTR result = FALSE;
    if (cch == 0)
    {
        DebugLogF(L"dialog: nothing entered, warning shown");
        ShowWarning(hDlg, IDS_NO_CAN, pParams->canLength);
    }
    else if (cch != static_cast<size_t>(pParams->canLength))
    {
        DebugLogF(L"dialog: entry of the wrong length, warning shown");
        ShowWarning(hDlg, IDS_CAN_LENGTH, pParams->canLength);
    }
    else
    {
        DebugLogF(L"dialog answered");
        EndPrompt(hDlg, pContext);
        pParams->can.assign(entry.data(), cch);
        EndDialog(hDlg, IDOK);
        result = TRUE;
    }
    // After a warning box the context may be gone (the card was pulled meanwhile): only local data here.
    SecureWipe(entry.data(), entry.size() * sizeof(wchar_t));
    return result;
}

INT_PTR OnCancel(HWND hDlg)
{
    CardWatchContext* pContext = reinterpret_cast<CardWatchContext*>(GetWindowLongPtrW(hDlg, GWLP_USERDATA));
    if (pContext == nullptr)
        return TRUE;
    if (IsDebugLogOn())
        LogCancel(pContext->cancelReason, pContext->cancelRc);
    EndPrompt(hDlg, pContext);
    KillTimer(hDlg, kForegroundTimer);
    // A warning box left open would keep the prompt (and with it every other prompt's turn) until
    // someone clicks it, although the dialog has already ended.
    EnumThreadWindows(GetCurrentThreadId(), CloseOwnedWarning, reinterpret_cast<LPARAM>(hDlg));
    EndDialog(hDlg, IDCANCEL);
    return TRUE;
}

INT_PTR OnTimer(HWND hDlg)
{
    CardWatchContext* pContext = reinterpret_cast<CardWatchContext*>(GetWindowLongPtrW(hDlg, GWLP_USERDATA));
    if (pContext == nullptr)
        return FALSE;
    if (ForceForegroundWindow(hDlg))
    {
        SetActiveWindow(hDlg);
        SetFocus(GetDlgItem(hDlg, IDC_CAN_EDIT));
    }
    if (++pContext->params->timerTicks >= kForegroundTicks)
        KillTimer(hDlg, kForegroundTimer);
    return FALSE;
}

INT_PTR CALLBACK CanDialogProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message)
    {
    case WM_INITDIALOG:
        return OnInitDialog(hDlg, reinterpret_cast<CanDialogParams*>(lParam));
    case WM_TIMER:
        return OnTimer(hDlg);
    case WM_COMMAND:
        switch (LOWORD(wParam))
        {
        case IDOK:
            return OnOk(hDlg);
        case IDCANCEL:
            return OnCancel(hDlg);
        }
        return FALSE;
    }
    return FALSE;
}

}  // namespace

bool PromptForCan(const char* pszReader, int canLength, int failureCount, char* buffer, int bufferSize)
{
    CanDialogParams params;
    // Reader names travel in the system ANSI code page, the one PC/SC's 8-bit calls (and so the
    // cache's watcher) read them in; this dialog's watcher then follows the same reader.
    params.readerName = AnsiToWide(pszReader);
    params.canLength = canLength;
    params.failureCount = failureCount;

    const INT_PTR result = DialogBoxParamW(g_hInstance, MAKEINTRESOURCEW(IDD_CANDIALOG), nullptr, CanDialogProc,
                                           reinterpret_cast<LPARAM>(&params));
    bool bResult = true;
    if (result == IDOK)
    {
        std::string can = WideToUtf8(params.can);  // empty also when the entry does not convert
        bResult = (params.can.empty() || !can.empty()) && can.size() < static_cast<size_t>(bufferSize);
        if (bResult)
            memcpy(buffer, can.c_str(), can.size() + 1);
        else
            DebugLogF(L"the accepted entry does not fit as UTF-8: no reply");
        WipeString(can);
    }
    else
    {
        if (result != IDCANCEL)
            DebugLogF(L"the dialog could not be shown (error %lu)", GetLastError());
        buffer[0] = '\0';
    }
    WipeString(params.can);
    return bResult;
}
