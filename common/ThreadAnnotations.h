#pragma once
// Lock annotations that clang's thread-safety analysis checks (-Wthread-safety, and -Wthread-safety-beta
// for the order that ACQUIRED_AFTER states); the test run compiles the programs with both as errors.
// Other compilers see nothing. Where a lock or a locked member is declared they say what guards what,
// which locks a function takes or needs, and in which order locks are taken.
#if defined(__clang__)
#define TAVRO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TAVRO_THREAD_ANNOTATION(x)
#endif

// A class whose objects are locks.
#define CAPABILITY(name) TAVRO_THREAD_ANNOTATION(capability(name))
// A class that holds a lock from its construction to its destruction.
#define SCOPED_CAPABILITY TAVRO_THREAD_ANNOTATION(scoped_lockable)
// The member is read and written only while the named lock is held.
#define GUARDED_BY(lock) TAVRO_THREAD_ANNOTATION(guarded_by(lock))
// What the member points to is read and written only while the named lock is held.
#define PT_GUARDED_BY(lock) TAVRO_THREAD_ANNOTATION(pt_guarded_by(lock))
// This lock is taken only while the named locks are already held, or with none of them held; never the
// other way round.
#define ACQUIRED_AFTER(...) TAVRO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) TAVRO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
// The caller must hold the named locks.
#define REQUIRES(...) TAVRO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function takes the named locks itself: callers must not hold them.
#define EXCLUDES(...) TAVRO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes (or gives back) the named locks, or the object itself when none is named.
#define ACQUIRE(...) TAVRO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TAVRO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function is not checked: for code whose locking the analysis cannot follow; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS TAVRO_THREAD_ANNOTATION(no_thread_safety_analysis)
