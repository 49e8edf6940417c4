#pragma once
// The programs' locks, as types that clang's thread-safety analysis knows (ThreadAnnotations.h), and
// the guards that hold them for a scope. Where a lock is declared, its comment says what it guards,
// which locks may be held when it is taken, and whether it is ever held across something slow.
#include <windows.h>

#include "ThreadAnnotations.h"

// A critical section. Windows lets a thread enter it again; the analysis does not, so no code relies
// on that.
class CAPABILITY("mutex") CCriticalSection
{
public:
    enum Lifetime
    {
        kDeletedWithObject,
        // For a lock that threads may still reach while the process exits: the destructor leaves it.
        kNeverDeleted,
    };

    explicit CCriticalSection(Lifetime lifetime = kDeletedWithObject) : m_lifetime(lifetime)
    {
        InitializeCriticalSection(&m_cs);
    }
    ~CCriticalSection()
    {
        if (m_lifetime == kDeletedWithObject)
            DeleteCriticalSection(&m_cs);
    }
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

    void Enter() ACQUIRE() { EnterCriticalSection(&m_cs); }
    void Leave() RELEASE() { LeaveCriticalSection(&m_cs); }

private:
    CRITICAL_SECTION m_cs;
    const Lifetime m_lifetime;
};

// An SRW lock, taken exclusively. It needs no deletion, so a process-wide one can be a static.
class CAPABILITY("mutex") CSrwLock
{
public:
    CSrwLock() = default;
    CSrwLock(const CSrwLock&) = delete;
    CSrwLock& operator=(const CSrwLock&) = delete;

    void Enter() ACQUIRE() { AcquireSRWLockExclusive(&m_lock); }
    void Leave() RELEASE() { ReleaseSRWLockExclusive(&m_lock); }
    // Leaves the lock while it waits on the condition variable (or until dwTimeoutMs), and holds it
    // again on return. False when the time ran out.
    bool SleepOn(CONDITION_VARIABLE& condition, DWORD dwTimeoutMs) REQUIRES(this)
    {
        return SleepConditionVariableSRW(&condition, &m_lock, dwTimeoutMs, 0) != FALSE;
    }

private:
    SRWLOCK m_lock = SRWLOCK_INIT;
};

// Holds a critical section for the lifetime of a scope, so every return path leaves it.
class SCOPED_CAPABILITY CLockGuard
{
public:
    explicit CLockGuard(CCriticalSection& cs) ACQUIRE(cs) : m_cs(cs) { m_cs.Enter(); }
    ~CLockGuard() RELEASE() { m_cs.Leave(); }
    CLockGuard(const CLockGuard&) = delete;
    CLockGuard& operator=(const CLockGuard&) = delete;

private:
    CCriticalSection& m_cs;
};

// Holds an SRW lock exclusively for the lifetime of a scope.
class SCOPED_CAPABILITY CSrwExclusiveGuard
{
public:
    explicit CSrwExclusiveGuard(CSrwLock& lock) ACQUIRE(lock) : m_lock(lock) { m_lock.Enter(); }
    ~CSrwExclusiveGuard() RELEASE() { m_lock.Leave(); }
    CSrwExclusiveGuard(const CSrwExclusiveGuard&) = delete;
    CSrwExclusiveGuard& operator=(const CSrwExclusiveGuard&) = delete;

private:
    CSrwLock& m_lock;
};
