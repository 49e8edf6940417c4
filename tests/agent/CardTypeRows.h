#pragma once
// Card-type rows in HKLM\SOFTWARE\Microsoft\Cryptography\Calais\SmartCards, written by a test and
// removed again by the same object.
#include <windows.h>

#include <string>
#include <vector>

struct CardTypeRow
{
    std::wstring name;
    const wchar_t* pszProvider;    // null: no "Crypto Provider" value
    const wchar_t* pszMinidriver;  // null: no "80000001" value
    std::vector<BYTE> atr;
    std::vector<BYTE> mask;
};

class CCardTypeRows
{
public:
    CCardTypeRows() = default;
    ~CCardTypeRows() { Clear(); }
    CCardTypeRows(const CCardTypeRows&) = delete;
    CCardTypeRows& operator=(const CCardTypeRows&) = delete;

    bool Add(const CardTypeRow& row);
    void Clear();

private:
    std::vector<std::wstring> m_names;
};

// A registered card type as the agent's own middleware would write it.
CardTypeRow RegisteredRow(const std::wstring& name, const std::vector<BYTE>& atr, const std::vector<BYTE>& mask);

std::vector<BYTE> Bytes(std::initializer_list<int> values);
