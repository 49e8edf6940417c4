#pragma once
// The stack that the WinSCard contract (WinSCardContract.cpp) runs against: the simulated world
// (tests/sim/SimStack.cpp) or pcscd with two vpcd readers through the bridge (tests/pcsc/PcscStack.cpp).
// Each test program links the contract with one stack. The contract states once what both must do;
// what only one of them can stage is asked of the stack (CanPlugReaders) and said in the case.
#include <windows.h>
#include <winscard.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace WinSCardStack
{
// What a reader holds at the start of a case.
enum class Slot
{
    Any,        // whatever it holds
    Empty,
    Card,       // the test card
    FreshCard,  // the test card, presented afresh (a connection may then pick either protocol)
    MuteCard,   // the test card, failing to answer
};

// Before each case: the service running, the two readers plugged in (skipped where the stack
// cannot run on this machine). After each case: the service running again.
void SetUp();
void TearDown();
// Returns once PC/SC shows both readers so.
void SetReaders(Slot reader0, Slot reader1);

const std::wstring& ReaderName(int iReader);
std::string AnsiReaderName(int iReader);
const std::vector<BYTE>& TestAtr();

// The test card goes in or out of a reader; the AndWait forms return once PC/SC shows it, the
// others at once (a wait under way sees it happen).
void Insert(int iReader);
void Remove(int iReader);
void InsertAndWait(int iReader);
void RemoveAndWait(int iReader);
// The same insertion made by another process.
void InsertFromAnotherProcess(int iReader);

// The smart-card service stopped and started as a whole (readers stay plugged in).
void StopService();
void StartService();

// Only the simulated world plugs readers in and out; vpcd's readers are always there.
bool CanPlugReaders();
void PlugReader(int iReader);
void UnplugReader(int iReader);
}  // namespace WinSCardStack

class CStackTest : public ::testing::Test
{
protected:
    void SetUp() override { WinSCardStack::SetUp(); }
    void TearDown() override { WinSCardStack::TearDown(); }
};
