#pragma once
// The diagnosis as it is printed: sections of findings, problems marked where they are found, and a
// summary of the problems in the last lines.
#include "ConsoleOut.h"

#include <string>
#include <vector>

class CReport
{
public:
    explicit CReport(CConsoleOut& out) : m_out(out) {}
    CReport(const CReport&) = delete;
    CReport& operator=(const CReport&) = delete;

    void Section(const std::wstring& title);
    // A finding, indented by level.
    void Item(const std::wstring& text, int level = 1);
    // A finding that explains why certificates do not appear; repeated in the summary.
    void Problem(const std::wstring& text, int level = 1);

    size_t ProblemCount() const { return m_problems.size(); }
    // Prints the summary; returns the exit code (0 nothing wrong, 1 a problem found).
    int Finish();

private:
    CConsoleOut& m_out;
    std::vector<std::wstring> m_problems;
};
