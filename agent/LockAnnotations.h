#pragma once
// Lock annotations for the reader: where a lock or a locked member is declared they say what guards
// what and in which order locks are taken. They compile to nothing; the prose beside them is the rule.

// The member is read and written only while the named lock is held.
#define GUARDED_BY(lock)
// This lock is taken only while the named locks are already held, or with none held; never the other
// way round.
#define ACQUIRED_AFTER(...)
// The function takes the named lock itself; callers must not hold it.
#define LOCKS_EXCLUDED(...)
// The caller must hold the named lock.
#define REQUIRES(...)
