#pragma once
// Certificates of the test fixtures and the "MY" store as another handle sees it.
#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestLib.h"
#include "TestTimeouts.h"

inline std::vector<BYTE> FixtureCert(const wchar_t* pszName)
{
    return ReadFileBytes(FixturePath(pszName));
}

// The certificate in a fresh view of "MY" with exactly these bytes, or null.
inline const CMyCertificate* FindIn(const std::vector<CMyCertificate>& certificates, const std::vector<BYTE>& der)
{
    for (const CMyCertificate& cert : certificates)
    {
        if (cert.der == der)
            return &cert;
    }
    return nullptr;
}

inline size_t CountSmartCardBound(const std::vector<CMyCertificate>& certificates)
{
    size_t c = 0;
    for (const CMyCertificate& cert : certificates)
    {
        if (cert.provName == L"Microsoft Base Smart Card Crypto Provider" ||
            cert.provName == L"Microsoft Smart Card Key Storage Provider")
            ++c;
    }
    return c;
}

// The owner mark as the agent writes it into a certificate's description: which agent instance (log-on
// session, process id, process start time) added the certificate. Written here on its own, so a
// change of the agent's format shows up as a failing test.
inline std::wstring OwnerMarkText(DWORD dwSessionId, DWORD dwProcessId, ULONGLONG ullStartTime)
{
    wchar_t szMark[96];
    swprintf(szMark, 96, L"tavRoCertProp session=%lu process=%lu started=%016llX", static_cast<unsigned long>(dwSessionId),
             static_cast<unsigned long>(dwProcessId), ullStartTime);
    return szMark;
}

// The mark naming a process (running or ended) whose handle the caller holds.
inline std::wstring OwnerMarkOf(HANDLE hProcess)
{
    FILETIME ftCreation = {}, ftExit, ftKernel, ftUser;
    GetProcessTimes(hProcess, &ftCreation, &ftExit, &ftKernel, &ftUser);
    const DWORD dwProcessId = GetProcessId(hProcess);
    DWORD dwSessionId = 0;
    if (!ProcessIdToSessionId(dwProcessId, &dwSessionId))
        ProcessIdToSessionId(GetCurrentProcessId(), &dwSessionId);  // an ended process: it ran in ours
    return OwnerMarkText(dwSessionId, dwProcessId,
                         (static_cast<ULONGLONG>(ftCreation.dwHighDateTime) << 32) | ftCreation.dwLowDateTime);
}

// The description of der's copy in "MY" (where the agent writes its mark), or "" when it has none.
inline std::wstring MarkInMy(const std::vector<BYTE>& der)
{
    std::wstring text;
    HCERTSTORE hStore = CertOpenSystemStoreW(0, L"MY");
    if (!hStore)
        return text;
    PCCERT_CONTEXT pWanted = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    PCCERT_CONTEXT pCert =
        pWanted ? CertFindCertificateInStore(hStore, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, pWanted, nullptr) : nullptr;
    DWORD cb = 0;
    if (pCert && CertGetCertificateContextProperty(pCert, CERT_DESCRIPTION_PROP_ID, nullptr, &cb) && cb >= sizeof(wchar_t))
    {
        std::vector<wchar_t> buffer(cb / sizeof(wchar_t) + 1);
        if (CertGetCertificateContextProperty(pCert, CERT_DESCRIPTION_PROP_ID, buffer.data(), &cb))
            text = buffer.data();
    }
    if (pCert)
        CertFreeCertificateContext(pCert);
    if (pWanted)
        CertFreeCertificateContext(pWanted);
    CertCloseStore(hStore, 0);
    return text;
}

// Puts der into "MY" (instead of a copy already there) bound to a provider and with text as its
// description, as another agent or another program would have left it. A copy already there is
// deleted first: Wine neither writes a property change on its own nor rewrites a certificate that an
// add replaced, unless the handle re-read the store before. The description is set before the
// binding: Wine's CRYPT32 corrupts its heap when it reads back a certificate whose key-provider
// information is followed by another property.
inline bool AddMarkedToMy(const std::vector<BYTE>& der, const wchar_t* pszProvName, const wchar_t* pszContainer,
                          DWORD dwProvType, DWORD dwKeySpec, const std::wstring& text)
{
    HCERTSTORE hStore = CertOpenSystemStoreW(0, L"MY");
    if (!hStore)
        return false;
    if (PCCERT_CONTEXT pWanted = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())))
    {
        if (PCCERT_CONTEXT pOld = CertFindCertificateInStore(hStore, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, pWanted, nullptr))
        {
            CertDeleteCertificateFromStore(pOld);
            CertControlStore(hStore, 0, CERT_STORE_CTRL_COMMIT, nullptr);
        }
        CertFreeCertificateContext(pWanted);
    }
    PCCERT_CONTEXT pCert = nullptr;
    bool bOk = CertAddEncodedCertificateToStore(hStore, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                CERT_STORE_ADD_REPLACE_EXISTING, &pCert) != FALSE;
    if (bOk && !text.empty())
    {
        CRYPT_DATA_BLOB blob = {static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)),
                                reinterpret_cast<BYTE*>(const_cast<wchar_t*>(text.c_str()))};
        bOk = CertSetCertificateContextProperty(pCert, CERT_DESCRIPTION_PROP_ID, 0, &blob) != FALSE;
    }
    if (bOk)
        bOk = SetKeyBinding(pCert, pszProvName, pszContainer, dwProvType, dwKeySpec);
    if (pCert)
        CertFreeCertificateContext(pCert);
    bOk = CertControlStore(hStore, 0, CERT_STORE_CTRL_COMMIT, nullptr) && bOk;
    CertCloseStore(hStore, 0);
    return bOk;
}

inline bool AddMarkedToMy(const std::vector<BYTE>& der, const wchar_t* pszProvName, const std::wstring& text)
{
    return AddMarkedToMy(der, pszProvName, L"key", 0, 0, text);
}

// Gives der's copy in "MY" text as its description, keeping its key-provider information.
inline bool SetMarkInMy(const std::vector<BYTE>& der, const std::wstring& text)
{
    for (const CMyCertificate& cert : ListMyCertificates())
    {
        if (cert.der != der)
            continue;
        return AddMarkedToMy(der, cert.hasKeyProvInfo ? cert.provName.c_str() : nullptr, cert.containerName.c_str(),
                             cert.provType, cert.keySpec, text);
    }
    return false;
}

// The mark of a process that has ended: a child that ran and exited.
inline std::wstring MarkOfEndedProcess()
{
    CChildProcess child;
    if (!child.Start(L"simctl.exe", L"show") || !child.WaitExit(TestTimeouts::kLongMs))
        return std::wstring();
    return OwnerMarkOf(child.Handle());
}

// A live process that is not the one under test: this test program started again, suspended, and
// ended by the destructor. Its mark stands for an agent that still runs in another log-on session.
class CLiveOtherProcess
{
public:
    CLiveOtherProcess()
    {
        wchar_t szPath[MAX_PATH];
        GetModuleFileNameW(nullptr, szPath, MAX_PATH);
        std::wstring commandLine = L"\"" + std::wstring(szPath) + L"\" --gtest_list_tests";
        STARTUPINFOW si = {};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi = {};
        if (!CreateProcessW(szPath, &commandLine[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi))
            return;
        CloseHandle(pi.hThread);
        m_hProcess = pi.hProcess;
    }
    ~CLiveOtherProcess()
    {
        if (!m_hProcess)
            return;
        TerminateProcess(m_hProcess, 0);
        WaitForSingleObject(m_hProcess, TestTimeouts::kShortMs);
        CloseHandle(m_hProcess);
    }
    CLiveOtherProcess(const CLiveOtherProcess&) = delete;
    CLiveOtherProcess& operator=(const CLiveOtherProcess&) = delete;

    bool IsRunning() const { return m_hProcess && WaitForSingleObject(m_hProcess, 0) == WAIT_TIMEOUT; }
    std::wstring Mark() const { return OwnerMarkOf(m_hProcess); }

private:
    HANDLE m_hProcess = nullptr;
};

// The key binding that a certificate in "MY" carries; a null container is not looked at.
inline void ExpectKeyBinding(const CMyCertificate& cert, const wchar_t* pszProvName, const wchar_t* pszContainer,
                             DWORD dwProvType, DWORD dwKeySpec)
{
    EXPECT_EQ(cert.provName, pszProvName);
    if (pszContainer)
    {
        EXPECT_EQ(cert.containerName, pszContainer);
    }
    EXPECT_EQ(cert.provType, dwProvType);
    EXPECT_EQ(cert.keySpec, dwKeySpec);
}
