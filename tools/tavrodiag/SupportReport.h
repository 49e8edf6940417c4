#pragma once
// tavrodiag --report FILE: the diagnosis as printed, then what a support case needs beside it (the
// programs' versions and where they run from, the Run values, the policy and per-user values the
// programs read, the tails of their debug logs), in one UTF-8 text file. Nothing of it holds a CAN: the
// programs never write one to the registry or their logs.
#include <windows.h>

#include <string>

// The sections that follow the diagnosis in the file; dwAgentPid and dwServicePid are 0 when not running.
std::wstring SupportAppendix(DWORD dwAgentPid, DWORD dwServicePid);

// Writes the text as UTF-8 (with a byte-order mark, so that any editor reads it so); false when the file
// cannot be written (then no partial file is left).
bool WriteReportFile(const std::wstring& path, const std::wstring& text);
