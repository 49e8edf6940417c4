/*
 * Drives a simulated smart-card world: readers, cards with keys and certificates, the smart-card
 * service's running state, faults injected into named calls, and card types written to the
 * registry. Each call that touches the world fetches it with SimWorld, gives up when that is null,
 * and works under a CSimWorldLock held to the end of the call. Reader edits go through EditReader,
 * which finds the reader by name and calls SimWorldChanged only after the edit succeeded. Failures
 * return a Win32 code and leave a message for the calling thread that SimLastError returns.
 */
#include "SimControl.h"

#include "Handles.h"
#include "SimWorld.h"

#include <wincrypt.h>
#include <winscard.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

namespace
{
// The WinSCard plug-and-play notification name; SimAddReader refuses it so that no simulated
// reader can take it.
const wchar_t kPnpNotification[] = L"\\\\?PnP?\\Notification";
// Relative to HKEY_LOCAL_MACHINE and always opened through the 64-bit registry view, so 32-bit and
// 64-bit builds write and read the same keys.
const wchar_t kCardTypesKey[] = L"SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards";

// Per thread, so two threads failing at once each read their own message; no call clears it on
// success.
thread_local std::wstring g_lastError;

LONG Fail(LONG lCode, const std::wstring& message)
{
    g_lastError = message;
    return lCode;
}

LONG WorldMissing()
{
    return Fail(ERROR_OPEN_FAILED, L"the simulated world cannot be opened");
}

std::wstring Quoted(const std::wstring& text)
{
    return L"\"" + text + L"\"";
}

// Two upper-case digits per byte, no separators: {0x3B, 0x8F} gives "3B8F"; four wide characters
// hold the two digits and the terminator.
std::wstring Hex(const BYTE* pb, DWORD cb)
{
    std::wstring text;
    wchar_t sz[4];
    for (DWORD i = 0; i < cb; i++)
    {
        swprintf(sz, ARRAYSIZE(sz), L"%02X", pb[i]);
        text += sz;
    }
    return text;
}

// A new insertion into the slot; a card already there counts as removed first.
void PutCard(SimWorldState* pWorld, SimReaderSlot* pReader, const std::vector<BYTE>& atr, bool bMute,
             const std::vector<SimKey>& keys)
{
    // Replacing a card counts as a removal and an insertion: a reader at event count 4 with a card
    // goes to 6, an empty one to 5.
    if (pReader->bCardPresent)
        pReader->dwEventCount++;
    pReader->dwEventCount++;
    pReader->bCardPresent = TRUE;
    // Card serials come from the same counter as reader ids, so a card put back into its reader
    // still gets a new serial.
    pReader->dwCardSerial = pWorld->dwNextId++;
    pReader->bMute = bMute;
    pReader->bHeldElsewhere = FALSE;
    pReader->bPinToRead = FALSE;
    pReader->cSharedConnections = 0;
    pReader->bExclusiveConnection = FALSE;
    // The sizes were checked by CheckCard before the lock was taken; zeroing the whole array first
    // leaves no bytes of a longer earlier ATR behind.
    ZeroMemory(pReader->rgbAtr, sizeof(pReader->rgbAtr));
    pReader->cbAtr = static_cast<DWORD>(atr.size());
    CopyMemory(pReader->rgbAtr, atr.data(), atr.size());
    // All key slots are cleared, not only the first cKeys, so slots past the new count keep no
    // names or certificates of the card before.
    ZeroMemory(pReader->keys, sizeof(pReader->keys));
    pReader->cKeys = static_cast<DWORD>(keys.size());
    for (size_t i = 0; i < keys.size(); i++)
    {
        SimKeySlot& slot = pReader->keys[i];
        wcscpy_s(slot.szName, keys[i].name.c_str());
        slot.dwLegacyKeySpec = keys[i].legacyKeySpec;
        // bHasCertificate is taken as given, apart from the certificate's size, which may be 0.
        slot.bHasCertificate = keys[i].hasCertificate;
        slot.cbCertificate = static_cast<DWORD>(keys[i].certificate.size());
        if (!keys[i].certificate.empty())
            CopyMemory(slot.rgbCertificate, keys[i].certificate.data(), keys[i].certificate.size());
    }
}

LONG CheckCard(const std::vector<BYTE>& atr, const std::vector<SimKey>& keys)
{
    // Limits are checked before any lock or world access, so a refused card changes nothing; the
    // messages give the limits as fixed numbers rather than reading the SIM_MAX_ constants.
    if (atr.empty() || atr.size() > SIM_MAX_ATR)
        return Fail(ERROR_INVALID_PARAMETER, L"an ATR has 1 to 36 bytes");
    if (keys.size() > SIM_MAX_KEYS)
        return Fail(ERROR_INSUFFICIENT_BUFFER, L"a card holds at most 64 keys");
    for (size_t i = 0; i < keys.size(); i++)
    {
        const SimKey& key = keys[i];
        // A name must leave room for its terminator in a SIM_MAX_NAME array, which wcscpy_s in
        // PutCard relies on.
        if (key.name.empty() || key.name.size() >= SIM_MAX_NAME)
            return Fail(ERROR_INVALID_PARAMETER, L"a key name has 1 to 255 characters");
        if (key.legacyKeySpec > 2)
            return Fail(ERROR_INVALID_PARAMETER, L"the legacy key spec of key " + Quoted(key.name) + L" is not 0, 1 or 2");
        if (key.certificate.size() > SIM_MAX_CERT)
            return Fail(ERROR_INSUFFICIENT_BUFFER, L"the certificate of key " + Quoted(key.name) + L" exceeds 8192 bytes");
        // Each key is compared only with those before it, so a duplicate is reported at its second
        // occurrence; with 64 keys at most this is 2016 comparisons.
        for (size_t j = 0; j < i; j++)
        {
            if (keys[j].name == key.name)
                return Fail(ERROR_INVALID_PARAMETER, L"key " + Quoted(key.name) + L" is given twice");
        }
    }
    return ERROR_SUCCESS;
}

// Under the lock: the names of the readers, for an error that has to say which there are.
std::wstring ReaderNames(const SimWorldState* pWorld)
{
    std::wstring names;
    for (const SimReaderSlot& reader : pWorld->readers)
    {
        if (!reader.bUsed)
            continue;
        names += names.empty() ? L"" : L", ";
        names += Quoted(reader.szName);
    }
    return names;
}

LONG NoSuchReader(const SimWorldState* pWorld, const std::wstring& reader)
{
    const std::wstring names = ReaderNames(pWorld);
    if (names.empty())
        return Fail(ERROR_NOT_FOUND, L"no reader named " + Quoted(reader) + L"; there are no readers (reader add plugs one in)");
    return Fail(ERROR_NOT_FOUND, L"no reader named " + Quoted(reader) + L"; readers: " + names);
}

// Runs an edit of one existing reader under the world's lock.
template <typename Edit>
LONG EditReader(const std::wstring& reader, Edit edit)
{
    // Edit takes the world and the reader slot and returns a Win32 code; the lookup and the edit
    // happen under one hold of the lock.
    SimWorldState* pWorld = SimWorld();
    if (!pWorld)
        return WorldMissing();
    CSimWorldLock lock;
    SimReaderSlot* pReader = SimFindReader(pWorld, reader.c_str());
    if (!pReader)
        return NoSuchReader(pWorld, reader);
    LONG lResult = edit(pWorld, pReader);
    // Every failing edit here returns before changing the slot, so SimWorldChanged follows only
    // real changes.
    if (lResult == ERROR_SUCCESS)
        SimWorldChanged(pWorld);
    return lResult;
}

std::wstring StateInWords(DWORD dwState)
{
    // PRESENT decides the opening words and the other bits add to either: PRESENT|INUSE|EXCLUSIVE
    // reads "card present, in use, exclusive".
    std::wstring words = (dwState & SCARD_STATE_PRESENT) ? L"card present" : L"empty";
    if (dwState & SCARD_STATE_MUTE)
        words += L", mute";
    if (dwState & SCARD_STATE_INUSE)
        words += L", in use";
    if (dwState & SCARD_STATE_EXCLUSIVE)
        words += L", exclusive";
    return words;
}

const wchar_t* LegacySpecInWords(DWORD dwLegacyKeySpec)
{
    // Any value other than AT_KEYEXCHANGE (1) and AT_SIGNATURE (2), 0 included, reads as
    // key-storage-provider-only.
    switch (dwLegacyKeySpec)
    {
    case AT_KEYEXCHANGE:
        return L"1 (key exchange)";
    case AT_SIGNATURE:
        return L"2 (signature)";
    default:
        return L"0 (key storage provider only)";
    }
}

// A value of a card type's key, or empty when it is missing or of another type.
std::vector<BYTE> CardTypeValue(HKEY hCardTypes, const std::wstring& name, const wchar_t* pszValue, DWORD dwFlags)
{
    // Reads at most 1024 bytes; a longer value, a missing one or one of a type dwFlags excludes
    // makes RegGetValueW fail, and all three come back empty.
    std::vector<BYTE> data(1024);
    DWORD cb = static_cast<DWORD>(data.size());
    if (RegGetValueW(hCardTypes, name.c_str(), pszValue, dwFlags, nullptr, data.data(), &cb) != ERROR_SUCCESS)
        cb = 0;
    data.resize(cb);
    return data;
}

std::wstring CardTypeText(HKEY hCardTypes, const std::wstring& name, const wchar_t* pszValue)
{
    const std::vector<BYTE> data = CardTypeValue(hCardTypes, name, pszValue, RRF_RT_REG_SZ);
    // RegGetValueW terminates REG_SZ data and counts the terminator in cb, so the text is the data
    // less its last character: "ABC" arrives as 8 bytes, 4 characters; data under one character
    // shows as none.
    if (data.size() < sizeof(wchar_t))
        return L"none";
    return Quoted(std::wstring(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t) - 1));
}

std::wstring CardTypeHex(HKEY hCardTypes, const std::wstring& name, const wchar_t* pszValue)
{
    const std::vector<BYTE> data = CardTypeValue(hCardTypes, name, pszValue, RRF_RT_REG_BINARY);
    return data.empty() ? L"none" : Hex(data.data(), static_cast<DWORD>(data.size()));
}

LONG CheckFunction(const std::string& function)
{
    // The length check keeps the name short enough for strcpy_s into a fault slot's szFunction; on
    // refusal the message lists every name SimKnownFunction yields until it returns null.
    if (function.size() < SIM_MAX_FUNCTION && SimIsKnownFunction(function.c_str()))
        return ERROR_SUCCESS;
    std::wstring known;
    for (DWORD i = 0; const char* pszKnown = SimKnownFunction(i); i++)
    {
        known += i == 0 ? L"" : L", ";
        known += std::wstring(pszKnown, pszKnown + strlen(pszKnown));
    }
    return Fail(ERROR_INVALID_PARAMETER,
                L"no simulated function " + Quoted(std::wstring(function.begin(), function.end())) + L"; these are: " + known);
}
}  // namespace

LONG SimReset()
{
    SimWorldState* pWorld = SimWorld();
    if (!pWorld)
        return WorldMissing();
    CSimWorldLock lock;
    SimWorldClear(pWorld);
    return ERROR_SUCCESS;
}

LONG SimSetService(bool bRunning)
{
    SimWorldState* pWorld = SimWorld();
    if (!pWorld)
        return WorldMissing();
    CSimWorldLock lock;
    SimSetServiceRunning(pWorld, bRunning);
    return ERROR_SUCCESS;
}

LONG SimKeepServiceWithoutReaders(bool bKeep)
{
    SimWorldState* pWorld = SimWorld();
    if (!pWorld)
        return WorldMissing();
    CSimWorldLock lock;
    pWorld->bServiceKeptWithoutReaders = bKeep;
    // Turning keeping off while the service runs with no readers stops it at once and marks the
    // stop as one for no readers, so the next SimAddReader starts it again; turning keeping on
    // starts nothing.
    if (!bKeep && pWorld->bServiceRunning && SimReaderCount(pWorld) == 0)
    {
        SimSetServiceRunning(pWorld, false);
        pWorld->bStoppedForNoReaders = TRUE;
    }
    return ERROR_SUCCESS;
}

LONG SimAddReader(const std::wstring& reader)
{
    // The name is stored as a C string, so an embedded NUL is refused, as is a name that leaves no
    // room for the terminator.
    if (reader.empty() || reader.size() >= SIM_MAX_NAME || reader.find(L'\0') != std::wstring::npos)
        return Fail(ERROR_INVALID_PARAMETER, L"a reader name has 1 to 255 characters");
    if (reader == kPnpNotification)
        return Fail(ERROR_INVALID_PARAMETER, L"that name is reserved for plug-and-play notifications");
    SimWorldState* pWorld = SimWorld();
    if (!pWorld)
        return WorldMissing();
    CSimWorldLock lock;
    // Reader names are unique; this check and the slot search below share one hold of the lock.
    if (SimFindReader(pWorld, reader.c_str()))
        return Fail(ERROR_ALREADY_EXISTS, L"reader " + Quoted(reader) + L" exists already");
    for (SimReaderSlot& slot : pWorld->readers)
    {
        if (slot.bUsed)
            continue;
        // The whole slot is cleared first so nothing of a removed reader, its card or event count,
        // carries over.
        ZeroMemory(&slot, sizeof(slot));
        slot.bUsed = TRUE;
        slot.dwReaderId = pWorld->dwNextId++;
        wcscpy_s(slot.szName, reader.c_str());
        // Plugging in a reader starts a service that stopped when the last one left; a stop by
        // hand stays until "service start".
        if (!pWorld->bServiceRunning && pWorld->bStoppedForNoReaders)
            SimSetServiceRunning(pWorld, true);
        SimWorldChanged(pWorld);
        return ERROR_SUCCESS;
    }
    // Reached only when every slot is in use; the message gives the capacity as a fixed 16.
    return Fail(ERROR_INSUFFICIENT_BUFFER, L"the world holds at most 16 readers");
}

LONG SimRemoveReader(const std::wstring& reader)
{
    return EditReader(reader, [](SimWorldState* pWorld, SimReaderSlot* pReader) {
        // Zeroing clears bUsed and everything else, card included, freeing the slot for
        // SimAddReader before the remaining readers are counted.
        ZeroMemory(pReader, sizeof(*pReader));
        // Windows 8 and later stop the smart-card service when the last reader leaves.
        if (SimReaderCount(pWorld) == 0 && !pWorld->bServiceKeptWithoutReaders && pWorld->bServiceRunning)
        {
            SimSetServiceRunning(pWorld, false);
            pWorld->bStoppedForNoReaders = TRUE;
        }
        return static_cast<LONG>(ERROR_SUCCESS);
    });
}

LONG SimInsertCard(const std::wstring& reader, const std::vector<BYTE>& atr, bool bMute, const std::vector<SimKey>& keys)
{
    // Input is checked before EditReader takes the lock; PutCard's copies depend on these bounds.
    LONG lResult = CheckCard(atr, keys);
    if (lResult != ERROR_SUCCESS)
        return lResult;
    return EditReader(reader, [&](SimWorldState* pWorld, SimReaderSlot* pReader) {
        PutCard(pWorld, pReader, atr, bMute, keys);
        return static_cast<LONG>(ERROR_SUCCESS);
    });
}

LONG SimRemoveCard(const std::wstring& reader)
{
    return EditReader(reader, [&](SimWorldState*, SimReaderSlot* pReader) {
        if (!pReader->bCardPresent)
            return Fail(ERROR_NOT_FOUND, L"no card in reader " + Quoted(reader));
        // One event for the removal; the ATR bytes stay in rgbAtr but a cbAtr of 0 hides them, and
        // the next PutCard zeroes them.
        pReader->dwEventCount++;
        pReader->bCardPresent = FALSE;
        pReader->bMute = FALSE;
        pReader->bHeldElsewhere = FALSE;
        pReader->bPinToRead = FALSE;
        pReader->cSharedConnections = 0;
        pReader->bExclusiveConnection = FALSE;
        pReader->cbAtr = 0;
        pReader->cKeys = 0;
        ZeroMemory(pReader->keys, sizeof(pReader->keys));
        return static_cast<LONG>(ERROR_SUCCESS);
    });
}

LONG SimTouchCard(const std::wstring& reader)
{
    // Toggles an exclusive hold by "another application": INUSE|EXCLUSIVE appear, then go again.
    return EditReader(reader, [&](SimWorldState*, SimReaderSlot* pReader) {
        if (!pReader->bCardPresent)
            return Fail(ERROR_NOT_FOUND, L"no card in reader " + Quoted(reader));
        pReader->bHeldElsewhere = !pReader->bHeldElsewhere;
        return static_cast<LONG>(ERROR_SUCCESS);
    });
}

LONG SimSetCardNeedsPin(const std::wstring& reader, bool bNeedsPin)
{
    return EditReader(reader, [&](SimWorldState*, SimReaderSlot* pReader) {
        // Only a present card can be changed; removal and a new insertion clear the flag again.
        if (!pReader->bCardPresent)
            return Fail(ERROR_NOT_FOUND, L"no card in reader " + Quoted(reader));
        pReader->bPinToRead = bNeedsPin;
        return static_cast<LONG>(ERROR_SUCCESS);
    });
}

LONG SimSetCardMute(const std::wstring& reader, bool bMute)
{
    return EditReader(reader, [&](SimWorldState*, SimReaderSlot* pReader) {
        if (!pReader->bCardPresent)
            return Fail(ERROR_NOT_FOUND, L"no card in reader " + Quoted(reader));
        pReader->bMute = bMute;
        return static_cast<LONG>(ERROR_SUCCESS);
    });
}

LONG SimAddCardType(const std::wstring& name, const std::vector<BYTE>& atr, const std::vector<BYTE>& mask,
                    const std::wstring& provider, const std::wstring& minidriver)
{
    // A backslash would make the name a path of nested keys under kCardTypesKey.
    if (name.empty() || name.find(L'\\') != std::wstring::npos)
        return Fail(ERROR_INVALID_PARAMETER, L"a card type name is not empty and has no backslash");
    if (atr.empty() || atr.size() > SIM_MAX_ATR)
        return Fail(ERROR_INVALID_PARAMETER, L"an ATR has 1 to 36 bytes");
    if (mask.size() != atr.size())
        return Fail(ERROR_INVALID_PARAMETER, L"the ATR mask must be as long as the ATR");

    CRegKeyHandle hKey;
    // RegCreateKeyExW also opens an existing key, so adding a card type of a known name overwrites
    // its values.
    LONG lResult = RegCreateKeyExW(HKEY_LOCAL_MACHINE, (kCardTypesKey + (L"\\" + name)).c_str(), 0, nullptr, 0,
                                   KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, hKey.Put(), nullptr);
    if (lResult != ERROR_SUCCESS)
        return Fail(lResult, L"cannot create the card type key");
    auto setString = [&](const wchar_t* pszValue, const std::wstring& text) {
        // The size counts the terminating NUL, which REG_SZ data carries.
        return RegSetValueExW(hKey.Get(), pszValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                              static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    };
    // Each assignment keeps the first non-zero code and stops the chain there; values written
    // before it stay in the registry.
    if ((lResult = RegSetValueExW(hKey.Get(), L"ATR", 0, REG_BINARY, atr.data(), static_cast<DWORD>(atr.size()))) ||
        (lResult = RegSetValueExW(hKey.Get(), L"ATRMask", 0, REG_BINARY, mask.data(), static_cast<DWORD>(mask.size()))) ||
        (lResult = setString(L"Crypto Provider", provider)) || (lResult = setString(L"80000001", minidriver)))
        return Fail(lResult, L"cannot write the card type values");
    return ERROR_SUCCESS;
}

LONG SimFailCall(const std::string& function, DWORD nth, LONG code)
{
    LONG lResult = CheckFunction(function);
    if (lResult != ERROR_SUCCESS)
        return lResult;
    // Calls are counted from now, so nth 1 is the very next call; a code of 0 would be success and
    // is refused.
    if (nth == 0)
        return Fail(ERROR_INVALID_PARAMETER, L"the first call from now is call 1");
    if (code == 0)
        return Fail(ERROR_INVALID_PARAMETER, L"a failure needs a non-zero code");
    SimWorldState* pWorld = SimWorld();
    if (!pWorld)
        return WorldMissing();
    CSimWorldLock lock;
    // Each failure takes a free slot of its own, so several can wait on one function, for instance
    // on calls 1 and 3.
    for (SimFaultSlot& fault : pWorld->faults)
    {
        if (fault.dwKind != SimFaultNone)
            continue;
        fault.dwKind = SimFaultFail;
        strcpy_s(fault.szFunction, function.c_str());
        fault.dwCallsLeft = nth;
        fault.lCode = code;
        return ERROR_SUCCESS;
    }
    return Fail(ERROR_INSUFFICIENT_BUFFER, L"at most 16 faults at once");
}

LONG SimDelayCall(const std::string& function, DWORD ms)
{
    LONG lResult = CheckFunction(function);
    if (lResult != ERROR_SUCCESS)
        return lResult;
    SimWorldState* pWorld = SimWorld();
    if (!pWorld)
        return WorldMissing();
    CSimWorldLock lock;
    SimFaultSlot* pFree = nullptr;
    // A function has at most one delay slot: the pass finds it or else remembers the first free
    // slot. An existing delay is changed in place, or removed when ms is 0; ms 0 without one does
    // nothing and succeeds.
    for (SimFaultSlot& fault : pWorld->faults)
    {
        if (fault.dwKind == SimFaultDelay && function == fault.szFunction)
        {
            if (ms == 0)
                ZeroMemory(&fault, sizeof(fault));
            else
                fault.dwDelayMs = ms;
            return ERROR_SUCCESS;
        }
        if (fault.dwKind == SimFaultNone && !pFree)
            pFree = &fault;
    }
    if (ms == 0)
        return ERROR_SUCCESS;
    if (!pFree)
        return Fail(ERROR_INSUFFICIENT_BUFFER, L"at most 16 faults at once");
    pFree->dwKind = SimFaultDelay;
    strcpy_s(pFree->szFunction, function.c_str());
    pFree->dwDelayMs = ms;
    return ERROR_SUCCESS;
}

DWORD SimDelayedCalls(const std::string& function)
{
    // 0 stands both for no delay on the function and for a world that cannot be opened; the count
    // lives in the delay slot and goes when SimDelayCall removes it.
    SimWorldState* pWorld = SimWorld();
    if (!pWorld)
        return 0;
    CSimWorldLock lock;
    for (const SimFaultSlot& fault : pWorld->faults)
    {
        if (fault.dwKind == SimFaultDelay && function == fault.szFunction)
            return fault.cDelayedCalls;
    }
    return 0;
}

LONG SimHoldCall(const std::string& function, DWORD nth)
{
    LONG lResult = CheckFunction(function);
    if (lResult != ERROR_SUCCESS)
        return lResult;
    if (nth == 0)
        return Fail(ERROR_INVALID_PARAMETER, L"the first call from now is call 1");
    SimWorldState* pWorld = SimWorld();
    if (!pWorld)
        return WorldMissing();
    CSimWorldLock lock;
    // Only one unreleased hold per function: a hold released while its call still waits no longer
    // counts, so a new hold can be armed before that call leaves.
    for (SimFaultSlot& fault : pWorld->faults)
    {
        if (fault.dwKind == SimFaultHold && !fault.bReleased && function == fault.szFunction)
            return Fail(ERROR_ALREADY_EXISTS, L"a call of " + Quoted(std::wstring(function.begin(), function.end())) +
                                                  L" is held already; release it first");
    }
    for (SimFaultSlot& fault : pWorld->faults)
    {
        if (fault.dwKind != SimFaultNone)
            continue;
        fault.dwKind = SimFaultHold;
        strcpy_s(fault.szFunction, function.c_str());
        fault.dwCallsLeft = nth;
        return ERROR_SUCCESS;
    }
    return Fail(ERROR_INSUFFICIENT_BUFFER, L"at most 16 faults at once");
}

bool SimIsCallHeld(const std::string& function)
{
    SimWorldState* pWorld = SimWorld();
    if (!pWorld)
        return false;
    CSimWorldLock lock;
    for (const SimFaultSlot& fault : pWorld->faults)
    {
        // True only while a call is waiting in the hold, not while the hold is armed and no call
        // has reached it.
        if (fault.dwKind == SimFaultHold && !fault.bReleased && function == fault.szFunction)
            return fault.bHolding != FALSE;
    }
    return false;
}

LONG SimReleaseCall(const std::string& function)
{
    SimWorldState* pWorld = SimWorld();
    if (!pWorld)
        return WorldMissing();
    CSimWorldLock lock;
    for (SimFaultSlot& fault : pWorld->faults)
    {
        if (fault.dwKind != SimFaultHold || fault.bReleased || function != fault.szFunction)
            continue;
        if (fault.bHolding)
            fault.bReleased = TRUE;  // the held call clears the slot on its way out
        else
            ZeroMemory(&fault, sizeof(fault));  // no call reached the hold: nothing to let go
        SimWorldChanged(pWorld);
        return ERROR_SUCCESS;
    }
    return Fail(ERROR_NOT_FOUND, L"no call of " + Quoted(std::wstring(function.begin(), function.end())) + L" is held");
}

DWORD SimCallsThatCouldPrompt()
{
    SimWorldState* pWorld = SimWorld();
    if (!pWorld)
        return 0;
    CSimWorldLock lock;
    return pWorld->cCallsThatCouldPrompt;
}

std::wstring SimDescribe()
{
    SimWorldState* pWorld = SimWorld();
    if (!pWorld)
        return L"the simulated world cannot be opened\n";
    CSimWorldLock lock;
    wchar_t sz[160];
    std::wstring text = pWorld->bServiceRunning ? L"smart-card service: running" : L"smart-card service: stopped";
    // The note appears only for a stop caused by the last reader leaving, the one stop
    // SimAddReader undoes.
    if (!pWorld->bServiceRunning && pWorld->bStoppedForNoReaders)
        text += L" (the last reader left; plugging one in starts it)";
    text += pWorld->bServiceKeptWithoutReaders ? L"; kept running without readers\n"
                                               : L"; stops when the last reader leaves\n";
    DWORD cReaders = 0;
    for (const SimReaderSlot& reader : pWorld->readers)
    {
        if (!reader.bUsed)
            continue;
        cReaders++;
        // The state word comes from SimReaderStateWord, not from the flags here, and is shown both
        // in words and in hex.
        const DWORD dwState = SimReaderStateWord(&reader);
        text += L"reader " + Quoted(reader.szName) + L": " + StateInWords(dwState);
        if (reader.bHeldElsewhere)
            text += L" (held by another application)";
        if (reader.bCardPresent && reader.bPinToRead)
            text += L" (its certificates need the PIN)";
        swprintf(sz, ARRAYSIZE(sz), L"; event count %lu; state word 0x%08lX", reader.dwEventCount, dwState);
        text += sz;
        if (!reader.bCardPresent)
        {
            text += L"\n";
            continue;
        }
        swprintf(sz, ARRAYSIZE(sz), L"; %lu shared and %lu exclusive connections", reader.cSharedConnections,
                 reader.bExclusiveConnection);
        text += L"; ATR " + Hex(reader.rgbAtr, reader.cbAtr) + sz + L"\n";
        for (DWORD i = 0; i < reader.cKeys; i++)
        {
            const SimKeySlot& key = reader.keys[i];
            text += L"  key " + Quoted(key.szName) + L": legacy spec " + LegacySpecInWords(key.dwLegacyKeySpec);
            if (key.bHasCertificate)
                swprintf(sz, ARRAYSIZE(sz), L", certificate of %lu bytes\n", key.cbCertificate);
            else
                swprintf(sz, ARRAYSIZE(sz), L", no certificate\n");
            text += sz;
        }
    }
    if (cReaders == 0)
        text += L"no readers\n";
    swprintf(sz, ARRAYSIZE(sz), L"provider calls that could have prompted the user (no NCRYPT_SILENT_FLAG): %lu\n",
             pWorld->cCallsThatCouldPrompt);
    text += sz;
    // Released holds and empty slots print nothing; an armed hold and one with a call waiting read
    // differently.
    for (const SimFaultSlot& fault : pWorld->faults)
    {
        if (fault.dwKind == SimFaultFail)
            swprintf(sz, ARRAYSIZE(sz), L"fault: call %lu from now of %hs fails with 0x%08lX\n", fault.dwCallsLeft,
                     fault.szFunction, static_cast<DWORD>(fault.lCode));
        else if (fault.dwKind == SimFaultDelay)
            swprintf(sz, ARRAYSIZE(sz), L"fault: every call of %hs waits %lu ms first\n", fault.szFunction, fault.dwDelayMs);
        else if (fault.dwKind == SimFaultHold && fault.bReleased)
            continue;
        else if (fault.dwKind == SimFaultHold && fault.bHolding)
            swprintf(sz, ARRAYSIZE(sz), L"fault: a call of %hs is held until released\n", fault.szFunction);
        else if (fault.dwKind == SimFaultHold)
            swprintf(sz, ARRAYSIZE(sz), L"fault: call %lu from now of %hs will be held until released\n",
                     fault.dwCallsLeft, fault.szFunction);
        else
            continue;
        text += sz;
    }
    return text;
}

std::wstring SimDescribeCardTypes()
{
    CRegKeyHandle hCardTypes;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCardTypesKey, 0,
                      KEY_READ | KEY_WOW64_64KEY, hCardTypes.Put()) != ERROR_SUCCESS)
        return L"no card types\n";
    std::wstring text;
    // Enumerates subkeys by index until RegEnumKeyExW reports anything but success; each value
    // shows as none when missing.
    for (DWORD dwIndex = 0;; dwIndex++)
    {
        wchar_t szName[256];
        DWORD cchName = ARRAYSIZE(szName);
        if (RegEnumKeyExW(hCardTypes.Get(), dwIndex, szName, &cchName, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        text += L"card type " + Quoted(szName) + L": ATR " + CardTypeHex(hCardTypes.Get(), szName, L"ATR") + L", mask " +
                CardTypeHex(hCardTypes.Get(), szName, L"ATRMask") + L", provider " +
                CardTypeText(hCardTypes.Get(), szName, L"Crypto Provider") + L", minidriver " +
                CardTypeText(hCardTypes.Get(), szName, L"80000001") + L"\n";
    }
    return text.empty() ? L"no card types\n" : text;
}

const std::wstring& SimLastError()
{
    return g_lastError;
}

// Bytes are pairs of hex digits in either case, with spaces and colons only between pairs: "3B 8F"
// and "3b:8f" give {0x3B, 0x8F}, while "3 B", an odd digit count or no digits fail and leave
// *pBytes as it was.
bool SimParseHex(const std::wstring& text, std::vector<BYTE>* pBytes)
{
    std::vector<BYTE> bytes;
    int nHigh = -1;
    for (wchar_t ch : text)
    {
        int nValue;
        if (ch >= L'0' && ch <= L'9')
            nValue = ch - L'0';
        else if (ch >= L'a' && ch <= L'f')
            nValue = ch - L'a' + 10;
        else if (ch >= L'A' && ch <= L'F')
            nValue = ch - L'A' + 10;
        else if ((ch == L' ' || ch == L':') && nHigh < 0)
            continue;
        else
            return false;
        if (nHigh < 0)
        {
            nHigh = nValue;
            continue;
        }
        bytes.push_back(static_cast<BYTE>(nHigh * 16 + nValue));
        nHigh = -1;
    }
    if (nHigh >= 0 || bytes.empty())
        return false;
    *pBytes = bytes;
    return true;
}
