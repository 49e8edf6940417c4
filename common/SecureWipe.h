#pragma once
// Overwrites secrets with volatile byte stores, as SecureZeroMemory does, so the compiler cannot drop the wipe.
#include <cstddef>

inline void SecureWipe(void* pv, size_t cb)
{
    volatile unsigned char* p = static_cast<volatile unsigned char*>(pv);
    while (cb--)
        *p++ = 0;
}
