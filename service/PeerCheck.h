#pragma once
// Finding and judging the process at the other end of an accepted loopback connection. The machine's
// TCP owner table is read on a thread of its own (CPeerReader), beside the gate, one read at a time,
// each read serving every connection that waits for it: a read may take seconds where the table is
// large (Wine searches every Windows process's descriptors for each row), and the gate keeps accepting
// and reading meanwhile.
#include <winsock2.h>
#include <windows.h>

#include "Handles.h"
#include "PeerDecision.h"

#include <cstddef>
#include <memory>
#include <vector>

// One connection to look up, as its accepted socket sees its two ends, and what the lookup found.
struct CPeerLookup
{
    unsigned long ulConnection = 0;  // the gate's number for it
    sockaddr_in client = {};         // the peer's address: the client's own end
    sockaddr_in server = {};         // the accepted socket's own address
    // Filled by the lookup. When the table could not be read (dwTableError), nothing else is known.
    DWORD dwTableError = NO_ERROR;
    DWORD dwPid = 0;                 // the process that owns the client's end; 0 when no Windows process does
    CPeerIdentity peer;              // that process's user and session, when they could be read
    PeerVerdict verdict = PeerVerdict::PeerUnknown;
};

// The machine's TCP connection table, read for many connections at once. It keeps its buffer between
// reads, so that a read is one call unless the table has grown a lot. Used by one thread at a time.
class CTcpOwnerTable
{
public:
    // Fills dwPid of every lookup from one read; returns NO_ERROR or the read's error (then every dwPid is 0).
    DWORD Resolve(CPeerLookup* rgLookups, size_t cLookups);

private:
    std::vector<BYTE> m_buffer;
};

// Reads the owner table for the gate on a thread of its own. The gate hands over a batch when no read is
// in flight, goes on with its work, and is woken by a datagram on its wake socket when the batch is done.
// Submit, TakeResults and WakeGate are the gate thread's; Start and Stop its owner's.
class CPeerReader
{
public:
    CPeerReader() = default;
    ~CPeerReader() { Stop(0); }
    CPeerReader(const CPeerReader&) = delete;
    CPeerReader& operator=(const CPeerReader&) = delete;

    // Starts the thread and opens the socket it wakes the gate with: a UDP socket on 127.0.0.1, connected
    // to gateAddress; its own address goes to *pReaderAddress, so that the gate's socket can accept
    // datagrams from it alone. On false nothing runs.
    bool Start(const sockaddr_in& gateAddress, sockaddr_in* pReaderAddress);
    // Tells the thread to end and waits for it at most dwWaitMs. A thread that is still in a table read
    // then ends on its own after it; it owns everything it uses.
    void Stop(DWORD dwWaitMs);

    // Hands a batch to the thread; false (the batch left as it is) while a read is in flight or its results
    // have not been taken.
    bool Submit(std::vector<CPeerLookup>* pBatch);
    // The finished batch, its lookups filled, and how long its table read took; false while there is none.
    bool TakeResults(std::vector<CPeerLookup>* pResults, DWORD* pdwReadMs);
    // Wakes the gate as a finished read does (for its stop).
    void WakeGate();

private:
    struct CShared;
    static DWORD WINAPI ThreadProc(LPVOID pvShared);

    std::shared_ptr<CShared> m_pShared;  // also held by the thread, for as long as it runs
    CKernelHandle m_thread;
};

// The user SID and log-on session of a process; bKnown is false when they cannot be read.
CPeerIdentity ReadProcessIdentity(DWORD dwPid);
// The service's own identity, read on first use.
const CPeerIdentity& OwnIdentity();
