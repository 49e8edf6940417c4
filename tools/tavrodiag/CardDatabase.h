#pragma once
// The card types of the Windows smart-card database, read as the agent reads them.
#include <windows.h>

#include "CardTypeCheck.h"

#include <vector>

// The card types in the order the registry enumerates them; ERROR_SUCCESS or why the key cannot be read.
LONG ReadCardDatabase(std::vector<CardType>* pTypes);
