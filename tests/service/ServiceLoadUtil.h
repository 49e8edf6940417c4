#pragma once
// Test equipment for load and hostile-client runs against tavRoUI.exe: the service's thread and memory
// figures, many silent connections, timed valid clients, and the Linux-native client (a Perl script run
// outside Wine). Loopback only.
#include "ConnectionFlood.h"
#include "ServiceTestUtil.h"

#include "SocketHandle.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

struct CProcessFigures
{
    DWORD cThreads = 0;
    SIZE_T cbPrivate = 0;  // private bytes (committed memory of the process's own)
};
bool ReadProcessFigures(DWORD dwPid, CProcessFigures* pFigures);
std::string DescribeFigures(const CProcessFigures& figures);
// Waits until the service is back near the figures it had before a run: at most a few threads more
// and a few MiB more private bytes. Prints what it saw.
bool WaitFiguresNear(DWORD dwPid, const CProcessFigures& start, DWORD timeoutMs);

// Connections that connect and send nothing, held until Close or destruction.
class CSilentConnections
{
public:
    ~CSilentConnections() { Close(); }
    // Opens count connections at once; returns how many got connected within the time. With bZeroSend
    // each makes one zero-length send once connected (under Wine its owner then shows in the table).
    size_t Open(DWORD dwPort, size_t count, DWORD timeoutMs, bool bZeroSend = false);
    // How many of them the service has closed already (end of stream or reset seen).
    size_t CountClosedByPeer();
    void Close() { m_sockets.clear(); }

private:
    std::vector<CSocket> m_sockets;
};

// One valid CACHE conversation; its duration in ms, or -1 when it did not end with "OK".
long long TimeValidClient(DWORD dwPort, DWORD timeoutMs = TestTimeouts::kActionMs);

// Runs tests/service/native-client.pl (copied next to the test programs) with the arguments after the
// mode's own output path, and returns its result line ("key=value ..."); empty when it did not finish.
std::string RunNativeClient(const std::string& arguments, DWORD timeoutMs);

// One run of native-client.pl outside Wine, started by Start and awaited by Wait.
class CNativeRun
{
public:
    ~CNativeRun();
    bool Start(const std::string& arguments);
    // Waits for the "ready" note of a mode that gives one (pairs); false at the time limit.
    bool WaitReady(DWORD timeoutMs);
    // Asks a mode that runs for a time (hold, cycle, pairs) to end now.
    void RequestStop();
    // The result line; empty when the run did not finish within the time.
    std::string Wait(DWORD timeoutMs);

private:
    std::string m_out;  // the result file's Unix path
    CChildProcess m_start;
};

// What the valid clients of one run saw.
struct CValidFigures
{
    int cStarted = 0;
    int cServed = 0;
    long long medianMs = -1;
    long long p99Ms = -1;    // over all started, an unserved one counting as its time limit
    long long slowestMs = -1;
    // The p99 of each phase of the served ones: the connect, the hello to the server hello (the peer
    // check), the command to the reply.
    long long connectP99Ms = -1;
    long long checkP99Ms = -1;
    long long replyP99Ms = -1;
    double ServedFraction() const { return cStarted == 0 ? 0 : static_cast<double>(cServed) / cStarted; }
};

// Starts a valid client (a CACHE conversation) every 200 ms for durationMs, each given timeLimitMs; waits
// for them all and prints their figures with the machine's load average.
CValidFigures ProbeValidClients(DWORD dwPort, DWORD durationMs, const char* pszWhile, DWORD timeLimitMs);
// The milliseconds of one read of the connection table with owners, as the service makes it; -1 on failure.
double TimeOwnerTableRead();
// Two reads of the connection table with owners, started together on two threads: when each ended, in ms
// from their start (-1 for a read that failed). Where the platform answers the reads one at a time, the
// later one takes about twice the read alone.
void TimeTwoOwnerTableReadsAtOnce(double* pFirstMs, double* pSecondMs);
// The machine's load average ("0.52 0.58 0.59"), from /proc/loadavg.
std::string LoadAverage();
// The value of one key in a result line, or -1.
long long ResultValue(const std::string& line, const std::string& key);

// Connects count valid clients one after the other and prints how long they took and the TIME_WAIT
// rows left behind; returns how many were not served.
int RunValidClientsInARow(DWORD dwPort, int count);

// A fresh service with its figures taken after a first conversation.
class CServiceLoadTest : public CServiceTest
{
protected:
    void SetUp() override;

    void PrintFigures(const char* pszWhen);

    CProcessFigures m_start;
};

// True when the environment asks for the long runs (TAVRO_SOAK set); the long tests skip otherwise.
bool SoakRequested();
