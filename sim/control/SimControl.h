#pragma once
// Control interface of the simulated smart-card world (test equipment). The world is shared by
// every process of one Wine prefix and persists between runs until SimReset.
// Every function returns ERROR_SUCCESS (0) or an error code; SimLastError() then has a one-line reason.
#include <windows.h>

#include <string>
#include <vector>

struct SimKey
{
    std::wstring name;          // key (container) name as NCryptEnumKeys reports it
    DWORD legacyKeySpec = 0;    // 0, AT_KEYEXCHANGE (1) or AT_SIGNATURE (2)
    bool hasCertificate = false;
    std::vector<BYTE> certificate;  // DER bytes of the "SmartCardKeyCertificate" property
};

LONG SimReset();
LONG SimSetService(bool bRunning);
// False (the default after SimReset): the service stops when the last reader leaves and starts when
// one is plugged in, as on Windows 8 and later. True: it runs on without readers.
LONG SimKeepServiceWithoutReaders(bool bKeep);
LONG SimAddReader(const std::wstring& reader);
LONG SimRemoveReader(const std::wstring& reader);
// Inserting into a reader that holds a card replaces it (a removal, then an insertion).
LONG SimInsertCard(const std::wstring& reader, const std::vector<BYTE>& atr, bool bMute,
                   const std::vector<SimKey>& keys);
LONG SimRemoveCard(const std::wstring& reader);
// A change that keeps the card present (as when another application takes it exclusively).
LONG SimTouchCard(const std::wstring& reader);
// The card in the reader stops answering or answers again; it stays in, and no event is counted.
LONG SimSetCardMute(const std::wstring& reader, bool bMute);
// The card's certificates can be read only after its PIN: the provider would prompt for it.
LONG SimSetCardNeedsPin(const std::wstring& reader, bool bNeedsPin);
// Registers a card type under HKLM\SOFTWARE\Microsoft\Cryptography\Calais\SmartCards\<name>.
LONG SimAddCardType(const std::wstring& name, const std::vector<BYTE>& atr, const std::vector<BYTE>& mask,
                    const std::wstring& provider = L"Microsoft Base Smart Card Crypto Provider",
                    const std::wstring& minidriver = L"tavRoMD.dll");
// The nth call (1 = the next one) of the named exported function, counted from now in any process, fails with code.
LONG SimFailCall(const std::string& function, DWORD nth, LONG code);
// One failure for SimFailCall, as a row of a test's table of cases.
struct SimCallFailure
{
    const char* pszFunction;
    DWORD nth;
    LONG lCode;
};
// Every call of the named function sleeps this long first; 0 ends the delay.
LONG SimDelayCall(const std::string& function, DWORD ms);
// How many calls of the named function have begun the delay set for it (0 when none is set), so a
// test can wait until a call is held in flight.
DWORD SimDelayedCalls(const std::string& function);
// The nth call (1 = the next) of the named function, counted from now in any process, is held at
// its entry until SimReleaseCall: a test places a change of the world exactly between two calls.
// One hold per function at a time.
LONG SimHoldCall(const std::string& function, DWORD nth);
// True while a call of the named function is held.
bool SimIsCallHeld(const std::string& function);
// Lets the held call go on (or drops a hold that no call has reached yet).
LONG SimReleaseCall(const std::string& function);
// Provider calls made without NCRYPT_SILENT_FLAG that a real smart-card provider could have answered
// with a prompt (for a card or a PIN); since the last SimReset.
DWORD SimCallsThatCouldPrompt();
// The world in words: the service, each reader with its state and card, the faults set.
std::wstring SimDescribe();
// The card types registered in the smart-card database, one line each.
std::wstring SimDescribeCardTypes();
const std::wstring& SimLastError();

// Hex text to bytes ("3B8F80", "3B 8F 80" or "3B:8F:80"); false on bad input.
bool SimParseHex(const std::wstring& text, std::vector<BYTE>* pBytes);
