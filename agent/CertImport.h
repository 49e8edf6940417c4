#pragma once
// The import of one card's certificates, on a detached thread of its own.
#include <windows.h>

#include "CardCertificates.h"

// Start block of one import thread. Whoever holds it holds the import (see CImportScope): the
// starter until the thread runs, then the thread, which frees it when it ends.
struct ImportThreadParam
{
    CImportScope import;
};

// Thread routine; pvParam is an ImportThreadParam allocated with new.
DWORD WINAPI ImportCardCertificates(LPVOID pvParam);
