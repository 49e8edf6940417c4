#pragma once
// Which agent instance added a certificate to "MY". Every certificate that the agent adds carries its
// mark (OwnerMark.h); the sweep and the listener delete a certificate only when it is their own or its
// owner has ended, so what another program put into "MY", or what the agent of another log-on session
// of the same user still uses, is left alone.
//
// The mark is the certificate's description property (CERT_DESCRIPTION_PROP_ID). A property id of
// the application range would be the natural home, but Wine's CRYPT32 refuses to set any id it does
// not know; the description is kept by the store under both and says in words who added it.
#include <windows.h>
#include <wincrypt.h>

#include "OwnerMark.h"

// This process as an agent instance: its log-on session, id and start time. Computed once.
const AgentInstance& ThisAgentInstance();

// Marks pCert as added by this agent: a context of the agent's own, before it is added to "MY" (the
// mark travels with the add). False when the property cannot be set.
bool MarkAsOurs(PCCERT_CONTEXT pCert);

enum class CertOwner
{
    None,          // no mark of ours: someone else's certificate
    ThisAgent,     // this process added it
    RunningAgent,  // another agent instance that still runs, such as the agent of another log-on session
    GoneAgent,     // the agent that added it has ended: the certificate is stale
};
CertOwner OwnerOf(PCCERT_CONTEXT pCert);

// True for certificates this agent may delete: its own, and stale ones.
inline bool IsOursOrStale(CertOwner owner)
{
    return owner == CertOwner::ThisAgent || owner == CertOwner::GoneAgent;
}
