#pragma once
// The diagnosis as it is printed: sections of findings, problems marked where they are found (with what
// is at fault and what to do), and a summary in the last lines. Every line also goes to the report's
// text, which --report saves.
#include "ConsoleOut.h"

#include <string>
#include <vector>

// What a problem lies with, so that a help desk knows whom to send: the user's card, the reader, or
// this PC's setup (software, services, registry).
enum class Fault
{
    Card,
    Reader,
    Pc,
};

// The outcome of a diagnosis, and its exit code.
enum class Outcome
{
    InOrder = 0,         // everything checked is in order
    Problem = 1,         // a problem was found
    NothingToCheck = 3,  // nothing is wrong, but no card was in a reader to check
};

class CReport
{
public:
    explicit CReport(CConsoleOut& out) : m_out(out) {}
    CReport(const CReport&) = delete;
    CReport& operator=(const CReport&) = delete;

    void Line(const std::wstring& text);
    void Section(const std::wstring& title);
    // A finding, indented by level.
    void Item(const std::wstring& text, int level = 1);
    // A finding that explains why certificates do not appear, what is at fault and what to do; repeated in
    // the summary.
    void Problem(Fault fault, const std::wstring& text, const std::wstring& cure, int level = 1);
    // No card was in a reader: there was nothing to check (not a problem by itself).
    void NothingToCheck(const std::wstring& why) { m_nothingToCheck = why; }

    size_t ProblemCount() const { return m_problems.size(); }
    // Prints the summary; returns the outcome.
    Outcome Finish();
    // Every line printed so far, each ending in "\r\n".
    const std::wstring& Text() const { return m_text; }

private:
    CConsoleOut& m_out;
    std::vector<std::wstring> m_problems;
    std::wstring m_nothingToCheck;
    std::wstring m_text;
};
