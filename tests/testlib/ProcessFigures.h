#pragma once
// Handles, threads and private memory of another process, read from the tests or the bench. Under Wine
// GetProcessHandleCount answers 0 and PrivateUsage stays 0, so the handles are counted in the system's
// handle table and the memory is read as PagefileUsage, which Wine fills with the process's anonymous
// resident memory; on Windows the figures are the usual ones.
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <ostream>
#include <vector>

#include "Handles.h"

struct ProcessFigures
{
    DWORD cHandles = 0;
    DWORD cThreads = 0;
    SIZE_T cbPrivate = 0;
};

inline std::ostream& operator<<(std::ostream& out, const ProcessFigures& figures)
{
    return out << figures.cHandles << " handles, " << figures.cThreads << " threads, " << figures.cbPrivate / 1024
               << " KiB private";
}

namespace ProcessFiguresDetail
{
// The layout of SystemExtendedHandleInformation (64) as ntdll fills it.
struct HandleEntry
{
    PVOID pObject;
    ULONG_PTR ulProcessId;
    ULONG_PTR ulHandle;
    ULONG ulGrantedAccess;
    USHORT usCreatorBackTraceIndex;
    USHORT usObjectTypeIndex;
    ULONG ulAttributes;
    ULONG ulReserved;
};
struct HandleTable
{
    ULONG_PTR cHandles;
    ULONG_PTR ulReserved;
    HandleEntry entries[1];
};
using NtQuerySystemInformationFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);

inline DWORD CountHandlesInSystemTable(DWORD dwProcessId)
{
    const auto pfnQuery = reinterpret_cast<NtQuerySystemInformationFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (!pfnQuery)
        return 0;
    std::vector<BYTE> buffer(1 << 20);
    for (int i = 0; i < 6; ++i)
    {
        ULONG cbNeeded = 0;
        const LONG status = pfnQuery(64, buffer.data(), static_cast<ULONG>(buffer.size()), &cbNeeded);
        if (status == 0)
        {
            const auto* pTable = reinterpret_cast<const HandleTable*>(buffer.data());
            DWORD cHandles = 0;
            for (ULONG_PTR n = 0; n < pTable->cHandles; ++n)
                cHandles += pTable->entries[n].ulProcessId == dwProcessId ? 1 : 0;
            return cHandles;
        }
        buffer.resize(buffer.size() * 2);
    }
    return 0;
}
}  // namespace ProcessFiguresDetail

// Handles the process holds; where GetProcessHandleCount answers 0 (Wine), the system's handle table.
inline DWORD ProcessHandleCount(HANDLE hProcess)
{
    DWORD cHandles = 0;
    if (GetProcessHandleCount(hProcess, &cHandles) && cHandles != 0)
        return cHandles;
    return ProcessFiguresDetail::CountHandlesInSystemTable(GetProcessId(hProcess));
}

// Private committed bytes; where PrivateUsage is 0 (Wine), PagefileUsage. 0 when they cannot be read.
inline SIZE_T ProcessPrivateBytes(HANDLE hProcess)
{
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof(counters);
    if (!GetProcessMemoryInfo(hProcess, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof(counters)))
        return 0;
    return counters.PrivateUsage != 0 ? counters.PrivateUsage : counters.PagefileUsage;
}

inline ProcessFigures MeasureProcess(HANDLE hProcess)
{
    ProcessFigures figures;
    const DWORD dwProcessId = GetProcessId(hProcess);
    figures.cHandles = ProcessHandleCount(hProcess);

    CFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL bMore = Thread32First(snapshot.Get(), &entry); bMore; bMore = Thread32Next(snapshot.Get(), &entry))
        figures.cThreads += entry.th32OwnerProcessID == dwProcessId ? 1 : 0;

    figures.cbPrivate = ProcessPrivateBytes(hProcess);
    return figures;
}
