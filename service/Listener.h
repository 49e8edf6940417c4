#pragma once
// The loopback listener: started by the service window's creation, stopped by its destruction.

// Starts Winsock, listens on 127.0.0.1 on a port the system chooses, publishes the port as SrvAccess
// and starts the accept thread; on failure (the accept thread not starting included) everything it
// opened is closed again and SrvAccess is not left behind.
bool StartListener();
// Sets the stop flag, withdraws SrvAccess, closes the listener and joins the accept thread.
void StopListener();
