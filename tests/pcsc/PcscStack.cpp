// The WinSCard contract's stack: pcscd with two vpcd readers, reached through the bridge.
#include "PcscTestBed.h"
#include "WinSCardStack.h"

#include "TestTimeouts.h"

namespace WinSCardStack
{
namespace
{
// Any value not listed, Slot::Any included, becomes CSlot::Any, so SetReaders leaves that reader
// as it is.
CSlot ToSlot(Slot slot)
{
    switch (slot)
    {
    case Slot::Empty:
        return CSlot::Empty;
    case Slot::Card:
        return CSlot::Card;
    case Slot::FreshCard:
        return CSlot::FreshCard;
    case Slot::MuteCard:
        return CSlot::MuteCard;
    default:
        return CSlot::Any;
    }
}

// Opens a context of its own and fails the test unless the reader's state word gains dwBit within
// kActionMs.
void WaitShown(int iReader, DWORD dwBit)
{
    CContext context;
    ASSERT_NE(WaitForState(context.Get(), PcscTestBed::ReaderName(iReader), dwBit, true, TestTimeouts::kActionMs), 0u);
}
}  // namespace

void SetUp()
{
    CPcscTest::BeginTest();
}

void TearDown()
{
    CPcscTest::EndTest();
}

void SetReaders(Slot reader0, Slot reader1)
{
    CPcscTest::SetReaders(ToSlot(reader0), ToSlot(reader1));
}

const std::wstring& ReaderName(int iReader)
{
    return PcscTestBed::ReaderName(iReader);
}

std::string AnsiReaderName(int iReader)
{
    return PcscTestBed::AnsiReaderName(iReader);
}

const std::vector<BYTE>& TestAtr()
{
    // Kept in a static so the returned reference stays valid after the call.
    static const std::vector<BYTE> atr = ::TestAtr();
    return atr;
}

void Insert(int iReader)
{
    ASSERT_TRUE(PcscTestBed::Insert(iReader, TestAtr()));
}

void Remove(int iReader)
{
    ASSERT_TRUE(PcscTestBed::Remove(iReader));
}

// Returns only once PC/SC shows the card present. Insert alone returns as soon as the test bed has
// answered.
void InsertAndWait(int iReader)
{
    ASSERT_NO_FATAL_FAILURE(Insert(iReader));
    WaitShown(iReader, SCARD_STATE_PRESENT);
}

// The same as InsertAndWait, waiting here for SCARD_STATE_EMPTY.
void RemoveAndWait(int iReader)
{
    ASSERT_NO_FATAL_FAILURE(Remove(iReader));
    WaitShown(iReader, SCARD_STATE_EMPTY);
}

// The test bed's card presenter is a process of its own already.
void InsertFromAnotherProcess(int iReader)
{
    Insert(iReader);
}

void StopService()
{
    ASSERT_TRUE(PcscTestBed::StopService());
}

void StartService()
{
    ASSERT_TRUE(PcscTestBed::StartService());
}

// False, because vpcd's readers are fixed; PlugReader and UnplugReader fail the test if they are
// called.
bool CanPlugReaders()
{
    return false;
}

void PlugReader(int)
{
    FAIL() << "vpcd's readers cannot be plugged in";
}

void UnplugReader(int)
{
    FAIL() << "vpcd's readers cannot be unplugged";
}
}  // namespace WinSCardStack
