#pragma once
// Figures of the benchmark and the table they are printed in. A figure holds the samples of the
// program under test and of its baseline, taken in interleaved rounds; its row shows both as
// min / median / p95, the ratio with its 95% interval (a bootstrap over the rounds) and how far the
// ratio moved from round to round. A goal counts as met or not met only when the interval says so.
#include <cstdio>
#include <string>
#include <vector>

// Milliseconds from the performance counter.
double NowMs();

// Nearest-rank percentile (p from 0 to 100); 0 for no values.
double Percentile(std::vector<double> values, double p);
double Median(const std::vector<double>& values);
// Least-squares slope of y over x; 0 for fewer than two points.
double Slope(const std::vector<double>& x, const std::vector<double>& y);

// What the project asks of a figure; checked on the ratio of the medians or on the median itself.
struct CGoal
{
    enum Kind
    {
        None,
        RatioAtMost,
        RatioAtLeast,
        MedianAtMost,
        RatioAtMostAndMedianAtMost,
    };
    Kind kind = None;
    double ratio = 0;
    double median = 0;
};

enum class GoalState
{
    None,       // no goal
    Met,        // the whole interval is on the right side of the goal
    NotMet,     // the whole interval is on the wrong side
    Undecided,  // the interval straddles the goal: more rounds are needed
};

class CFigure
{
public:
    // pszAgainst names the baseline; pszUnit is printed after the figure's name.
    CFigure(const std::wstring& name, const wchar_t* pszUnit, const wchar_t* pszAgainst, CGoal goal = CGoal());

    // Samples from here on belong to a new round (the spread compares rounds).
    void BeginRound();
    void AddSubject(double value);
    void AddBaseline(double value);
    void SetNote(const std::wstring& note) { m_note = note; }
    void AppendNote(const std::wstring& note);
    // A figure that could not be measured prints its reason instead of numbers.
    void SetFailed(const std::wstring& reason) { m_failure = reason; }
    bool Failed() const { return !m_failure.empty(); }

    // Program / baseline: the median of the rounds' ratios of medians; the ratio of all samples when there
    // are not two rounds to compare.
    double Ratio() const;
    // The ratio's 95% interval: percentiles of the ratio over rounds drawn again with replacement
    // (a bootstrap, seeded, so a run prints the same interval for the same samples). False with fewer
    // than three rounds.
    bool Interval(double* pLow, double* pHigh) const;
    GoalState Goal() const;
    size_t Rounds() const { return m_rounds.size(); }

    // One line of the Markdown table.
    void Print(FILE* pFile) const;

private:
    std::vector<double> RoundRatios() const;
    // The ratio over the given rounds (indexes into m_rounds, repeats allowed).
    double RatioOver(const std::vector<size_t>& rounds) const;

    struct CRound
    {
        std::vector<double> subject;
        std::vector<double> baseline;
    };

    std::wstring m_name;
    std::wstring m_unit;
    std::wstring m_against;
    CGoal m_goal;
    std::vector<double> m_subject;
    std::vector<double> m_baseline;
    std::vector<CRound> m_rounds;
    std::wstring m_note;
    std::wstring m_failure;
};

// The table's header lines.
void PrintTableHeader();
// A section line inside the table.
void PrintSection(const wchar_t* pszTitle);
// Progress for the person watching; goes to stderr so the table stays clean.
void Progress(const wchar_t* pszFormat, ...);

std::wstring FormatNumber(double value);

// The machine's load while a figure was taken: the 1-minute load average read at its start and end.
struct CLoadSpan
{
    double start = -1;
    double end = -1;
};
// The 1-minute load average of the machine (Linux /proc/loadavg through Wine); -1 when unknown.
double LoadAverageNow();
// "load 1.2–3.4", with a warning when the load was above the number of cores.
std::wstring LoadNote(const CLoadSpan& load);
// True when the load was above the number of cores at either end.
bool IsLoadHigh(const CLoadSpan& load);
