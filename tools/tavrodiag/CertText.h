#pragma once
// Certificates in words.
#include <windows.h>
#include <wincrypt.h>

#include <string>

// The subject as an X.500 name ("CN=..., O=...").
std::wstring CertSubject(PCCERT_CONTEXT pCert);
// "2031-05-01 12:00 UTC".
std::wstring UtcTimeText(const FILETIME& time);
bool IsExpired(PCCERT_CONTEXT pCert);
