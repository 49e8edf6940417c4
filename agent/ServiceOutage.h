#pragma once
// When the smart-card service has been away long enough to tell the event log (once per outage), and
// when it comes back after such an outage. A short absence (a reader's driver restarting the service,
// the service starting on demand) is not worth an administrator's time. Used by the reader monitor's
// thread only: no lock.
#include <windows.h>

constexpr ULONGLONG kServiceOutageEventMs = 5 * 60 * 1000;

class CServiceOutage
{
public:
    explicit CServiceOutage(ULONGLONG ullEventAfterMs = kServiceOutageEventMs) : m_ullEventAfterMs(ullEventAfterMs) {}

    // The service did not answer pszCall (lResult) at ullNow: reports the outage once it is long.
    void OnUnavailable(const wchar_t* pszCall, LONG lResult, ULONGLONG ullNow);
    // The service answered at ullNow: reports its return when the outage was reported.
    void OnAvailable(ULONGLONG ullNow);

private:
    ULONGLONG m_ullEventAfterMs;
    bool m_bAway = false;
    bool m_bReported = false;
    ULONGLONG m_ullAwaySince = 0;
};
