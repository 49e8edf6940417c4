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

enum class PeerVerdict
{
    Allowed,
    SelfUnknown,   // the service could not read its own identity: it serves nobody
    PeerUnknown,   // the client's process was not found or its token could not be read
    OtherUser,
    OtherSession,
};

// CANs are secrets: only a process of the service's own user in the service's own log-on session is
// served. An owner that could not be found or read (another user's process, a program outside
// Windows' process table) is refused, and so is anything when the service does not know itself.
PeerVerdict DecidePeer(const CPeerIdentity& self, const CPeerIdentity& peer);
inline bool IsPeerAllowed(const CPeerIdentity& self, const CPeerIdentity& peer)
{
    return DecidePeer(self, peer) == PeerVerdict::Allowed;
}
