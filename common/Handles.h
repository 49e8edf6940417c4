#pragma once
// One tiny owner per kind of Windows handle: the holder closes what it was given, on every path.
#include <windows.h>

template <typename T, typename Traits>
class CUniqueHandle
{
public:
    CUniqueHandle() = default;
    explicit CUniqueHandle(T h) : m_h(h) {}
    ~CUniqueHandle() { Reset(); }
    CUniqueHandle(const CUniqueHandle&) = delete;
    CUniqueHandle& operator=(const CUniqueHandle&) = delete;
    CUniqueHandle(CUniqueHandle&& other) noexcept : m_h(other.Detach()) {}
    CUniqueHandle& operator=(CUniqueHandle&& other) noexcept
    {
        if (this != &other)
            Reset(other.Detach());
        return *this;
    }

    T Get() const { return m_h; }
    bool IsValid() const { return m_h != Traits::Invalid(); }
    explicit operator bool() const { return IsValid(); }
    T* Put() { Reset(); return &m_h; }
    // Gives up ownership: the caller now closes the handle.
    [[nodiscard]] T Detach() { T h = m_h; m_h = Traits::Invalid(); return h; }
    void Reset(T h = Traits::Invalid())
    {
        if (m_h != Traits::Invalid())
            Traits::Close(m_h);
        m_h = h;
    }

private:
    T m_h = Traits::Invalid();
};

struct CHandleTraits
{
    static HANDLE Invalid() { return nullptr; }
    static void Close(HANDLE h) { CloseHandle(h); }
};
using CKernelHandle = CUniqueHandle<HANDLE, CHandleTraits>;

// CreateFile reports failure as INVALID_HANDLE_VALUE rather than null.
struct CFileHandleTraits
{
    static HANDLE Invalid() { return INVALID_HANDLE_VALUE; }
    static void Close(HANDLE h) { CloseHandle(h); }
};
using CFileHandle = CUniqueHandle<HANDLE, CFileHandleTraits>;

struct CRegKeyTraits
{
    static HKEY Invalid() { return nullptr; }
    static void Close(HKEY h) { RegCloseKey(h); }
};
using CRegKeyHandle = CUniqueHandle<HKEY, CRegKeyTraits>;
