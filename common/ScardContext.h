#pragma once
// Owner of a PC/SC resource-manager context.
#include "Handles.h"

#include <winscard.h>

struct CScardContextTraits
{
    static SCARDCONTEXT Invalid() { return 0; }
    static void Close(SCARDCONTEXT h) { SCardReleaseContext(h); }
};
using CScardContext = CUniqueHandle<SCARDCONTEXT, CScardContextTraits>;
