/*
 * Turns certificate subjects, certificate lists, card-type rejections and ATR mismatches into text
 * for the debug log. The static_assert keeps the shared reader-state constants equal to
 * winscard.h's bits, so state words built from them stay right. CertificatesForLog builds on
 * CertSubjectForLog, and AtrMismatchForLog asks CompareAtr which test failed and formats that
 * spot.
 */
#include "AgentLog.h"

#include <cwchar>

// The shared words name the state bits by value, away from winscard.h.
static_assert(kReaderStateIgnore == SCARD_STATE_IGNORE && kReaderStateUnknown == SCARD_STATE_UNKNOWN &&
                  kReaderStateUnavailable == SCARD_STATE_UNAVAILABLE && kReaderStateEmpty == SCARD_STATE_EMPTY &&
                  kReaderStatePresent == SCARD_STATE_PRESENT && kReaderStateExclusive == SCARD_STATE_EXCLUSIVE &&
                  kReaderStateInUse == SCARD_STATE_INUSE && kReaderStateMute == SCARD_STATE_MUTE &&
                  kReaderStateUnpowered == SCARD_STATE_UNPOWERED,
              "reader state bits differ from winscard.h");

std::wstring CertSubjectForLog(PCCERT_CONTEXT pCert)
{
    const DWORD dwType = CERT_X500_NAME_STR;
    // With no buffer, the call returns the characters needed, including the terminating null, so 1
    // means an empty name.
    const DWORD cch = CertNameToStrW(X509_ASN_ENCODING, &pCert->pCertInfo->Subject, dwType, nullptr, 0);
    if (cch <= 1)
        return L"(no subject)";
    std::wstring subject(cch, L'\0');
    CertNameToStrW(X509_ASN_ENCODING, &pCert->pCertInfo->Subject, dwType, &subject[0], cch);
    // Drops the terminator the second call wrote: a cch of 12 leaves 11 characters of text.
    subject.resize(cch - 1);
    return subject;
}

std::wstring CertificatesForLog(const std::vector<CCertContext>& certificates)
{
    // One certificate gives "1 certificate from MY"; the first subject follows ": " and each later
    // one "; ".
    std::wstring text = std::to_wstring(certificates.size()) +
                        (certificates.size() == 1 ? L" certificate from MY" : L" certificates from MY");
    for (size_t i = 0; i < certificates.size(); ++i)
        text += (i == 0 ? L": " : L"; ") + CertSubjectForLog(certificates[i].Get());
    return text;
}

const wchar_t* CardTypeResultForLog(CardTypeResult result)
{
    switch (result)
    {
    case CardTypeResult::Accepted:
        return L"accepted";
    case CardTypeResult::Provider:
        return L"its \"Crypto Provider\" value is missing or not exactly \"Microsoft Base Smart Card Crypto Provider\"";
    case CardTypeResult::Minidriver:
        return L"its minidriver (\"80000001\") value is missing or does not end in tavRoMD.dll";
    case CardTypeResult::Atr:
        return L"its \"ATR\" value is missing or longer than 36 bytes";
    case CardTypeResult::Mask:
        return L"its \"ATRMask\" value is missing or longer than its ATR";
    }
    // Reached only for a value that is none of the listed enumerators.
    return L"unknown";
}

std::wstring AtrMismatchForLog(const BYTE* pbCardAtr, DWORD cbCardAtr, const SCARD_ATRMASK& cardType)
{
    uint32_t index = 0;
    const AtrResult result =
        CompareAtr(pbCardAtr, cbCardAtr, cardType.rgbAtr, cardType.rgbMask, cardType.cbAtr, &index);
    wchar_t szWords[160];
    switch (result)
    {
    case AtrResult::Match:
        return L"the ATR matches";
    case AtrResult::Length:
        swprintf(szWords, ARRAYSIZE(szWords), L"ATR length: the card's ATR has %lu bytes, the card type's %lu",
                 static_cast<unsigned long>(cbCardAtr), static_cast<unsigned long>(cardType.cbAtr));
        break;
    case AtrResult::MaskedBytes:
        // The card's byte at the reported index is ANDed with the mask before it is set against
        // the card type's byte: card 3B under mask F0 gives 30.
        swprintf(szWords, ARRAYSIZE(szWords),
                 L"masked bytes: byte %lu, the card's %02X under the mask %02X is %02X, the card type's is %02X",
                 static_cast<unsigned long>(index), static_cast<unsigned>(pbCardAtr[index]),
                 static_cast<unsigned>(cardType.rgbMask[index]),
                 static_cast<unsigned>(pbCardAtr[index] & cardType.rgbMask[index]),
                 static_cast<unsigned>(cardType.rgbAtr[index]));
        break;
    }
    return szWords;
}
