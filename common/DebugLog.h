#pragma once
// Opt-in diagnostic log of the programs, off by default.
//
// Switch: REG_DWORD "DebugLog" under HKLM\SOFTWARE\Policies\Veskara eID (machine policy). The same value
// under HKCU\Software\Policies\Veskara eID (user policy), when present, overrides it either way, so one
// user can be switched on or off alone. Non-zero means on; a value of another type counts as absent. It
// is read once, by DebugLogInit: a change takes effect when the program next starts.
//
// When on, each line goes to OutputDebugStringW and is appended, as UTF-8, to
// %LOCALAPPDATA%\Veskara eID\Logs\<program>.log. A file that would grow past kDebugLogCapBytes is renamed
// to <program>.old.log (replacing the previous one) and a new one is begun: at most two files per program.
// A line: "2025-01-31 14:05:09.123 pid 1234 tid 5678 tavRoUI: <message>".
//
// Callers must never pass a secret: no CAN, no PIN, no byte of a service command after the reader name.
// Reader names, ATRs, key names, certificate subjects and error codes are fine.
#include <windows.h>

#include <atomic>
#include <string>

constexpr DWORD kDebugLogCapBytes = 1024 * 1024;
// Longer messages are cut, and end in "...".
constexpr size_t kDebugLogMaxMessage = 1023;

// The switch's value under ProductNames::kPolicyKey, in HKLM and in HKCU.
extern const wchar_t kDebugLogValue[];  // DebugLog

enum class DebugLogSource
{
    None,           // the value is in neither place: off
    MachinePolicy,  // HKLM decides
    UserPolicy,     // HKCU decides
};

struct DebugLogSwitch
{
    bool bOn = false;
    DebugLogSource source = DebugLogSource::None;
};

// The switch as the registry holds it now.
DebugLogSwitch ReadDebugLogSwitch();
// %LOCALAPPDATA%\Veskara eID\Logs (empty when the profile folder is unknown).
std::wstring DebugLogFolder();
// The current file of a program in that folder.
std::wstring DebugLogFilePath(const wchar_t* pszProgram);

// Reads the switch and, when it is on, starts logging under the program's name (cut to 63 characters).
// Returns whether the log is on. Call once, early in the main thread.
bool DebugLogInit(const wchar_t* pszProgram);

namespace DebugLogDetail
{
extern std::atomic<bool> g_bOn;
}

inline bool IsDebugLogOn()
{
    return DebugLogDetail::g_bOn.load(std::memory_order_relaxed);
}

// Writes one line; DebugLogF is the way to call it.
void DebugLogWrite(const wchar_t* pszFormat, ...);

// One line, formatted as vswprintf does: %ls for UTF-16 strings and %hs for 8-bit strings (plain %s
// means different things to different C runtimes). Thread-safe; never fails visibly. A macro, so that
// while the log is off a statement costs one flag check: nothing is formatted and the arguments are not
// even evaluated (they must not have side effects).
#define DebugLogF(...) (IsDebugLogOn() ? DebugLogWrite(__VA_ARGS__) : static_cast<void>(0))

// Logging on, into a given folder with a given cap, whatever the registry says.
void DebugLogInitForTesting(const wchar_t* pszProgram, const std::wstring& folder, DWORD cbCap);
// Logging off, as before DebugLogInit.
void DebugLogStopForTesting();
