#include "Globals.h"

HINSTANCE g_hInstance = nullptr;
std::atomic<bool> g_bStopService{false};
CRITICAL_SECTION g_csCanCache;
