#pragma once
#include <winsock2.h>

// True when the process at the other end of the accepted loopback connection runs as the service's
// own user in the service's own log-on session. CANs are secrets: anybody else on the machine
// (another user, another session, a program outside Windows' process table) gets nothing.
bool IsPeerTrusted(SOCKET s);
