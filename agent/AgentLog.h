#pragma once
// Words for the agent's debug log (DebugLog.h). Each builds text, so call them only as arguments of
// DebugLogF (evaluated only while the log is on) or under IsDebugLogOn().
#include <windows.h>
#include <wincrypt.h>
#include <winscard.h>

#include <string>
#include <vector>

#include "CardTypeRules.h"
#include "CryptHandles.h"
#include "DebugLog.h"
#include "StatusWords.h"

// The certificate's subject as "CN=..., O=..."; "(no subject)" when it cannot be read.
std::wstring CertSubjectForLog(PCCERT_CONTEXT pCert);

// "2 certificates from MY: CN=a, O=b; CN=c".
std::wstring CertificatesForLog(const std::vector<CCertContext>& certificates);

// A status with its number: "0x8010001D (the smart-card service is not running)" (StatusWords).
inline std::wstring StatusForLog(DWORD dwStatus)
{
    return StatusWords(dwStatus);
}
// The same for a LONG status (PC/SC results, SECURITY_STATUS).
inline std::wstring StatusForLog(LONG lStatus)
{
    return StatusWords(static_cast<uint32_t>(lStatus));
}

// A PC/SC reader state in words: "present, mute" (the event count is left out).
inline std::wstring ReaderStateForLog(DWORD dwState)
{
    return ReaderStateWords(dwState);
}

// Why a card type of the smart-card database is skipped: "its \"80000001\" value does not name tavRoMD.dll".
const wchar_t* CardTypeResultForLog(CardTypeResult result);

// Why a card's ATR does not match a registered card type.
std::wstring AtrMismatchForLog(const BYTE* pbCardAtr, DWORD cbCardAtr, const SCARD_ATRMASK& cardType);
