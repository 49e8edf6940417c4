// Fuzz target: the agent's card-type rules and key names. One input holds, length-prefixed in turn:
//   u8 n, n bytes         the ATR a reader reports
//   u8 n, n bytes, n bytes a registered ATR and its mask
//   u16 n, n UTF-16 units  a "Crypto Provider" value as read from the registry (not terminated)
//   u16 n, n UTF-16 units  an "80000001" (minidriver) value, likewise
//   u8 n, n UTF-16 units   a provider name on a certificate (terminated here)
//   u32                    a legacy key spec
//   u16 cch                the buffer size for key names
//   u8 n, n UTF-16 units   a reader name;  u8 n, n UTF-16 units  a key name
//   u8 n, n UTF-16 units   a certificate's description, as any program may write it (not terminated)
//   u32, u32, u64          an agent instance to mark a certificate with
// A short input leaves the rest empty. Every buffer has exactly its size, so a read past it is a finding.
#include "FuzzCheck.h"
#include "KeyPath.h"
#include "CardTypeRules.h"
#include "OwnerMark.h"

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace
{
class CInput
{
public:
    CInput(const uint8_t* pData, size_t cbData) : m_pData(pData), m_cbLeft(cbData) {}

    uint32_t Number(size_t cb)
    {
        uint32_t value = 0;
        for (size_t i = 0; i < cb && m_cbLeft > 0; ++i, --m_cbLeft)
            value |= static_cast<uint32_t>(*m_pData++) << (8 * i);
        return value;
    }
    std::vector<uint8_t> Bytes(size_t cb)
    {
        cb = cb < m_cbLeft ? cb : m_cbLeft;
        std::vector<uint8_t> bytes(m_pData, m_pData + cb);
        m_pData += cb;
        m_cbLeft -= cb;
        return bytes;
    }
    // Registry text: UTF-16 little-endian units; an odd last byte is the low half of a unit.
    std::vector<wchar_t> Units(size_t cch)
    {
        const std::vector<uint8_t> bytes = Bytes(cch * 2);
        std::vector<wchar_t> units((bytes.size() + 1) / 2);
        for (size_t i = 0; i < bytes.size(); ++i)
            units[i / 2] = static_cast<wchar_t>(units[i / 2] | (bytes[i] << (8 * (i % 2))));
        return units;
    }

private:
    const uint8_t* m_pData;
    size_t m_cbLeft;
};

std::wstring Terminated(const std::vector<wchar_t>& units)
{
    return std::wstring(units.begin(), units.end()).c_str();
}

wchar_t AsciiLower(wchar_t ch)
{
    return (ch >= L'A' && ch <= L'Z') ? static_cast<wchar_t>(ch - L'A' + L'a') : ch;
}

void CheckAtr(const std::vector<uint8_t>& card, const std::vector<uint8_t>& registered, const std::vector<uint8_t>& mask)
{
    bool bExpected = card.size() == registered.size() && registered.size() <= kMaxAtrLength;
    for (size_t i = 0; bExpected && i < registered.size(); ++i)
        bExpected = (card[i] & mask[i]) == registered[i];
    const bool bMatch = AtrMatches(card.data(), static_cast<uint32_t>(card.size()), registered.data(), mask.data(),
                                   static_cast<uint32_t>(registered.size()));
    FUZZ_CHECK(bMatch == bExpected);
    // The verdict that tavrodiag words: the same decision, and the first byte that differs.
    uint32_t index = 0;
    const AtrResult result = CompareAtr(card.data(), static_cast<uint32_t>(card.size()), registered.data(),
                                        mask.data(), static_cast<uint32_t>(registered.size()), &index);
    FUZZ_CHECK((result == AtrResult::Match) == bMatch);
    if (result == AtrResult::MaskedBytes)
    {
        FUZZ_CHECK(index < registered.size() && (card[index] & mask[index]) != registered[index]);
        for (uint32_t i = 0; i < index; ++i)
            FUZZ_CHECK((card[i] & mask[i]) == registered[i]);
    }
}

// The card-type tests in their order: the first read or value that fails names the result.
void CheckCardType(const std::vector<wchar_t>& provider, const std::vector<wchar_t>& minidriver, uint32_t dwReads)
{
    CardTypeRead read;
    read.provider = static_cast<ValueRead>(dwReads & 3);
    read.pszProvider = provider.data();
    read.cchProvider = provider.size();
    read.minidriver = static_cast<ValueRead>((dwReads >> 2) & 3);
    read.pszMinidriver = minidriver.data();
    read.cchMinidriver = minidriver.size();
    read.atr = static_cast<ValueRead>((dwReads >> 4) & 3);
    read.mask = static_cast<ValueRead>((dwReads >> 6) & 3);
    CardTypeResult expected = CardTypeResult::Accepted;
    if (read.provider != ValueRead::Ok || !IsBaseSmartCardProviderValue(provider.data(), provider.size()))
        expected = CardTypeResult::Provider;
    else if (read.minidriver != ValueRead::Ok || !IsOwnMinidriverValue(minidriver.data(), minidriver.size()))
        expected = CardTypeResult::Minidriver;
    else if (read.atr != ValueRead::Ok)
        expected = CardTypeResult::Atr;
    else if (read.mask != ValueRead::Ok)
        expected = CardTypeResult::Mask;
    FUZZ_CHECK(CheckCardType(read) == expected);
}

void CheckProviderValue(const std::vector<wchar_t>& value)
{
    const size_t cchName = wcslen(kBaseSmartCardProvider) + 1;
    const bool bExpected = value.size() >= cchName && wmemcmp(value.data(), kBaseSmartCardProvider, cchName) == 0;
    FUZZ_CHECK(IsBaseSmartCardProviderValue(value.data(), value.size()) == bExpected);
}

void CheckMinidriverValue(const std::vector<wchar_t>& value)
{
    const std::wstring text = Terminated(value);
    const std::wstring name = kMinidriverFileName;
    bool bExpected = text.size() >= name.size();
    for (size_t i = 0; bExpected && i < name.size(); ++i)
        bExpected = AsciiLower(text[text.size() - name.size() + i]) == AsciiLower(name[i]);
    FUZZ_CHECK(IsOwnMinidriverValue(value.data(), value.size()) == bExpected);
}

void CheckProviderName(const std::wstring& name)
{
    FUZZ_CHECK(IsSmartCardProviderName(name.c_str()) ==
               (name == kBaseSmartCardProvider || name == kSmartCardKeyStorageProvider));
}

void CheckBinding(uint32_t dwLegacyKeySpec)
{
    const KeyProvBinding binding = KeyProvBindingForLegacySpec(dwLegacyKeySpec);
    FUZZ_CHECK(IsSmartCardProviderName(binding.pszProvName));
    if (dwLegacyKeySpec == 1 || dwLegacyKeySpec == 2)
        FUZZ_CHECK(wcscmp(binding.pszProvName, kBaseSmartCardProvider) == 0 && binding.dwProvType == 1 &&
                   binding.dwKeySpec == dwLegacyKeySpec);
    else
        FUZZ_CHECK(wcscmp(binding.pszProvName, kSmartCardKeyStorageProvider) == 0 && binding.dwProvType == 0 &&
                   binding.dwKeySpec == 0);
}

// A key name is made whole with its NUL or not at all.
void CheckKeyName(bool bMade, const std::vector<wchar_t>& buffer, const std::wstring& expected)
{
    FUZZ_CHECK(bMade == (expected.size() + 1 <= buffer.size()));
    if (bMade)
        FUZZ_CHECK(wcscmp(buffer.data(), expected.c_str()) == 0);
    else if (!buffer.empty())
        FUZZ_CHECK(buffer[0] == L'\0');
}

void CheckKeyPaths(size_t cchBuffer, const std::wstring& reader, const std::wstring& key)
{
    const std::wstring scope = L"\\\\.\\" + reader + L"\\";
    std::vector<wchar_t> buffer(cchBuffer, L'#');
    CheckKeyName(FormatEnumScope(buffer.data(), buffer.size(), reader.c_str()), buffer, scope);
    buffer.assign(cchBuffer, L'#');
    CheckKeyName(FormatKeyPath(buffer.data(), buffer.size(), reader.c_str(), key.c_str()), buffer, scope + key);
}
// A description is taken for a mark only if it says again exactly what the mark made from it says.
void CheckOwnerMarkText(const std::vector<wchar_t>& description)
{
    AgentInstance parsed = {};
    if (!ParseOwnerMark(description.data(), description.size(), &parsed))
        return;
    wchar_t szMark[kOwnerMarkChars];
    FUZZ_CHECK(FormatOwnerMark(parsed, szMark, kOwnerMarkChars));
    AgentInstance again = {};
    FUZZ_CHECK(ParseOwnerMark(szMark, wcslen(szMark), &again) && again == parsed);
}

// Every instance makes a mark that fits its buffer and reads back as that instance, with or without
// its NUL; one unit less of buffer never yields a cut-off mark.
void CheckOwnerMarkRoundTrip(const AgentInstance& instance)
{
    wchar_t szMark[kOwnerMarkChars];
    FUZZ_CHECK(FormatOwnerMark(instance, szMark, kOwnerMarkChars));
    const size_t cch = wcslen(szMark);
    AgentInstance parsed = {};
    FUZZ_CHECK(ParseOwnerMark(szMark, cch, &parsed) && parsed == instance);
    FUZZ_CHECK(ParseOwnerMark(szMark, cch + 1, &parsed) && parsed == instance);
    FUZZ_CHECK(!ParseOwnerMark(szMark, cch - 1, &parsed));
    std::vector<wchar_t> tight(cch, L'#');
    FUZZ_CHECK(!FormatOwnerMark(instance, tight.data(), tight.size()) && tight[0] == L'\0');
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData)
{
    CInput input(pData, cbData);
    const std::vector<uint8_t> card = input.Bytes(input.Number(1));
    const size_t cbRegistered = input.Number(1);
    const std::vector<uint8_t> registered = input.Bytes(cbRegistered);
    std::vector<uint8_t> mask = input.Bytes(cbRegistered);
    mask.resize(registered.size(), 0xFF);  // a short input still gives the mask the ATR's length
    const std::vector<wchar_t> provider = input.Units(input.Number(2));
    const std::vector<wchar_t> minidriver = input.Units(input.Number(2));
    const std::wstring provName = Terminated(input.Units(input.Number(1)));
    const uint32_t dwLegacyKeySpec = input.Number(4);
    const size_t cchKeyName = input.Number(2) % 1024;
    const std::wstring reader = Terminated(input.Units(input.Number(1)));
    const std::wstring key = Terminated(input.Units(input.Number(1)));
    const std::vector<wchar_t> description = input.Units(input.Number(1));
    AgentInstance instance = {};
    instance.dwSessionId = input.Number(4);
    instance.dwProcessId = input.Number(4);
    instance.ullStartTime = input.Number(4) | (static_cast<uint64_t>(input.Number(4)) << 32);
    const uint32_t dwReads = input.Number(1);  // last, so that the seeds made before it keep their meaning

    CheckAtr(card, registered, mask);
    CheckProviderValue(provider);
    CheckMinidriverValue(minidriver);
    CheckCardType(provider, minidriver, dwReads);
    CheckProviderName(provName);
    CheckBinding(dwLegacyKeySpec);
    CheckKeyPaths(cchKeyName, reader, key);
    // The key names the agent really makes, in its own buffer size.
    CheckKeyPaths(kKeyPathChars, reader, key);
    CheckOwnerMarkText(description);
    CheckOwnerMarkRoundTrip(instance);
    return 0;
}
