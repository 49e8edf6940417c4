// bench_agent_baseline: the least a program must do to keep "MY" in step with the cards in the
// readers, the limit the agent is measured against. One thread waits on every reader with one status
// call; the cards that one answer reports arrived have their keys' certificates read through the
// smart-card key storage provider and added, bound to their keys, with one resync and one commit for
// them all; the cards that left have theirs deleted the same way, before any arrival of that answer.
// (A commit of "MY" writes the whole store again under Wine, so a round per card costs the square of
// the cards that arrive together.)
//   bench_agent_baseline <ready-event-name>     (the event is set once the readers' states are known)
#include <windows.h>
#include <wincrypt.h>
#include <ncrypt.h>
#include <winscard.h>

#include <map>
#include <string>
#include <vector>

#include "CardTypeRules.h"
#include "CryptHandles.h"
#include "KeyPath.h"
#include "ScardContext.h"

namespace
{
// The key property that holds its encoded certificate, read below in two calls: the size first,
// then the bytes.
constexpr wchar_t kCardCertificateProperty[] = L"SmartCardKeyCertificate";

// What AddCards needs to add one certificate and bind it to its key: the encoded bytes, the key's
// name used as the container name, and the legacy key spec that picks the provider binding.
struct CardCertificate
{
    std::vector<BYTE> der;
    std::wstring container;
    DWORD dwLegacyKeySpec;
};

// Enumerates the keys in the scope formed from the reader name and collects each key's
// certificate. A key whose path, opening or property read fails is skipped, so a card without
// certificates, or a failed scope or provider, yields an empty list.
std::vector<CardCertificate> ReadCard(const wchar_t* pszReader)
{
    std::vector<CardCertificate> certificates;
    wchar_t szScope[kKeyPathChars];
    if (!FormatEnumScope(szScope, ARRAYSIZE(szScope), pszReader))
        return certificates;
    CNCryptObject provider;
    if (NCryptOpenStorageProvider(provider.Put(), MS_SMART_CARD_KEY_STORAGE_PROVIDER, 0) != ERROR_SUCCESS)
        return certificates;

    CNCryptBuffer enumState;
    // Taken once so each NCryptEnumKeys call continues from the state the previous one left; the
    // loop ends at the first call that does not succeed, the end of the keys included.
    PVOID* ppEnumState = enumState.Put();
    NCryptKeyName* pKeyName = nullptr;
    while (NCryptEnumKeys(provider.Get(), szScope, &pKeyName, ppEnumState, NCRYPT_SILENT_FLAG) == ERROR_SUCCESS)
    {
        // Owns this round's key name so it is freed with NCryptFreeBuffer on every path, the
        // continue statements included.
        CNCryptBuffer keyName(pKeyName);
        wchar_t szKeyPath[kKeyPathChars];
        CNCryptObject key;
        DWORD cb = 0;
        if (!FormatKeyPath(szKeyPath, ARRAYSIZE(szKeyPath), pszReader, pKeyName->pszName) ||
            NCryptOpenKey(provider.Get(), key.Put(), szKeyPath, pKeyName->dwLegacyKeySpec, NCRYPT_SILENT_FLAG) !=
                ERROR_SUCCESS ||
            NCryptGetProperty(key.Get(), kCardCertificateProperty, nullptr, 0, &cb, NCRYPT_SILENT_FLAG) != ERROR_SUCCESS)
            continue;
        CardCertificate certificate{std::vector<BYTE>(cb), pKeyName->pszName, pKeyName->dwLegacyKeySpec};
        if (NCryptGetProperty(key.Get(), kCardCertificateProperty, certificate.der.data(), cb, &cb,
                              NCRYPT_SILENT_FLAG) != ERROR_SUCCESS)
            continue;
        // The second call reports the bytes actually written, which may be fewer than the size the
        // first call gave.
        certificate.der.resize(cb);
        certificates.push_back(std::move(certificate));
    }
    return certificates;
}

// Keeps the current user's MY store open for the life of the program and, per reader name, the
// contexts it added, so a card leaving deletes what that card's arrival added.
class CStoreKeeper
{
public:
    CStoreKeeper() : m_store(CertOpenSystemStoreW(0, L"MY")) {}

    void AddCards(const std::vector<const wchar_t*>& readers)
    {
        if (readers.empty())
            return;
        // Every card is read before the store is touched, so one resync and one commit cover the
        // store work for all cards of one answer.
        std::vector<std::vector<CardCertificate>> cards;
        for (const wchar_t* pszReader : readers)
            cards.push_back(ReadCard(pszReader));
        CertControlStore(m_store.Get(), 0, CERT_STORE_CTRL_RESYNC, nullptr);
        for (size_t i = 0; i < readers.size(); ++i)
        {
            // operator[] creates the entry even for a card with no certificates; a second arrival
            // without a removal in between appends to the same list.
            std::vector<PCCERT_CONTEXT>& added = m_added[readers[i]];
            for (const CardCertificate& certificate : cards[i])
            {
                PCCERT_CONTEXT pCert = nullptr;
                // With replace-existing a certificate already in the store is replaced; pCert
                // receives the store's context, and its reference is kept in m_added until
                // RemoveCards frees it.
                if (!CertAddEncodedCertificateToStore(m_store.Get(), X509_ASN_ENCODING, certificate.der.data(),
                                                      static_cast<DWORD>(certificate.der.size()),
                                                      CERT_STORE_ADD_REPLACE_EXISTING, &pCert))
                    continue;
                // The key spec from enumeration picks provider name, type and key spec, and the
                // container is the key's own name, so the store entry leads back to the key on the
                // card.
                const KeyProvBinding binding = KeyProvBindingForLegacySpec(certificate.dwLegacyKeySpec);
                CRYPT_KEY_PROV_INFO info = {};
                info.pwszContainerName = const_cast<wchar_t*>(certificate.container.c_str());
                info.pwszProvName = const_cast<wchar_t*>(binding.pszProvName);
                info.dwProvType = binding.dwProvType;
                info.dwKeySpec = binding.dwKeySpec;
                CertSetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
                added.push_back(pCert);
            }
        }
        CertControlStore(m_store.Get(), 0, CERT_STORE_CTRL_COMMIT, nullptr);
    }

    // Resyncs once, deletes each remembered certificate of every leaving reader, drops that
    // reader's entry and commits once; a reader with no entry is skipped.
    void RemoveCards(const std::vector<const wchar_t*>& readers)
    {
        if (readers.empty())
            return;
        CertControlStore(m_store.Get(), 0, CERT_STORE_CTRL_RESYNC, nullptr);
        for (const wchar_t* pszReader : readers)
        {
            const auto it = m_added.find(pszReader);
            if (it == m_added.end())
                continue;
            for (PCCERT_CONTEXT pCert : it->second)
            {
                // After the resync the store lists its own copies: find ours by content.
                BYTE rgbHash[20];
                DWORD cbHash = sizeof(rgbHash);
                // A certificate whose hash cannot be read, or whose copy is not found, is left
                // alone, but our own reference is freed in every case.
                if (CertGetCertificateContextProperty(pCert, CERT_SHA1_HASH_PROP_ID, rgbHash, &cbHash))
                {
                    CRYPT_HASH_BLOB hash = {cbHash, rgbHash};
                    if (PCCERT_CONTEXT pInStore = CertFindCertificateInStore(m_store.Get(), X509_ASN_ENCODING, 0,
                                                                             CERT_FIND_SHA1_HASH, &hash, nullptr))
                        CertDeleteCertificateFromStore(pInStore);
                }
                CertFreeCertificateContext(pCert);
            }
            m_added.erase(it);
        }
        CertControlStore(m_store.Get(), 0, CERT_STORE_CTRL_COMMIT, nullptr);
    }

private:
    CCertStore m_store;
    // Reader name to the contexts added for its card; each holds one reference, released only in
    // RemoveCards.
    std::map<std::wstring, std::vector<PCCERT_CONTEXT>> m_added;
};

// Two calls: the first gives the list's length in characters, the second fills it. The list is a
// run of strings ended by an empty one, so the loop stops there; a failed call or no readers gives
// an empty list, and wmain then ends with 1.
std::vector<std::wstring> ListReaders(SCARDCONTEXT hContext)
{
    std::vector<std::wstring> readers;
    DWORD cch = 0;
    if (SCardListReadersW(hContext, nullptr, nullptr, &cch) != SCARD_S_SUCCESS || cch == 0)
        return readers;
    std::vector<wchar_t> list(cch, L'\0');
    if (SCardListReadersW(hContext, nullptr, list.data(), &cch) != SCARD_S_SUCCESS)
        return readers;
    for (const wchar_t* psz = list.data(); *psz != L'\0'; psz += wcslen(psz) + 1)
        readers.emplace_back(psz);
    return readers;
}
}  // namespace

int wmain(int argc, wchar_t** argv)
{
    // 2 when the event name is missing; 1 when the event cannot be opened, the smart-card context
    // cannot be made or there is no reader.
    if (argc < 2)
        return 2;
    // Opened, not created, so the event must already exist under that name; only the right to set
    // it is asked for.
    CKernelHandle ready(OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[1]));
    CScardContext context;
    if (!ready || SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, context.Put()) != SCARD_S_SUCCESS)
        return 1;
    const std::vector<std::wstring> readers = ListReaders(context.Get());
    if (readers.empty())
        return 1;
    // One state per reader; szReader points into readers, which lives until wmain ends, and that
    // same pointer serves the keeper as the reader's name.
    std::vector<SCARD_READERSTATEW> states(readers.size());
    for (size_t i = 0; i < readers.size(); ++i)
    {
        states[i].szReader = readers[i].c_str();
        // Unaware makes the first status call report each reader's state at once, so a card
        // already in a reader counts as arrived in the first round.
        states[i].dwCurrentState = SCARD_STATE_UNAWARE;
    }

    CStoreKeeper keeper;
    bool bFirst = true;
    for (;;)
    {
        // The first call does not wait, so readiness is signalled even when nothing changes; later
        // calls wait until some reader changes. A timeout is handled like success with no change.
        const LONG lResult = SCardGetStatusChangeW(context.Get(), bFirst ? 0 : INFINITE, states.data(),
                                                   static_cast<DWORD>(states.size()));
        if (lResult != SCARD_S_SUCCESS && lResult != static_cast<LONG>(SCARD_E_TIMEOUT))
            return 1;
        std::vector<const wchar_t*> arrived;
        std::vector<const wchar_t*> left;
        for (SCARD_READERSTATEW& state : states)
        {
            // The changed bit is dropped before the state is stored back, so the next call waits
            // for a change from what was just seen. A reader whose card is in at start goes from
            // unaware, without the present bit, to present and lands in arrived.
            const DWORD dwNow = state.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
            const bool bWasPresent = (state.dwCurrentState & SCARD_STATE_PRESENT) != 0;
            const bool bIsPresent = (dwNow & SCARD_STATE_PRESENT) != 0;
            state.dwCurrentState = dwNow;
            if (bIsPresent && !bWasPresent)
                arrived.push_back(state.szReader);
            else if (!bIsPresent && bWasPresent)
                left.push_back(state.szReader);
        }
        // Removals go first: were an arriving card to carry a certificate that a leaving card had,
        // adding first would let the hash search delete the copy just added.
        keeper.RemoveCards(left);
        keeper.AddCards(arrived);
        // Set only after the first round's certificates are committed, so whoever waits sees MY
        // already matching the cards present at start.
        if (bFirst)
            SetEvent(ready.Get());
        bFirst = false;
    }
}
