/*
 * Builds the printed diagnosis. Every line goes both to the console and to m_text, and each
 * problem is printed where it is found and also kept for the summary. Finish comes last: it prints
 * the summary from the kept problems and picks the outcome.
 */
#include "Report.h"

namespace
{
// Pc and any value outside the enum both give "this PC".
const wchar_t* FaultWords(Fault fault)
{
    switch (fault)
    {
    case Fault::Card:
        return L"the card";
    case Fault::Reader:
        return L"the reader";
    case Fault::Pc:
        break;
    }
    return L"this PC";
}
}  // namespace

void CReport::Line(const std::wstring& text)
{
    m_out.Line(text);
    m_text += text + L"\r\n";
}

void CReport::Section(const std::wstring& title)
{
    Line(L"");
    Line(title);
}

void CReport::Item(const std::wstring& text, int level)
{
    // Two spaces per level, so level 2 indents by four.
    Line(std::wstring(static_cast<size_t>(level) * 2, L' ') + text);
}

void CReport::Problem(Fault fault, const std::wstring& text, const std::wstring& cure, int level)
{
    const std::wstring advice = std::wstring(L"at fault: ") + FaultWords(fault) + L"; what to do: " + cure;
    Item(L"PROBLEM: " + text, level);
    // The advice sits one level deeper than its problem.
    Item(advice, level + 1);
    m_problems.push_back(text + L" (" + advice + L")");
}

Outcome CReport::Finish()
{
    Line(L"");
    // A nothing-to-check note decides the outcome only when no problem was recorded.
    if (m_problems.empty())
    {
        if (!m_nothingToCheck.empty())
        {
            Line(L"Summary: nothing to check: " + m_nothingToCheck + L".");
            return Outcome::NothingToCheck;
        }
        Line(L"Summary: everything checked is in order.");
        return Outcome::InOrder;
    }
    // Two problems print "Summary: 2 problems found:", then numbered lines "  1. …" and "  2. …",
    // each followed by its advice in brackets.
    Line(L"Summary: " + std::to_wstring(m_problems.size()) +
         (m_problems.size() == 1 ? L" problem found:" : L" problems found:"));
    for (size_t i = 0; i < m_problems.size(); i++)
        Line(L"  " + std::to_wstring(i + 1) + L". " + m_problems[i]);
    return Outcome::Problem;
}
