#pragma once
// Where the bridge's two halves meet. The Windows half is compiled against Wine's headers and the
// pcsc-lite half against pcsc-lite's; the two declare the same names with different types (DWORD
// is 32 bits on one side and `unsigned long` on the other), so nothing but fixed-width types
// crosses here. Values are Windows values: error codes (the same numbers on both sides), state
// bits, share modes, dispositions, protocols and card states. Reader names are UTF-8.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t PcscContextHandle;
typedef uint64_t PcscCardHandle;

// Windows' SCARD_READERSTATE holds 36 ATR bytes; pcsc-lite's only 33.
#define PCSC_BACKEND_ATR_BYTES 36

typedef struct PcscReaderState
{
    const char* pszReader;
    uint32_t dwCurrentState;
    uint32_t dwEventState;
    uint32_t cbAtr;
    uint8_t rgbAtr[PCSC_BACKEND_ATR_BYTES];
} PcscReaderState;

int32_t PcscEstablishContext(uint32_t dwScope, PcscContextHandle* phContext);
int32_t PcscReleaseContext(PcscContextHandle hContext);

// The reader names as one UTF-8 multi-string (names, each ended by NUL, then an empty name) in a
// block that the caller gives back with PcscFreeBlock; *pcbReaders counts its bytes.
int32_t PcscListReaders(PcscContextHandle hContext, char** ppmszReaders, uint32_t* pcbReaders);
void PcscFreeBlock(void* pvBlock);

// pcsc-lite's own status wait, entry for entry; no Windows rules are applied here.
int32_t PcscGetStatusChange(PcscContextHandle hContext, uint32_t dwTimeoutMs, PcscReaderState* rgStates,
                            uint32_t cStates);
int32_t PcscCancel(PcscContextHandle hContext);

int32_t PcscConnect(PcscContextHandle hContext, const char* pszReader, uint32_t dwShareMode,
                    uint32_t dwPreferredProtocols, PcscCardHandle* phCard, uint32_t* pdwActiveProtocol);
int32_t PcscDisconnect(PcscCardHandle hCard, uint32_t dwDisposition);

// The card's reader name (a block for PcscFreeBlock), its state as Windows numbers it
// (SCARD_ABSENT .. SCARD_SPECIFIC), the active protocol and the ATR (*pcbAtr bytes, at most
// PCSC_BACKEND_ATR_BYTES).
int32_t PcscStatus(PcscCardHandle hCard, char** ppszReader, uint32_t* pdwState, uint32_t* pdwProtocol,
                   uint8_t* pbAtr, uint32_t* pcbAtr);

#ifdef __cplusplus
}
#endif
