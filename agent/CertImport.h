#pragma once
// The import of one card's certificates, on a worker thread of the process's thread pool, detached.
#include <windows.h>

#include "CardCertificates.h"

// Start block of one import. Whoever holds it holds the import (see CImportScope): the starter until
// the work item runs, then the item, which frees it when it ends.
struct ImportThreadParam
{
    CImportScope import;
};

// Work item; pvParam is an ImportThreadParam allocated with new.
void CALLBACK ImportCardCertificates(PTP_CALLBACK_INSTANCE pInstance, PVOID pvParam);
