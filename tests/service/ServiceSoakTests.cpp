// Long runs against the built service (label "long"; they run only when TAVRO_SOAK is set).
#include "ServiceLoadUtil.h"

using CServiceSoak = CServiceLoadTest;

TEST_F(CServiceSoak, TenThousandValidClientsInARowAreAllServed)
{
    if (!SoakRequested())
        GTEST_SKIP() << "long run: set TAVRO_SOAK=1";
    EXPECT_EQ(0, RunValidClientsInARow(m_service.Port(), 10000));
    EXPECT_TRUE(WaitFiguresNear(m_service.Pid(), m_start, TestTimeouts::kActionMs));
}
