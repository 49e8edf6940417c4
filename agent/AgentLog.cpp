#include "AgentLog.h"

#include <cwchar>

namespace
{
struct KnownStatus
{
    DWORD dwStatus;
    const wchar_t* pszWords;
};

// The codes the agent meets: PC/SC, CNG and the store's decoding of a certificate.
const KnownStatus kKnownStatus[] = {
    {0x80100003, L"invalid handle"},
    {0x80100006, L"not enough memory"},
    {0x80100009, L"unknown reader"},
    {0x8010000C, L"no card in the reader"},
    {0x80100017, L"the reader is unavailable"},
    {0x8010001D, L"the smart-card service is not running"},
    {0x8010001E, L"the smart-card service has stopped"},
    {0x8010002E, L"no reader is connected"},
    {0x80100066, L"the card does not answer (mute)"},
    {0x80100069, L"the card was removed"},
    {0x80090011, L"not found"},
    {0x80090013, L"no such key storage provider"},
    {0x80090016, L"no such key on the card"},
    {0x80090026, L"invalid handle"},
    {0x80090027, L"invalid parameter"},
    {0x80093100, L"not a DER certificate: the encoding is corrupt"},
    {0x80093102, L"not a DER certificate: the data ends too early"},
    {0x8009310B, L"not a DER certificate: bad tag"},
    {ERROR_INVALID_HANDLE, L"invalid handle"},
};
}  // namespace

std::wstring HexForLog(const BYTE* pb, DWORD cb)
{
    if (cb == 0)
        return L"(none)";
    std::wstring text;
    for (DWORD i = 0; i < cb; ++i)
    {
        wchar_t szByte[4];
        swprintf(szByte, ARRAYSIZE(szByte), i == 0 ? L"%02X" : L" %02X", pb[i]);
        text += szByte;
    }
    return text;
}

std::wstring CertSubjectForLog(PCCERT_CONTEXT pCert)
{
    const DWORD dwType = CERT_X500_NAME_STR;
    const DWORD cch = CertNameToStrW(X509_ASN_ENCODING, &pCert->pCertInfo->Subject, dwType, nullptr, 0);
    if (cch <= 1)
        return L"(no subject)";
    std::wstring subject(cch, L'\0');
    CertNameToStrW(X509_ASN_ENCODING, &pCert->pCertInfo->Subject, dwType, &subject[0], cch);
    subject.resize(cch - 1);
    return subject;
}

std::wstring CertificatesForLog(const std::vector<CCertContext>& certificates)
{
    std::wstring text = std::to_wstring(certificates.size()) +
                        (certificates.size() == 1 ? L" certificate from MY" : L" certificates from MY");
    for (size_t i = 0; i < certificates.size(); ++i)
        text += (i == 0 ? L": " : L"; ") + CertSubjectForLog(certificates[i].Get());
    return text;
}

std::wstring StatusForLog(DWORD dwStatus)
{
    wchar_t szNumber[16];
    swprintf(szNumber, ARRAYSIZE(szNumber), L"0x%08lX", static_cast<unsigned long>(dwStatus));
    for (const KnownStatus& known : kKnownStatus)
    {
        if (known.dwStatus == dwStatus)
            return std::wstring(szNumber) + L" (" + known.pszWords + L")";
    }
    return szNumber;
}

std::wstring ReaderStateForLog(DWORD dwState)
{
    static const KnownStatus kWords[] = {
        {SCARD_STATE_IGNORE, L"ignored"}, {SCARD_STATE_UNKNOWN, L"unknown"},
        {SCARD_STATE_UNAVAILABLE, L"unavailable"}, {SCARD_STATE_EMPTY, L"empty"},
        {SCARD_STATE_PRESENT, L"present"}, {SCARD_STATE_MUTE, L"mute"},
        {SCARD_STATE_UNPOWERED, L"unpowered"}, {SCARD_STATE_INUSE, L"in use"},
        {SCARD_STATE_EXCLUSIVE, L"exclusive"},
    };
    std::wstring text;
    for (const KnownStatus& word : kWords)
    {
        if ((dwState & word.dwStatus) == 0)
            continue;
        if (!text.empty())
            text += L", ";
        text += word.pszWords;
    }
    return text.empty() ? std::wstring(L"no state reported") : text;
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
