/*
 * Times each outage from its first failed call, reports it to the event log at most once, and
 * reports the return only after a reported outage.
 */
#include "ServiceOutage.h"

#include "AgentLog.h"
#include "EventLog.h"

#include <string>

namespace
{
std::wstring Minutes(ULONGLONG ullMs)
{
    return std::to_wstring(ullMs / 60000);
}
}  // namespace

void CServiceOutage::OnUnavailable(const wchar_t* pszCall, LONG lResult, ULONGLONG ullNow)
{
    if (!m_bAway)
    {
        m_bAway = true;
        m_ullAwaySince = ullNow;
    }
    // With the default 300000 ms, a failure 299999 ms into the outage stays silent, while one at
    // 300000 reports "5" minutes.
    if (m_bReported || ullNow - m_ullAwaySince < m_ullEventAfterMs)
        return;
    m_bReported = true;
    ReportProgramEvent(EVENT_SMART_CARD_SERVICE_UNAVAILABLE,
                       {Minutes(ullNow - m_ullAwaySince), pszCall, StatusForLog(lResult)});
}

void CServiceOutage::OnAvailable(ULONGLONG ullNow)
{
    if (m_bReported)
        ReportProgramEvent(EVENT_SMART_CARD_SERVICE_BACK, {Minutes(ullNow - m_ullAwaySince)});
    m_bAway = false;
    m_bReported = false;
}
