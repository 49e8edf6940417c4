#include "TestLib.h"
