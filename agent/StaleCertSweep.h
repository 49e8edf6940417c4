#pragma once
// Deletes from the current user's "MY" store every certificate bound to one of the two smart-card
// providers, whichever card or program put it there. Runs on the main thread; takes the process-wide
// store-write lock (MyStore.h) and no other.
void RemoveStaleCardCertificates();
