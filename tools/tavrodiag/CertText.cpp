/*
 * Turns a certificate's subject and a FILETIME into text, and tells whether a certificate's
 * NotAfter lies before the current system time.
 */
#include "CertText.h"

#include <cwchar>

std::wstring CertSubject(PCCERT_CONTEXT pCert)
{
    DWORD dwStrType = CERT_X500_NAME_STR;
    // The call with no buffer returns the length including the closing NUL, so a count of 1 means
    // an empty name; the resize below then drops that NUL.
    const DWORD cch = CertGetNameStringW(pCert, CERT_NAME_RDN_TYPE, 0, &dwStrType, nullptr, 0);
    if (cch <= 1)
        return L"(no subject)";
    std::wstring text(cch, L'\0');
    CertGetNameStringW(pCert, CERT_NAME_RDN_TYPE, 0, &dwStrType, &text[0], cch);
    text.resize(cch - 1);
    return text;
}

std::wstring UtcTimeText(const FILETIME& time)
{
    SYSTEMTIME st = {};
    if (!FileTimeToSystemTime(&time, &st))
        return L"(unreadable time)";
    wchar_t sz[32];
    swprintf(sz, ARRAYSIZE(sz), L"%04u-%02u-%02u %02u:%02u UTC", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute);
    return sz;
}

bool IsExpired(PCCERT_CONTEXT pCert)
{
    FILETIME now = {};
    GetSystemTimeAsFileTime(&now);
    return CompareFileTime(&pCert->pCertInfo->NotAfter, &now) < 0;
}
