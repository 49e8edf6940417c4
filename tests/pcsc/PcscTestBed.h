#pragma once
// The private pcscd of scripts/pcsc-testbed.sh as the tests drive it: two virtual readers, cards
// put in and pulled out, the daemon stopped and started. The test program itself runs with the
// bridge as its winscard.dll, so every SCard call here goes through the bridge to that daemon.
#include <winsock2.h>
#include <windows.h>
#include <winscard.h>

#include <gtest/gtest.h>

#include "ScardStatusWait.h"
#include "ScardTestContext.h"

#include <string>
#include <vector>

namespace PcscTestBed
{
// Winsock for this process, started once.
void StartWinsock();
// Empty when the test bed runs; otherwise why it cannot run on this machine.
std::string UnavailableReason();
// One command line to the test bed; false unless it answered "OK".
bool Command(const std::string& line, std::string* pReply = nullptr);
// A card with this ATR goes into reader 0 or 1 (a mute one fails to power up); it stays there,
// also across a restart of pcscd, until it is removed.
bool Insert(int iReader, const std::vector<BYTE>& atr, bool bMute = false);
bool Remove(int iReader);
// Whether the test bed has a card in the reader (what pcscd sees follows within about 0.5 s).
bool HoldsCard(int iReader, bool* pbMute);
bool StopService();
bool StartService();
// The two readers' names as PC/SC lists them (not ASCII: "tavRo Lecteur \u00E9 00 0N").
const std::wstring& ReaderName(int iReader);
std::string AnsiReaderName(int iReader);
}  // namespace PcscTestBed

// The reader's state word as an unaware caller sees it now (SCARD_STATE_CHANGED removed); 0 when
// the status call failed.
DWORD CurrentState(SCARDCONTEXT hContext, const std::wstring& reader, std::vector<BYTE>* pAtr = nullptr);
// Waits until the reader's state has (or lacks) all the bits of dwMask; the state then, or 0.
DWORD WaitForState(SCARDCONTEXT hContext, const std::wstring& reader, DWORD dwMask, bool bSet, DWORD timeoutMs);

// What a reader holds at the start of a test.
enum class CSlot
{
    Any,  // whatever it holds
    Empty,
    Card,      // the test card (TestAtr)
    // The test card, presented afresh. pcscd keeps the protocol that a connection negotiated for as long
    // as the card stays powered, so a connection that asks for the other protocol gets
    // SCARD_E_PROTO_MISMATCH (Windows does the same): a test that asks for one protocol starts with this.
    FreshCard,
    MuteCard,  // the test card, failing to power up
};

// A test against the test bed: skipped where it cannot run; starts with pcscd running and the
// readers settled (PC/SC shows what the test bed holds, so no change is still on its way). A test
// says what the readers hold first; a reader that holds it already is left alone (a vpcd reader
// takes about half a second to see a card come or go).
class CPcscTest : public ::testing::Test
{
public:
    // What SetUp and TearDown do, for fixtures of other shapes (the WinSCard contract's stack).
    static void BeginTest();
    static void EndTest();
    // Returns once the bridge shows both readers so.
    static void SetReaders(CSlot reader0, CSlot reader1);

protected:
    void SetUp() override;
    void TearDown() override;

private:
    static void WaitUntilShown(const CSlot (&slots)[2]);
};

// The ATR of the registered test card (the agent's card type) and of an unregistered one.
std::vector<BYTE> TestAtr();
std::vector<BYTE> OtherAtr();

