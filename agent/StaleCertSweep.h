#pragma once
#include <cstddef>

// Deletes from the current user's "MY" store every certificate that is bound to one of the two
// smart-card providers and carries an agent's mark (CertOwner.h) naming this agent or an agent that
// has ended. Certificates that other programs put there, and those of an agent still running in
// another log-on session, stay. Runs on the main thread; takes the process-wide store-write lock
// (MyStore.h) and no other. Returns how many it deleted.
size_t RemoveStaleCardCertificates();
