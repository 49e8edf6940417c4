// The long variant of the agent's load test: 1,000 insert/pull cycles on two readers. Labelled "long"
// and run only when TAVRO_LONG_TESTS=1 (see the soak entry of the Makefile).
#include <cstdlib>

#include "AgentLoadFixture.h"

namespace
{
using AgentSoak = CAgentLoadTest;
}

TEST_F(AgentSoak, ThousandInsertPullCyclesOnTwoReaders)
{
    const char* pszLong = std::getenv("TAVRO_LONG_TESTS");
    if (pszLong == nullptr || std::string(pszLong) != "1")
        GTEST_SKIP() << "long test: set TAVRO_LONG_TESTS=1";
    RunInsertPullCycles(2000, 20, GetTickCount());
    ASSERT_TRUE(AgentRuns());
    ExpectNoGrowth("soak");
}
