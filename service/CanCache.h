#pragma once
// The CAN cache: one CAN per reader, kept in memory only while the card stays in its reader.
#include <windows.h>

#include <cstddef>
#include <string>

struct CanCacheEntry
{
    std::string readerName;  // exactly as received on the wire
    char can[7] = {};        // at most 6 characters and a NUL; may be empty

    CanCacheEntry() = default;
    CanCacheEntry(const CanCacheEntry& other);
    CanCacheEntry& operator=(const CanCacheEntry& other);
    ~CanCacheEntry();  // wipes can, whichever way the entry's storage is given up
};

// Stores the CAN (cut to 6 characters) for the reader. A reader new to the cache gets a watcher
// thread that drops the entry when the card is gone or replaced; if that thread cannot be started the
// entry is not kept, since nothing would ever forget it. True when the entry is kept.
bool StoreCan(const char* pszReader, const char* pszCan);
// A declined prompt: caches the empty CAN for the reader, so that further requests are answered at
// once, unless the reader has an entry already (whose CAN is then kept).
void StoreDeclinedPrompt(const char* pszReader);
// True when the reader is cached: its CAN goes to pszBuffer, cut to cchBuffer - 1 characters.
bool FindCan(const char* pszReader, char* pszBuffer, size_t cchBuffer);
// Thread routine of a reader's watcher; its parameter is a heap copy (new[]) of the reader name, which
// the thread owns. Declared here so that tests can tell its starts from others.
DWORD WINAPI CardRemovalWatchProc(LPVOID pvReaderName);

// Number of entries.
size_t CanCacheSizeForTesting();
