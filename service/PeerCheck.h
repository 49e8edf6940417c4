#pragma once
// Finding the process at the other end of an accepted loopback connection, for IsPeerAllowed.
#include <winsock2.h>
#include <windows.h>

#include "PeerDecision.h"

#include <cstddef>
#include <vector>

// One connection to resolve, as its accepted socket sees its two ends.
struct CPeerQuery
{
    sockaddr_in client = {};  // the peer's address: the client's own end
    sockaddr_in server = {};  // the accepted socket's own address
    DWORD dwPid = 0;          // out: the process that owns the client's end; 0 when none was found
};

// The machine's TCP connection table, read for many connections at once. It keeps its buffer between
// reads, so that a read is one call unless the table has grown a lot. Used by one thread at a time.
class CTcpOwnerTable
{
public:
    // Fills dwPid of every query from one read; false when the table could not be read.
    bool Resolve(CPeerQuery* rgQueries, size_t cQueries);

private:
    std::vector<BYTE> m_buffer;
};

// The user SID and log-on session of a process; bKnown is false when they cannot be read.
CPeerIdentity ReadProcessIdentity(DWORD dwPid);
// The service's own identity, read on first use.
const CPeerIdentity& OwnIdentity();
