#pragma once
// Live bytes allocated through C++ operator new in this test program (AllocationCounter.cpp replaces
// the global operators). CRYPT32 and the other Windows DLLs allocate from their own heaps, so a count
// that comes back to where it was shows that the agent's own code kept nothing.
#include <cstddef>

size_t LiveAllocatedBytes();
