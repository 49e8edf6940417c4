#pragma once
// The CAN cache: one CAN per reader, kept in memory only while the card stays in its reader; and the
// reader that a prompt is asking about, so that a PACE for it waits for that prompt instead of being
// answered from the cache meanwhile.
//
// Both are guarded by the cache lock, which lives in CanCache.cpp and is taken only by the functions
// below. It is a leaf (the service's lock order is in Globals.h) and is held across nothing slow: no log
// line, file, dialog or PC/SC wait. The one system call made under it starts a new entry's watcher
// thread, so that no request ever sees an entry that nothing watches. Threads: connection threads store
// and look up; each entry's watcher (detached, started by StoreCan) removes its entry.
#include <windows.h>

#include <cstddef>
#include <string>

#include "Protocol.h"

struct CanCacheEntry
{
    std::string readerName;                          // exactly as received on the wire
    char can[Protocol::kMaxCachedCanLength + 1] = {};  // and a NUL; may be empty

    CanCacheEntry() = default;
    CanCacheEntry(const CanCacheEntry& other);
    CanCacheEntry& operator=(const CanCacheEntry& other);
    ~CanCacheEntry();  // wipes can, whichever way the entry's storage is given up
};

// Stores the CAN (cut to kMaxCachedCanLength characters) for the reader. A reader new to the cache gets
// a watcher thread that drops the entry when the card is gone or replaced; if that thread cannot be
// started the entry is not kept, since nothing would ever forget it. True when the entry is kept.
bool StoreCan(const char* pszReader, const char* pszCan);
// A declined prompt: caches the empty CAN for the reader, so that further requests are answered at
// once, unless the reader has an entry already (whose CAN is then kept).
void StoreDeclinedPrompt(const char* pszReader);
// True when the reader is cached: its CAN goes to pszBuffer, cut to cchBuffer - 1 characters.
bool FindCan(const char* pszReader, char* pszBuffer, size_t cchBuffer);
// The same, but false for the reader being prompted (CPromptedReader): its request waits for the
// prompt's turn instead, and then finds what that prompt left.
bool FindCanUnlessPrompted(const char* pszReader, char* pszBuffer, size_t cchBuffer);

// Marks pszReader (which must outlive the object) as the reader being prompted, from construction to
// destruction. One at a time: the prompt's turn (PaceRequest.h) holds it.
class CPromptedReader
{
public:
    explicit CPromptedReader(const char* pszReader);
    ~CPromptedReader();
    CPromptedReader(const CPromptedReader&) = delete;
    CPromptedReader& operator=(const CPromptedReader&) = delete;
};

// Number of entries.
size_t CanCacheSizeForTesting();
// True for the thread routine of an entry's watcher, so that a test's thread starter can tell its
// starts from others.
bool IsCardRemovalWatchForTesting(LPTHREAD_START_ROUTINE pfnStart);
