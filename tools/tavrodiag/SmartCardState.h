#pragma once
// The smart-card service and its readers as PC/SC reports them now.
#include <windows.h>
#include <winscard.h>

#include <string>
#include <vector>

struct ReaderInfo
{
    std::wstring name;
    DWORD dwState = 0;       // SCARD_STATE_* bits, without the change bit
    std::vector<BYTE> atr;   // empty when no card or a mute card
};

struct SmartCardSnapshot
{
    LONG lService = 0;  // result of establishing a context: SCARD_S_SUCCESS when the service answers
    LONG lReaders = 0;  // result of listing the readers (SCARD_E_NO_READERS_AVAILABLE when there are none)
    LONG lStates = 0;   // result of asking the readers' states
    std::vector<ReaderInfo> readers;
};

SmartCardSnapshot ReadSmartCardState();

// How Windows' service control manager sees the smart-card service ("running, starts when a reader is
// connected"); empty where it knows no such service.
std::wstring DescribeSmartCardServiceControl();

// The reader names of a context, in PC/SC's order.
LONG ListReaderNames(SCARDCONTEXT hContext, std::vector<std::wstring>* pNames);
