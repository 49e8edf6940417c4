#pragma once
// A Windows client of the service's protocol (the peer check refuses clients outside Wine), the ports
// the service and the bare server publish, and the loopback TCP table that the peer check reads.
#include <winsock2.h>
#include <windows.h>

#include <string>

#include "LoopbackClient.h"
#include "ProductNames.h"

using ServiceRegistry::kServiceKey;
using ServiceRegistry::kSrvAccess;
extern const wchar_t kBenchKey[];       // HKCU\Software\tavRo bench
extern const wchar_t kBareAccess[];

enum class CloseKind
{
    // Linger 0: the connection ends with a reset and leaves no TIME_WAIT row behind, so the table
    // that the peer check reads keeps its size however many connections a figure makes.
    Abortive,
    // As canclient ends it: read to the end of the stream, then close.
    Graceful,
};

// One conversation with 127.0.0.1:port: hello, the command text after the command prefix, the
// reply up to the end of the stream, close. True when the reply carried the reply prefix; its text
// after the prefix goes to *pReplyText. Every step is bounded by dwTimeoutMs.
bool Exchange(DWORD dwPort, const std::string& commandText, CloseKind close, DWORD dwTimeoutMs,
              std::string* pReplyText = nullptr);

// A published port (a REG_DWORD in host byte order); false while there is none.
bool ReadPort(const wchar_t* pszKey, const wchar_t* pszValue, DWORD* pdwPort);
void DeletePortValue(const wchar_t* pszKey, const wchar_t* pszValue);
// Waits for the value to appear, woken by the registry; false at the deadline.
bool WaitForPort(const wchar_t* pszKey, const wchar_t* pszValue, DWORD dwTimeoutMs, DWORD* pdwPort);

// Rows of the IPv4 TCP table, and how many of them are in TIME_WAIT.
struct CTcpRows
{
    DWORD cRows = 0;
    DWORD cTimeWait = 0;
};
bool CountTcpRows(CTcpRows* pRows);
// Milliseconds that one GetExtendedTcpTable(TCP_TABLE_OWNER_PID_ALL) takes, as the peer check calls
// it (here with a buffer that is large enough at once); negative when it fails.
double TimeOwnerTableRead();
// Leaves cRows more TIME_WAIT rows on loopback: connections whose accepting end closes first.
bool AddTimeWaitRows(DWORD cRows);
