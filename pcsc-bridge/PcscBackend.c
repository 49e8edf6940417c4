/* The pcsc-lite half of the bridge: plain calls into libpcsclite with the values translated to
   and from the fixed-width forms of PcscBackend.h. Nothing here knows Windows' rules. */
#include "PcscBackend.h"

#include <winscard.h>

#include <stdlib.h>
#include <string.h>

/* Windows' numbers where pcsc-lite uses others. */
enum
{
    /* The protocol bits as Windows numbers them. The SCARD_PROTOCOL_* names below are pcsc-lite's,
       so the two sets are translated bit by bit, never cast. */
    kWinProtocolT0 = 0x1,
    kWinProtocolT1 = 0x2,
    kWinProtocolRaw = 0x10000,
    /* One number per card state, from unknown up to specific; CardStateToWindows tests them from
       the top down. */
    kWinCardUnknown = 0,
    kWinCardAbsent = 1,
    kWinCardPresent = 2,
    kWinCardSwallowed = 3,
    kWinCardPowered = 4,
    kWinCardNegotiable = 5,
    kWinCardSpecific = 6
};

/* The copies below move up to MAX_ATR_SIZE bytes into a PCSC_BACKEND_ATR_BYTES array, so this
   check is what keeps them inside it. */
_Static_assert(MAX_ATR_SIZE <= PCSC_BACKEND_ATR_BYTES, "a pcsc-lite ATR fits the Windows record");

/* Bits with no counterpart are dropped. For example, 0x3 (T0|T1) becomes
   SCARD_PROTOCOL_T0|SCARD_PROTOCOL_T1, and 0 stays 0, which leaves pcsc-lite no protocol to
   choose. */
static DWORD ProtocolsToPcsc(uint32_t dwWindows)
{
    DWORD dwPcsc = 0;
    if (dwWindows & kWinProtocolT0)
        dwPcsc |= SCARD_PROTOCOL_T0;
    if (dwWindows & kWinProtocolT1)
        dwPcsc |= SCARD_PROTOCOL_T1;
    if (dwWindows & kWinProtocolRaw)
        dwPcsc |= SCARD_PROTOCOL_RAW;
    return dwPcsc;
}

static uint32_t ProtocolsToWindows(DWORD dwPcsc)
{
    uint32_t dwWindows = 0;
    if (dwPcsc & SCARD_PROTOCOL_T0)
        dwWindows |= kWinProtocolT0;
    if (dwPcsc & SCARD_PROTOCOL_T1)
        dwWindows |= kWinProtocolT1;
    if (dwPcsc & SCARD_PROTOCOL_RAW)
        dwWindows |= kWinProtocolRaw;
    return dwWindows;
}

/* pcsc-lite reports a card's state as bits, Windows as one number: the most advanced state wins.
   pcsc-lite keeps saying "negotiable" after its connect has set the protocol; Windows then says
   "specific", as a protocol is in force. */
static uint32_t CardStateToWindows(DWORD dwPcsc, DWORD dwProtocol)
{
    if (dwPcsc & SCARD_SPECIFIC)
        return kWinCardSpecific;
    /* Example: after a connect, pcsc-lite reports PRESENT|POWERED|NEGOTIABLE with protocol T1, and
       this line turns that into kWinCardSpecific rather than negotiable. */
    if ((dwPcsc & (SCARD_NEGOTIABLE | SCARD_POWERED)) && dwProtocol != SCARD_PROTOCOL_UNDEFINED)
        return kWinCardSpecific;
    if (dwPcsc & SCARD_NEGOTIABLE)
        return kWinCardNegotiable;
    if (dwPcsc & SCARD_POWERED)
        return kWinCardPowered;
    if (dwPcsc & SCARD_SWALLOWED)
        return kWinCardSwallowed;
    if (dwPcsc & SCARD_PRESENT)
        return kWinCardPresent;
    if (dwPcsc & SCARD_ABSENT)
        return kWinCardAbsent;
    /* A zero state, or one with none of these bits, reads as unknown. */
    return kWinCardUnknown;
}

int32_t PcscEstablishContext(uint32_t dwScope, PcscContextHandle* phContext)
{
    SCARDCONTEXT hContext = 0;
    LONG lResult = SCardEstablishContext(dwScope, NULL, NULL, &hContext);
    /* *phContext is written only on success, so a caller's earlier value survives a failure. */
    if (lResult == SCARD_S_SUCCESS)
        *phContext = (PcscContextHandle)hContext;
    return (int32_t)lResult;
}

int32_t PcscReleaseContext(PcscContextHandle hContext)
{
    return (int32_t)SCardReleaseContext((SCARDCONTEXT)hContext);
}

int32_t PcscListReaders(PcscContextHandle hContext, char** ppmszReaders, uint32_t* pcbReaders)
{
    *ppmszReaders = NULL;
    *pcbReaders = 0;
    /* The first call asks only for the size and the second fills the block. The loop repeats until
       both agree, so a reader plugged in between the two calls cannot end the listing with an
       error. */
    for (;;)
    {
        DWORD cb = 0;
        LONG lResult = SCardListReaders((SCARDCONTEXT)hContext, NULL, NULL, &cb);
        if (lResult != SCARD_S_SUCCESS)
            return (int32_t)lResult;
        /* At least one byte, so that a zero size never yields a null that would be taken for an
           allocation failure. */
        char* pmsz = malloc(cb ? cb : 1);
        if (!pmsz)
            return (int32_t)SCARD_E_NO_MEMORY;
        lResult = SCardListReaders((SCARDCONTEXT)hContext, NULL, pmsz, &cb);
        if (lResult == SCARD_E_INSUFFICIENT_BUFFER)
        {
            free(pmsz);  /* a reader came between the two calls */
            continue;
        }
        if (lResult != SCARD_S_SUCCESS)
        {
            free(pmsz);
            return (int32_t)lResult;
        }
        *ppmszReaders = pmsz;
        *pcbReaders = (uint32_t)cb;
        return (int32_t)SCARD_S_SUCCESS;
    }
}

void PcscFreeBlock(void* pvBlock)
{
    free(pvBlock);
}

int32_t PcscGetStatusChange(PcscContextHandle hContext, uint32_t dwTimeoutMs, PcscReaderState* rgStates,
                            uint32_t cStates)
{
    /* One record even for zero entries, for the same reason; pcsc-lite is still told cStates. */
    SCARD_READERSTATE* rgPcsc = calloc(cStates ? cStates : 1, sizeof(SCARD_READERSTATE));
    if (!rgPcsc)
        return (int32_t)SCARD_E_NO_MEMORY;
    for (uint32_t i = 0; i < cStates; i++)
    {
        /* The name is borrowed from the caller and must stay valid until the call returns. */
        rgPcsc[i].szReader = rgStates[i].pszReader;
        rgPcsc[i].dwCurrentState = rgStates[i].dwCurrentState;
    }
    LONG lResult = SCardGetStatusChange((SCARDCONTEXT)hContext, dwTimeoutMs, rgPcsc, cStates);
    /* Results are copied back even when the wait failed. Entries pcsc-lite left untouched then
       read as zeros from calloc. */
    for (uint32_t i = 0; i < cStates; i++)
    {
        const DWORD cbAtr = rgPcsc[i].cbAtr <= MAX_ATR_SIZE ? rgPcsc[i].cbAtr : MAX_ATR_SIZE;
        rgStates[i].dwEventState = (uint32_t)rgPcsc[i].dwEventState;
        rgStates[i].cbAtr = (uint32_t)cbAtr;
        /* The whole 36-byte array is cleared first, so bytes past cbAtr never keep an earlier ATR. */
        memset(rgStates[i].rgbAtr, 0, sizeof(rgStates[i].rgbAtr));
        memcpy(rgStates[i].rgbAtr, rgPcsc[i].rgbAtr, cbAtr);
    }
    free(rgPcsc);
    return (int32_t)lResult;
}

int32_t PcscCancel(PcscContextHandle hContext)
{
    return (int32_t)SCardCancel((SCARDCONTEXT)hContext);
}

int32_t PcscConnect(PcscContextHandle hContext, const char* pszReader, uint32_t dwShareMode,
                    uint32_t dwPreferredProtocols, PcscCardHandle* phCard, uint32_t* pdwActiveProtocol)
{
    SCARDHANDLE hCard = 0;
    DWORD dwActive = 0;
    /* The preferred protocols go in as pcsc-lite bits, and the active protocol comes back as
       Windows bits. */
    LONG lResult = SCardConnect((SCARDCONTEXT)hContext, pszReader, dwShareMode, ProtocolsToPcsc(dwPreferredProtocols),
                                &hCard, &dwActive);
    if (lResult != SCARD_S_SUCCESS)
        return (int32_t)lResult;
    *phCard = (PcscCardHandle)hCard;
    *pdwActiveProtocol = ProtocolsToWindows(dwActive);
    return (int32_t)SCARD_S_SUCCESS;
}

int32_t PcscDisconnect(PcscCardHandle hCard, uint32_t dwDisposition)
{
    return (int32_t)SCardDisconnect((SCARDHANDLE)hCard, dwDisposition);
}

int32_t PcscStatus(PcscCardHandle hCard, char** ppszReader, uint32_t* pdwState, uint32_t* pdwProtocol,
                   uint8_t* pbAtr, uint32_t* pcbAtr)
{
    char szReader[MAX_READERNAME + 2];  /* a name and the multi-string's closing NUL */
    DWORD cchReader = sizeof(szReader);
    DWORD dwState = 0;
    DWORD dwProtocol = 0;
    BYTE rgbAtr[MAX_ATR_SIZE];
    DWORD cbAtr = sizeof(rgbAtr);
    *ppszReader = NULL;
    LONG lResult = SCardStatus((SCARDHANDLE)hCard, szReader, &cchReader, &dwState, &dwProtocol, rgbAtr, &cbAtr);
    if (lResult != SCARD_S_SUCCESS)
        return (int32_t)lResult;
    /* The last byte is forced to NUL, so strlen stays inside the buffer even if pcsc-lite filled
       it to the end. */
    szReader[sizeof(szReader) - 1] = '\0';
    const size_t cbName = strlen(szReader) + 1;
    *ppszReader = malloc(cbName);
    /* On this failure *ppszReader stays null and none of the other outputs is written. */
    if (!*ppszReader)
        return (int32_t)SCARD_E_NO_MEMORY;
    /* Only the first name and its NUL are kept; the multi-string's closing NUL is dropped. */
    memcpy(*ppszReader, szReader, cbName);
    *pdwState = CardStateToWindows(dwState, dwProtocol);
    *pdwProtocol = ProtocolsToWindows(dwProtocol);
    *pcbAtr = (uint32_t)(cbAtr <= MAX_ATR_SIZE ? cbAtr : MAX_ATR_SIZE);
    /* pbAtr must have room for MAX_ATR_SIZE bytes, since the length is clamped to that before the
       copy. */
    memcpy(pbAtr, rgbAtr, *pcbAtr);
    return (int32_t)SCARD_S_SUCCESS;
}
