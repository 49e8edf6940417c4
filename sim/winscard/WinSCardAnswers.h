#pragma once
// What both stand-in winscard.dlls (the simulated world's and the pcsc bridge's) answer the Windows
// way, whatever serves the calls behind them: buffers handed back, a card's status, and the
// comparison of a status-wait entry with what the caller knows. Header-only: the bridge is built
// with wineg++ and links nothing of the simulated world.
#include <windows.h>
#include <winscard.h>

#include <cstring>
#include <vector>

namespace WinSCardAnswers
{
// Hands back cData elements as WinSCard does: a null buffer asks for the length, SCARD_AUTOALLOCATE
// makes a block from the process heap for SCardFreeMemory, a short buffer is an error.
template <typename T>
LONG ReturnBuffer(const T* pData, DWORD cData, T* pOut, DWORD* pcOut)
{
    if (*pcOut == SCARD_AUTOALLOCATE)
    {
        if (!pOut)
            return SCARD_E_INVALID_PARAMETER;
        T* pBlock = static_cast<T*>(HeapAlloc(GetProcessHeap(), 0, (cData ? cData : 1) * sizeof(T)));
        if (!pBlock)
            return SCARD_E_NO_MEMORY;
        if (cData)
            memcpy(pBlock, pData, cData * sizeof(T));
        *reinterpret_cast<T**>(pOut) = pBlock;
        *pcOut = cData;
        return SCARD_S_SUCCESS;
    }
    if (!pOut)
    {
        *pcOut = cData;
        return SCARD_S_SUCCESS;
    }
    if (*pcOut < cData)
    {
        *pcOut = cData;
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    if (cData)
        memcpy(pOut, pData, cData * sizeof(T));
    *pcOut = cData;
    return SCARD_S_SUCCESS;
}

// SCardStatus's answer: the reader names (a multi-string of the caller's width, both NULs included)
// and the ATR handed back together; an allocated name is freed again when the ATR fails.
template <typename T>
LONG ReturnStatus(const std::vector<T>& names, DWORD dwState, DWORD dwProtocol, const std::vector<BYTE>& atr,
                  T* pszReaderName, LPDWORD pcchReaderLen, LPDWORD pdwState, LPDWORD pdwProtocol, LPBYTE pbAtr,
                  LPDWORD pcbAtrLen)
{
    const bool bNameAllocated = pcchReaderLen && *pcchReaderLen == SCARD_AUTOALLOCATE;
    if (pcchReaderLen)
    {
        const LONG lResult = ReturnBuffer(names.data(), static_cast<DWORD>(names.size()), pszReaderName, pcchReaderLen);
        if (lResult != SCARD_S_SUCCESS)
            return lResult;
    }
    if (pcbAtrLen)
    {
        const LONG lResult = ReturnBuffer(atr.data(), static_cast<DWORD>(atr.size()), pbAtr, pcbAtrLen);
        if (lResult != SCARD_S_SUCCESS)
        {
            if (bNameAllocated)
                HeapFree(GetProcessHeap(), 0, *reinterpret_cast<T**>(pszReaderName));
            return lResult;
        }
    }
    if (pdwState)
        *pdwState = dwState;
    if (pdwProtocol)
        *pdwProtocol = dwProtocol;
    return SCARD_S_SUCCESS;
}

// What one entry of a status wait names.
enum class StatusEntry
{
    PnpNotification,  // "\\?PnP?\Notification": dwActual holds the reader count in its high 16 bits
    Reader,           // a reader that is there: dwActual is its state word, the event count included
    UnknownReader,    // a name that no reader has (now)
};

// The entry's dwEventState as Windows reports it, and in *pbChanged whether the entry ends the wait.
// A reader the caller knows nothing of (UNAWARE) counts as changed; a reader that is not there is
// reported at once, every time; an entry the caller marked IGNORE never ends a wait and reports
// IGNORE alone (nor does it get an ATR).
inline DWORD StatusEntryEventState(DWORD dwCurrentState, StatusEntry entry, DWORD dwActual, bool* pbChanged)
{
    const DWORD dwKnown = dwCurrentState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    bool bChanged = true;
    switch (entry)
    {
    case StatusEntry::PnpNotification:
        bChanged = (dwKnown >> 16) != (dwActual >> 16);
        break;
    case StatusEntry::Reader:
        bChanged = dwKnown == SCARD_STATE_UNAWARE || dwKnown != dwActual;
        break;
    case StatusEntry::UnknownReader:
        dwActual = SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE;
        break;
    }
    if (dwCurrentState & SCARD_STATE_IGNORE)
    {
        dwActual = SCARD_STATE_IGNORE;
        bChanged = false;
    }
    *pbChanged = bChanged;
    return dwActual | (bChanged ? SCARD_STATE_CHANGED : 0);
}
}  // namespace WinSCardAnswers
