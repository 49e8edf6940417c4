/*
 * Counts the bytes live in the program by replacing the global operator new and delete forms:
 * every block carries its requested size in a header in front, allocating adds that size to one
 * atomic total and freeing subtracts it, and LiveAllocatedBytes reads the total.
 */
#include "AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace
{
std::atomic<size_t> g_cbLive{0};

// Each block carries its size in front, aligned for any fundamental type.
constexpr size_t kHeader = alignof(std::max_align_t);

void* Allocate(size_t cb)
{
    // Where kHeader is 16, a request of 24 bytes mallocs 40 and returns the address 16 bytes in,
    // keeping max_align_t alignment for the caller.
    void* pBlock = std::malloc(cb + kHeader);
    if (!pBlock)
        return nullptr;
    *static_cast<size_t*>(pBlock) = cb;
    g_cbLive += cb;
    return static_cast<char*>(pBlock) + kHeader;
}

void Free(void* p)
{
    if (!p)
        return;
    void* pBlock = static_cast<char*>(p) - kHeader;
    g_cbLive -= *static_cast<size_t*>(pBlock);
    std::free(pBlock);
}
}

size_t LiveAllocatedBytes()
{
    return g_cbLive.load();
}

void* operator new(size_t cb)
{
    if (void* p = Allocate(cb))
        return p;
    throw std::bad_alloc();
}
void* operator new[](size_t cb)
{
    return operator new(cb);
}
void* operator new(size_t cb, const std::nothrow_t&) noexcept
{
    return Allocate(cb);
}
void* operator new[](size_t cb, const std::nothrow_t&) noexcept
{
    return Allocate(cb);
}
void operator delete(void* p) noexcept
{
    Free(p);
}
void operator delete[](void* p) noexcept
{
    Free(p);
}
// The sized forms ignore the passed size, since the header already holds it.
void operator delete(void* p, size_t) noexcept
{
    Free(p);
}
void operator delete[](void* p, size_t) noexcept
{
    Free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    Free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    Free(p);
}
