#include "CertOwner.h"

#include <cwchar>

#include "Handles.h"

namespace
{
uint64_t FileTimeValue(const FILETIME& ft)
{
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

AgentInstance ReadThisAgentInstance()
{
    AgentInstance instance = {};
    instance.dwProcessId = GetCurrentProcessId();
    DWORD dwSessionId = 0;
    if (ProcessIdToSessionId(instance.dwProcessId, &dwSessionId))
        instance.dwSessionId = dwSessionId;
    FILETIME ftCreation, ftExit, ftKernel, ftUser;
    if (GetProcessTimes(GetCurrentProcess(), &ftCreation, &ftExit, &ftKernel, &ftUser))
        instance.ullStartTime = FileTimeValue(ftCreation);
    return instance;
}

// A process id names the instance only together with its start time: ids are reused. A process that
// cannot be opened for a query is not one of this user's agents (ours can always be queried).
bool IsRunning(const AgentInstance& instance)
{
    CKernelHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, instance.dwProcessId));
    if (!process)
        return false;
    FILETIME ftCreation, ftExit, ftKernel, ftUser;
    if (!GetProcessTimes(process.Get(), &ftCreation, &ftExit, &ftKernel, &ftUser) ||
        FileTimeValue(ftCreation) != instance.ullStartTime)
        return false;
    DWORD dwExitCode = 0;
    return GetExitCodeProcess(process.Get(), &dwExitCode) && dwExitCode == STILL_ACTIVE;
}
}

const AgentInstance& ThisAgentInstance()
{
    static const AgentInstance s_instance = ReadThisAgentInstance();
    return s_instance;
}

bool MarkAsOurs(PCCERT_CONTEXT pCert)
{
    wchar_t szMark[kOwnerMarkChars];
    if (!FormatOwnerMark(ThisAgentInstance(), szMark, ARRAYSIZE(szMark)))
        return false;
    CRYPT_DATA_BLOB blob = {static_cast<DWORD>((std::wcslen(szMark) + 1) * sizeof(wchar_t)), reinterpret_cast<BYTE*>(szMark)};
    return CertSetCertificateContextProperty(pCert, CERT_DESCRIPTION_PROP_ID, 0, &blob) != FALSE;
}

CertOwner OwnerOf(PCCERT_CONTEXT pCert)
{
    DWORD cb = 0;
    // A longer description is not a mark; it is not read at all.
    if (!CertGetCertificateContextProperty(pCert, CERT_DESCRIPTION_PROP_ID, nullptr, &cb) || cb == 0 ||
        cb % sizeof(wchar_t) != 0 || cb > kOwnerMarkChars * sizeof(wchar_t))
        return CertOwner::None;
    wchar_t szText[kOwnerMarkChars];
    if (!CertGetCertificateContextProperty(pCert, CERT_DESCRIPTION_PROP_ID, szText, &cb))
        return CertOwner::None;
    AgentInstance owner;
    if (!ParseOwnerMark(szText, cb / sizeof(wchar_t), &owner))
        return CertOwner::None;
    if (owner == ThisAgentInstance())
        return CertOwner::ThisAgent;
    return IsRunning(owner) ? CertOwner::RunningAgent : CertOwner::GoneAgent;
}
