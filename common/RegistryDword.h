#pragma once
// A REG_DWORD setting read in one call, for the programs and the tools.
#include <windows.h>

#include "Handles.h"

// ERROR_SUCCESS with *pdwValue set; otherwise the error of opening the key or of reading the value
// (ERROR_FILE_NOT_FOUND: either is missing), or ERROR_DATATYPE_MISMATCH when the value is not a
// four-byte REG_DWORD. *pdwValue is left alone on every error.
inline LONG ReadRegistryDword(HKEY hRoot, PCWSTR pszKey, PCWSTR pszValue, DWORD* pdwValue)
{
    CRegKeyHandle hKey;
    LONG lResult = RegOpenKeyExW(hRoot, pszKey, 0, KEY_QUERY_VALUE, hKey.Put());
    if (lResult != ERROR_SUCCESS)
        return lResult;
    DWORD dwType = 0;
    DWORD dwValue = 0;
    DWORD cb = sizeof(dwValue);
    lResult = RegQueryValueExW(hKey.Get(), pszValue, nullptr, &dwType, reinterpret_cast<BYTE*>(&dwValue), &cb);
    if (lResult != ERROR_SUCCESS)
        return lResult;
    if (dwType != REG_DWORD || cb != sizeof(DWORD))
        return ERROR_DATATYPE_MISMATCH;
    *pdwValue = dwValue;
    return ERROR_SUCCESS;
}
