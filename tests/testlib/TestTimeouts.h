#pragma once
// Deadlines for waits in tests. A wait ends as soon as its condition holds, so these bound only a
// failing or badly overloaded run; pick the level by what is awaited, not by how long it usually takes.
#include <windows.h>

namespace TestTimeouts
{
// Something the process under test does at once in reply to a call or a message.
constexpr DWORD kShortMs = 5000;
// A program starting or stopping, a card event travelling through the monitor, a dialog appearing.
constexpr DWORD kActionMs = 10000;
// A whole child tool run, or a step that goes through several programs.
constexpr DWORD kLongMs = 30000;
// Load, soak and benchmark rounds.
constexpr DWORD kSoakMs = 120000;
// How long a test watches for something that must not happen (a wait that must not end yet). A slow
// run can only let such a check pass, never fail it.
constexpr DWORD kQuietMs = 300;
}  // namespace TestTimeouts
