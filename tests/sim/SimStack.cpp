// The WinSCard contract's stack: the simulated world. Its service is kept running without readers
// here (as before Windows 8), so that a case can unplug both readers and still list; the service that
// follows the readers has tests of its own (WinSCardTests.cpp).
#include "WinSCardStack.h"

#include "SimTestSupport.h"
#include "TextConv.h"

namespace WinSCardStack
{
namespace
{
const std::wstring kNames[2] = {L"Sim Lecteur \u00E9 0", L"Sim Lecteur \u00E9 1"};

void Put(int iReader, bool bMute)
{
    ASSERT_EQ(SimInsertCard(kNames[iReader], TestAtr(), bMute, {}), ERROR_SUCCESS) << WideToUtf8(SimLastError());
}
}  // namespace

void SetUp()
{
    ASSERT_EQ(SimReset(), ERROR_SUCCESS) << WideToUtf8(SimLastError());
    ASSERT_EQ(SimKeepServiceWithoutReaders(true), ERROR_SUCCESS);
    for (const std::wstring& name : kNames)
        ASSERT_EQ(SimAddReader(name), ERROR_SUCCESS) << WideToUtf8(SimLastError());
}

void TearDown()
{
    SimReset();
}

void SetReaders(Slot reader0, Slot reader1)
{
    const Slot slots[2] = {reader0, reader1};
    for (int i = 0; i < 2; i++)
    {
        if (slots[i] == Slot::Empty)
        {
            SimRemoveCard(kNames[i]);  // refused when it is empty already
        }
        else if (slots[i] == Slot::MuteCard)
        {
            ASSERT_NO_FATAL_FAILURE(Put(i, true));
        }
        else if (slots[i] != Slot::Any)
        {
            ASSERT_NO_FATAL_FAILURE(Put(i, false));
        }
    }
}

const std::wstring& ReaderName(int iReader)
{
    return kNames[iReader];
}

std::string AnsiReaderName(int iReader)
{
    return WideToAnsi(kNames[iReader]);
}

const std::vector<BYTE>& TestAtr()
{
    static const std::vector<BYTE> atr = ::TestAtr();
    return atr;
}

// A change of the world is seen by the next call at once.
void Insert(int iReader)
{
    Put(iReader, false);
}

void Remove(int iReader)
{
    ASSERT_EQ(SimRemoveCard(kNames[iReader]), ERROR_SUCCESS);
}

void InsertAndWait(int iReader)
{
    Insert(iReader);
}

void RemoveAndWait(int iReader)
{
    Remove(iReader);
}

void InsertFromAnotherProcess(int iReader)
{
    const std::wstring args = L"card insert \"" + kNames[iReader] + L"\" 3B8F800180318065";
    const CRunResult result = RunSimctl(args);
    ASSERT_EQ(result.dwExitCode, 0u) << result.err;
}

void StopService()
{
    ASSERT_EQ(SimSetService(false), ERROR_SUCCESS);
}

void StartService()
{
    ASSERT_EQ(SimSetService(true), ERROR_SUCCESS);
}

bool CanPlugReaders()
{
    return true;
}

void PlugReader(int iReader)
{
    ASSERT_EQ(SimAddReader(kNames[iReader]), ERROR_SUCCESS);
}

void UnplugReader(int iReader)
{
    ASSERT_EQ(SimRemoveReader(kNames[iReader]), ERROR_SUCCESS);
}
}  // namespace WinSCardStack
