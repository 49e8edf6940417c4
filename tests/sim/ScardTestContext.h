#pragma once
// A PC/SC context for a test, established at construction; Result() says how that went, so a case can
// assert on it (the product's holder, CScardContext, only owns a context that already exists).
#include <windows.h>
#include <winscard.h>

class CContext
{
public:
    CContext() { m_lResult = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &m_hContext); }
    ~CContext()
    {
        if (m_lResult == SCARD_S_SUCCESS)
            SCardReleaseContext(m_hContext);
    }
    CContext(const CContext&) = delete;
    CContext& operator=(const CContext&) = delete;
    SCARDCONTEXT Get() const { return m_hContext; }
    LONG Result() const { return m_lResult; }

private:
    SCARDCONTEXT m_hContext = 0;
    LONG m_lResult = 0;
};
