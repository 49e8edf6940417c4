// The long variant of the agent's load test: 1,000 insert/pull cycles on two readers. Labelled "long"
// and run only when TAVRO_SOAK is set (make soak); make test skips it.
#include <cstdlib>

#include "AgentLoadFixture.h"

namespace
{
using AgentSoak = CAgentLoadTest;
}

TEST_F(AgentSoak, ThousandInsertPullCyclesOnTwoReaders)
{
    if (std::getenv("TAVRO_SOAK") == nullptr)
        GTEST_SKIP() << "long test: make soak runs it";
    RunInsertPullCycles(2000, 20, GetTickCount());
    ASSERT_TRUE(AgentRuns());
    ExpectNoGrowth("soak");
}
