/*
 * Defines the shared module handle and stop flag, both starting empty or false.
 */
#include "Globals.h"

HINSTANCE g_hInstance = nullptr;
std::atomic<bool> g_bStopService{false};
