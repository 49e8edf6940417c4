#pragma once
// Test equipment for load and hostile-client runs against tavRoUI.exe: the service's thread and memory
// figures, many silent connections, timed valid clients, and the Linux-native client (a Perl script run
// outside Wine). Loopback only.
#include "ServiceTestUtil.h"

#include "SocketHandle.h"

#include <string>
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
    // Opens count connections at once; returns how many got connected within the time.
    size_t Open(DWORD dwPort, size_t count, DWORD timeoutMs);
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
