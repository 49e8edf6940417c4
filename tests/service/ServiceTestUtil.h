#pragma once
// Test equipment for the CAN prompt service: the program under test, a Windows client of its
// protocol (a Linux client would be refused), and the dialog as another process sees it.
#include <winsock2.h>
#include <windows.h>

#include "Handles.h"
#include "LoopbackClient.h"
#include "ProductNames.h"
#include "SocketHandle.h"
#include "TestLib.h"
#include "TestTimeouts.h"

#include <functional>
#include <future>
#include <string>

using ServiceRegistry::kDisablePaceUI;
using ServiceRegistry::kLanguagesKey;
using ServiceRegistry::kSelected;
using ServiceRegistry::kServiceKey;
using ServiceRegistry::kSrvAccess;
extern const char kReplyPrefix[];            // "tavROUI Server RESP: "

bool ReadSrvAccess(DWORD* pdwPort);

// What one client connection saw.
struct CConversation
{
    bool bConnected = false;
    std::string hello;   // bytes received after the client hello (the server hello, when all went well)
    std::string reply;   // bytes received after the command, up to end of stream
    bool bEnded = false; // the service ended the stream (recv returned 0) within the time
};

// Connects to 127.0.0.1:port, sends the hello bytes, waits for 25 bytes of server hello (or the end),
// then, if a hello came, sends the command bytes and reads until end of stream.
CConversation Converse(DWORD dwPort, const std::string& hello, const std::string& command,
                       DWORD timeoutMs = TestTimeouts::kActionMs);
// The usual conversation for a command text ("PACE#Reader 0#6#0").
CConversation Command(DWORD dwPort, const std::string& text, DWORD timeoutMs = TestTimeouts::kActionMs);
std::future<CConversation> CommandAsync(DWORD dwPort, const std::string& text, DWORD timeoutMs = TestTimeouts::kLongMs);
// True when the conversation ended with a reply; the reply text after the prefix goes to *pText.
bool ReplyText(const CConversation& c, std::string* pText);

// A client of the service's port driven step by step, for clients that misbehave or must stop half-way.
class CRawClient
{
public:
    explicit CRawClient(DWORD dwPort);
    bool Connected() const { return m_bConnected; }
    bool Send(const std::string& data);
    // Reads until cb bytes, the end of stream (sets *pbEnded) or the time.
    std::string Read(size_t cb, DWORD timeoutMs, bool* pbEnded);
    // Waits until the service has closed the connection: an end of stream, or, when the client keeps
    // sending (between runs before each probe and may send), a send or receive that fails. Returns the
    // time it took, or -1.
    long long WaitClosed(DWORD timeoutMs, const std::function<void()>& between = nullptr);
    SOCKET Get() const { return m_client.Get(); }

private:
    CLoopbackClient m_client;
    bool m_bConnected = false;
};

// One tavRoUI.exe under test; stopped (WM_CLOSE, then forced) when the object goes.
class CService
{
public:
    ~CService();
    // Starts the program and waits until it has published its port.
    bool Start();
    // Posts WM_CLOSE to the hidden window and waits for the exit.
    bool Stop(DWORD* pExitCode = nullptr, DWORD timeoutMs = TestTimeouts::kActionMs);
    DWORD Port() const { return m_dwPort; }
    DWORD Pid() const { return m_process.Pid(); }
    CChildProcess& Process() { return m_process; }
    HWND Window() const;

private:
    CChildProcess m_process;
    DWORD m_dwPort = 0;
};

// The service's CAN dialog ("Orvell Middleware") and its owned warning box, as seen from outside.
HWND WaitForCanDialog(DWORD dwPid, DWORD timeoutMs = TestTimeouts::kActionMs);
HWND FindCanDialog(DWORD dwPid);
HWND WaitForWarningBox(DWORD dwPid, HWND hDialog, DWORD timeoutMs = TestTimeouts::kActionMs);
std::wstring ControlText(HWND hDialog, int id);
void TypeText(HWND hDialog, int id, const std::wstring& text);  // WM_CHAR, one character at a time
void Click(HWND hDialog, int id);                                 // posted BM_CLICK

#include <gtest/gtest.h>

// Each test starts clean: the simulated world reset to one reader "Reader 0" with a card, the
// service's registry values removed, and a fresh service started.
class CServiceTest : public testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;
    static void InsertCard(const std::wstring& reader);

    CService m_service;
};

// A Linux program (outside Windows' process table) connects, sends the client hello and reads what
// comes back for a few seconds; returns false when it did not run. Its bytes go to *pReceived.
bool NativeClientHello(DWORD dwPort, std::string* pReceived);
