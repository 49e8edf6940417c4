#pragma once
// The programs that the benchmark starts, and what it reads of them from outside: CPU time,
// handle count, private bytes, their hidden windows.
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "ProductNames.h"
#include "TestLib.h"

// Where the benchmark's programs are: every one of them (the products, the baselines, the stand-in
// DLLs) is copied next to the driver at build time, so only this function knows the layout.
std::wstring BenchProgramPath(const wchar_t* pszProgram);

// Program names as they sit beside the driver.
extern const wchar_t kAgentProgram[];
extern const wchar_t kServiceProgram[];
extern const wchar_t kAgentBaselineProgram[];
extern const wchar_t kBareServerProgram[];
extern const wchar_t kTrivialProgram[];

// A program of the bench: the test library's child process, which ends the program if it still runs
// when this goes, plus what the figures read of it.
class CBenchProcess
{
public:
    CBenchProcess() = default;
    CBenchProcess(const CBenchProcess&) = delete;
    CBenchProcess& operator=(const CBenchProcess&) = delete;

    bool Start(const wchar_t* pszProgram, const std::wstring& arguments = std::wstring());
    bool IsRunning() const;
    bool WaitExit(DWORD dwTimeoutMs);
    void Terminate();

    // User plus kernel time so far, in milliseconds (Wine counts in 10 ms ticks).
    double CpuMs() const;
    // The CPU time so far as precisely as the platform tells it: under Wine, Linux's scheduler
    // statistics of each of the process's threads (nanoseconds), read through Wine's Z: drive;
    // elsewhere, or when those cannot be read, CpuMs alone.
    struct CCpuReading
    {
        double ticksMs = 0;  // CpuMs
        double threadsMs = -1;  // the live threads' time together; negative when unknown
        std::vector<std::pair<unsigned long, double>> threads;  // Linux thread id, its time in ms
    };
    CCpuReading ReadCpu() const;
    // The CPU time between two readings; *pbPrecise false when it had to come from the ticks (a
    // thread ended in between and took its time with it, or the threads could not be read).
    static double CpuMsBetween(const CCpuReading& before, const CCpuReading& after, bool* pbPrecise);
    // Handles the process holds and its private committed bytes, as ProcessFigures.h reads them
    // (under Wine too).
    DWORD HandleCount() const;
    SIZE_T PrivateBytes() const;

    // WM_CLOSE to the process's top-level window of that class; false when it has none.
    bool PostClose(const wchar_t* pszClass) const;
    // Waits until the process has a window of the class and its message loop answers; the window
    // goes to *phwnd when that is given. False at the deadline or when the process ended.
    bool WaitForWindow(const wchar_t* pszClass, DWORD dwTimeoutMs, HWND* phwnd = nullptr) const;

private:
    CChildProcess m_child;
    std::wstring m_program;
    // Under Wine, the process's Linux PID, found at the first ReadCpu; 0 while unknown.
    mutable unsigned long m_unixPid = 0;
};

// Window class (and title) of the trivial program.
extern const wchar_t kTrivialWindowClass[];
// Window class (and title) of the agent.
using ProductNames::kAgentWindowClass;
