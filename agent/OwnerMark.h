#pragma once
// The mark that the agent leaves on every certificate it adds to "MY": which agent instance added
// it (log-on session, process id and process start time), as one line of text. Free of Windows
// headers so it builds and runs natively (unit tests, fuzzing); CertOwner.h puts it on certificates.
//
// Text: "tavRoCertProp session=<decimal> process=<decimal> started=<16 upper-case hex digits>", e.g.
// "tavRoCertProp session=1 process=1234 started=01DD8AC0D4D98B8C". The start time is the process's
// creation time as a FILETIME (100 ns units since 1601), which together with the process id names one
// process for as long as the machine runs.
#include <cstddef>
#include <cstdint>

struct AgentInstance
{
    uint32_t dwSessionId;
    uint32_t dwProcessId;
    uint64_t ullStartTime;
};

inline bool operator==(const AgentInstance& a, const AgentInstance& b)
{
    return a.dwSessionId == b.dwSessionId && a.dwProcessId == b.dwProcessId && a.ullStartTime == b.ullStartTime;
}

// Longest mark with its terminating NUL: the prefix, two 10-digit numbers and 16 hex digits (held
// against the format's pieces in OwnerMark.cpp).
constexpr size_t kOwnerMarkChars = 77;

// Writes the mark and its NUL; false (with an empty buffer when cchBuffer > 0) when it does not fit.
bool FormatOwnerMark(const AgentInstance& instance, wchar_t* pszBuffer, size_t cchBuffer);

// Reads a mark from exactly cchText units: the mark, optionally followed by one NUL. False for
// anything else, so a description that someone else wrote is never taken for a mark.
bool ParseOwnerMark(const wchar_t* pszText, size_t cchText, AgentInstance* pInstance);
