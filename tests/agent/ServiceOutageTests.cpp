// The event log's view of the smart-card service: one event when it has been away for long, one when it
// is back after that; a short absence is not worth an entry.
#include <windows.h>
#include <winscard.h>

#include <gtest/gtest.h>

#include "EventLog.h"
#include "ServiceOutage.h"
#include "TextConv.h"

#include <string>
#include <vector>

namespace
{
// One event the observer caught: its id and its insertion strings in order.
struct CRecordedEvent
{
    DWORD dwEventId;
    std::vector<std::wstring> inserts;
};

class ServiceOutageEvents : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The observer writes through the context pointer into m_events; TearDown clears it, so a
        // later event does not reach a destroyed fixture.
        SetEventObserverForTesting(
            [](DWORD dwEventId, const std::vector<std::wstring>& inserts, void* pvContext) {
                static_cast<std::vector<CRecordedEvent>*>(pvContext)->push_back({dwEventId, inserts});
            },
            &m_events);
    }
    void TearDown() override { SetEventObserverForTesting(nullptr, nullptr); }

    std::vector<CRecordedEvent> m_events;
};

constexpr ULONGLONG kMinute = 60 * 1000;
// SCARD_E_NO_SERVICE as the LONG that the SCard calls return.
constexpr LONG kNoService = static_cast<LONG>(SCARD_E_NO_SERVICE);
}  // namespace

TEST_F(ServiceOutageEvents, ALongOutageIsToldOnceAndItsEndToo)
{
    CServiceOutage outage;  // the product's threshold
    const ULONGLONG t0 = 1000;
    // The first unavailable report at t0 starts the clock; one millisecond short of the threshold
    // nothing is logged.
    outage.OnUnavailable(L"SCardEstablishContext", kNoService, t0);
    outage.OnUnavailable(L"SCardEstablishContext", kNoService, t0 + kServiceOutageEventMs - 1);
    EXPECT_TRUE(m_events.empty());
    // Reports from the threshold up to three times it give exactly one warning.
    for (ULONGLONG t = t0 + kServiceOutageEventMs; t < t0 + 3 * kServiceOutageEventMs; t += kMinute)
        outage.OnUnavailable(L"SCardEstablishContext", kNoService, t);
    ASSERT_EQ(1u, m_events.size());
    EXPECT_EQ(DWORD(EVENT_SMART_CARD_SERVICE_UNAVAILABLE), m_events[0].dwEventId);
    EXPECT_EQ(WORD(EVENTLOG_WARNING_TYPE), EventTypeOf(m_events[0].dwEventId));
    ASSERT_EQ(3u, m_events[0].inserts.size());
    // The inserts are the threshold in minutes, the failing call's name, and text that starts with
    // the error code in hex.
    EXPECT_EQ(std::to_wstring(kServiceOutageEventMs / kMinute), m_events[0].inserts[0]);
    EXPECT_EQ(L"SCardEstablishContext", m_events[0].inserts[1]);
    EXPECT_EQ(0u, m_events[0].inserts[2].find(L"0x8010001D")) << WideToUtf8(m_events[0].inserts[2]);

    // The back event gives minutes since the outage began: (t0 + 12 min − t0) / 1 min = 12; the
    // second OnAvailable adds nothing.
    outage.OnAvailable(t0 + 12 * kMinute);
    outage.OnAvailable(t0 + 13 * kMinute);
    ASSERT_EQ(2u, m_events.size());
    EXPECT_EQ(DWORD(EVENT_SMART_CARD_SERVICE_BACK), m_events[1].dwEventId);
    EXPECT_EQ(WORD(EVENTLOG_INFORMATION_TYPE), EventTypeOf(m_events[1].dwEventId));
    EXPECT_EQ(std::vector<std::wstring>{L"12"}, m_events[1].inserts);

    // A new outage counts from its own start.
    outage.OnUnavailable(L"the reader list", kNoService, t0 + 20 * kMinute);
    outage.OnUnavailable(L"the reader list", kNoService, t0 + 20 * kMinute + kServiceOutageEventMs - 1);
    EXPECT_EQ(2u, m_events.size());
    // Exactly the threshold after the new outage's start is enough, so the limit is reached at
    // equality.
    outage.OnUnavailable(L"the reader list", kNoService, t0 + 20 * kMinute + kServiceOutageEventMs);
    EXPECT_EQ(3u, m_events.size());
}

TEST_F(ServiceOutageEvents, ShortOutagesAreNotTold)
{
    CServiceOutage outage;
    // Twenty outages, each lasting half the threshold minus 1 ms and ended by OnAvailable; the
    // time is not summed across outages, so none reaches the threshold.
    for (ULONGLONG t = 0; t < 10 * kServiceOutageEventMs; t += kServiceOutageEventMs / 2)
    {
        outage.OnUnavailable(L"SCardEstablishContext", kNoService, t);
        outage.OnUnavailable(L"SCardEstablishContext", kNoService, t + kServiceOutageEventMs / 2 - 1);
        outage.OnAvailable(t + kServiceOutageEventMs / 2 - 1);
    }
    EXPECT_TRUE(m_events.empty());
}
