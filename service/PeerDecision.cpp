#include "PeerDecision.h"

PeerVerdict DecidePeer(const CPeerIdentity& self, const CPeerIdentity& peer)
{
    if (!self.bKnown || self.userSid.empty())
        return PeerVerdict::SelfUnknown;
    if (!peer.bKnown)
        return PeerVerdict::PeerUnknown;
    // Two SIDs are equal exactly when their bytes are (revision, count, authority, subauthorities).
    if (peer.userSid != self.userSid)
        return PeerVerdict::OtherUser;
    if (peer.sessionId != self.sessionId)
        return PeerVerdict::OtherSession;
    return PeerVerdict::Allowed;
}
