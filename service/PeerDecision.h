#pragma once
// Who may talk to the service. Pure code: no Windows headers, so it can be unit-tested and fuzzed on
// any platform.
#include <vector>

// What the service knows about the process at one end of a connection.
struct CPeerIdentity
{
    bool bKnown = false;                  // the process was found and its token read
    std::vector<unsigned char> userSid;   // the token user's SID, its bytes as GetLengthSid counts them
    unsigned long sessionId = 0;          // the token's log-on session
};

// CANs are secrets: only a process of the service's own user in the service's own log-on session is
// served. An owner that could not be found or read (another user's process, a program outside
// Windows' process table) is refused, and so is anything when the service does not know itself.
bool IsPeerAllowed(const CPeerIdentity& self, const CPeerIdentity& peer);
