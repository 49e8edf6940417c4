#pragma once
// A broken rule in a fuzz target: say which and abort, so libFuzzer keeps the input as a finding.
#include <cstdio>
#include <cstdlib>

#define FUZZ_FAIL(what)                                                          \
    do                                                                           \
    {                                                                            \
        fprintf(stderr, "broken rule at %s:%d: %s\n", __FILE__, __LINE__, what); \
        abort();                                                                 \
    } while (0)

#define FUZZ_CHECK(condition)         \
    do                                \
    {                                 \
        if (!(condition))             \
            FUZZ_FAIL(#condition);    \
    } while (0)
