#include "PeerDecision.h"

bool IsPeerAllowed(const CPeerIdentity& self, const CPeerIdentity& peer)
{
    if (!self.bKnown || !peer.bKnown || self.userSid.empty())
        return false;
    // Two SIDs are equal exactly when their bytes are (revision, count, authority, subauthorities).
    return peer.userSid == self.userSid && peer.sessionId == self.sessionId;
}
