#pragma once
// The loopback listener: started by the service window's creation, stopped by its destruction.

// Starts Winsock, listens on 127.0.0.1 on a port the system chooses, publishes the port as SrvAccess
// and starts the gate (Gate.h), which owns the listening socket from then on; on failure (the gate's
// threads not starting included) everything it opened is closed again and SrvAccess is not left behind.
bool StartListener();
// Sets the stop flag, withdraws SrvAccess and stops the gate: its thread is joined, then the listening
// socket closed. Then waits, within a bound, for the commands still being served to end.
void StopListener();
