#include "Report.h"

void CReport::Section(const std::wstring& title)
{
    m_out.Line(L"");
    m_out.Line(title);
}

void CReport::Item(const std::wstring& text, int level)
{
    m_out.Line(std::wstring(static_cast<size_t>(level) * 2, L' ') + text);
}

void CReport::Problem(const std::wstring& text, int level)
{
    Item(L"PROBLEM: " + text, level);
    m_problems.push_back(text);
}

int CReport::Finish()
{
    m_out.Line(L"");
    if (m_problems.empty())
    {
        m_out.Line(L"Summary: everything checked is in order.");
        return 0;
    }
    m_out.Line(L"Summary: " + std::to_wstring(m_problems.size()) +
               (m_problems.size() == 1 ? L" problem found:" : L" problems found:"));
    for (size_t i = 0; i < m_problems.size(); i++)
        m_out.Line(L"  " + std::to_wstring(i + 1) + L". " + m_problems[i]);
    return 1;
}
