#include "Figures.h"

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "TextConv.h"

namespace
{
void WriteUtf8(FILE* pFile, const std::wstring& text)
{
    const std::string utf8 = WideToUtf8(text);
    fwrite(utf8.data(), 1, utf8.size(), pFile);
    fflush(pFile);
}

std::wstring Triple(const std::vector<double>& values)
{
    if (values.empty())
        return L"—";
    if (values.size() == 1)
        return FormatNumber(values[0]);
    return FormatNumber(Percentile(values, 0)) + L" / " + FormatNumber(Median(values)) + L" / " +
           FormatNumber(Percentile(values, 95));
}

std::wstring FormatRatio(double ratio)
{
    if (!std::isfinite(ratio) || ratio <= 0)
        return L"—";
    return FormatNumber(ratio) + L"×";
}

std::wstring GoalText(const CGoal& goal, double ratio, double median, const std::wstring& unit)
{
    std::wstring text;
    bool bMet = true;
    switch (goal.kind)
    {
    case CGoal::None:
        return L"";
    case CGoal::RatioAtMost:
        text = L"≤ " + FormatNumber(goal.ratio) + L"×";
        bMet = ratio <= goal.ratio;
        break;
    case CGoal::RatioAtLeast:
        text = L"≥ " + FormatNumber(goal.ratio) + L"×";
        bMet = ratio >= goal.ratio;
        break;
    case CGoal::MedianAtMost:
        text = L"≤ " + FormatNumber(goal.median) + L" " + unit;
        bMet = median <= goal.median;
        break;
    case CGoal::RatioAtMostAndMedianAtMost:
        text = L"≤ " + FormatNumber(goal.ratio) + L"×, ≤ " + FormatNumber(goal.median) + L" " + unit;
        bMet = ratio <= goal.ratio && median <= goal.median;
        break;
    }
    return text + (bMet ? L": met" : L": **not met**");
}
}  // namespace

double NowMs()
{
    static const double s_msPerTick = [] {
        LARGE_INTEGER frequency = {};
        QueryPerformanceFrequency(&frequency);
        return 1000.0 / static_cast<double>(frequency.QuadPart);
    }();
    LARGE_INTEGER counter = {};
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) * s_msPerTick;
}

double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
    if (rank > 0)
        --rank;
    return values[std::min(rank, values.size() - 1)];
}

double Median(const std::vector<double>& values)
{
    if (values.empty())
        return 0;
    std::vector<double> sorted(values);
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

double Mean(const std::vector<double>& values)
{
    double sum = 0;
    for (double value : values)
        sum += value;
    return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

double Slope(const std::vector<double>& x, const std::vector<double>& y)
{
    const size_t n = std::min(x.size(), y.size());
    if (n < 2)
        return 0;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = 0; i < n; ++i)
    {
        sx += x[i];
        sy += y[i];
        sxx += x[i] * x[i];
        sxy += x[i] * y[i];
    }
    const double denominator = static_cast<double>(n) * sxx - sx * sx;
    return denominator == 0 ? 0 : (static_cast<double>(n) * sxy - sx * sy) / denominator;
}

std::wstring FormatNumber(double value)
{
    wchar_t szText[64];
    const double magnitude = std::fabs(value);
    const wchar_t* pszFormat = magnitude >= 100 ? L"%.0f" : magnitude >= 10 ? L"%.1f" : magnitude >= 0.1 ? L"%.2f" : L"%.3f";
    if (value == 0)
        pszFormat = L"%.0f";
    swprintf(szText, ARRAYSIZE(szText), pszFormat, value);
    return szText;
}

CFigure::CFigure(const std::wstring& name, const wchar_t* pszUnit, const wchar_t* pszAgainst, CGoal goal)
    : m_name(name), m_unit(pszUnit), m_against(pszAgainst), m_goal(goal)
{
}

void CFigure::BeginRound()
{
    m_rounds.emplace_back();
}

void CFigure::AddSubject(double value)
{
    if (m_rounds.empty())
        BeginRound();
    m_subject.push_back(value);
    m_rounds.back().subject.push_back(value);
}

void CFigure::AddBaseline(double value)
{
    if (m_rounds.empty())
        BeginRound();
    m_baseline.push_back(value);
    m_rounds.back().baseline.push_back(value);
}

void CFigure::AppendNote(const std::wstring& note)
{
    m_note += m_note.empty() ? note : L"; " + note;
}

std::vector<double> CFigure::RoundRatios() const
{
    std::vector<double> ratios;
    for (const CRound& round : m_rounds)
    {
        const double baseline = m_bCompareMeans ? Mean(round.baseline) : Median(round.baseline);
        if (round.subject.empty() || baseline <= 0)
            continue;
        ratios.push_back((m_bCompareMeans ? Mean(round.subject) : Median(round.subject)) / baseline);
    }
    return ratios;
}

double CFigure::Ratio() const
{
    // Each round sets the two programs side by side under the same load: its ratio is the fair one,
    // and the median of those resists a round that the machine's load spoiled.
    const std::vector<double> roundRatios = RoundRatios();
    if (roundRatios.size() > 1)
        return Median(roundRatios);
    const double baseline = m_bCompareMeans ? Mean(m_baseline) : Median(m_baseline);
    const double subject = m_bCompareMeans ? Mean(m_subject) : Median(m_subject);
    return baseline > 0 && !m_subject.empty() ? subject / baseline : 0;
}

void CFigure::Print(FILE* pFile) const
{
    std::wstring line = L"| " + m_name + L" | " + m_unit + L" | " + m_against + L" | ";
    if (Failed())
    {
        line += L"not measured: " + m_failure + L" | | | | | " + m_note + L" |\n";
        WriteUtf8(pFile, line);
        return;
    }
    const std::vector<double> roundRatios = RoundRatios();
    const std::wstring spread = roundRatios.size() > 1
                                    ? FormatNumber(Percentile(roundRatios, 0)) + L"–" +
                                          FormatNumber(Percentile(roundRatios, 100)) + L"× (" +
                                          std::to_wstring(roundRatios.size()) + L" rounds)"
                                    : L"—";
    line += Triple(m_subject) + L" | " + Triple(m_baseline) + L" | " + FormatRatio(Ratio()) + L" | " + spread +
            L" | " + GoalText(m_goal, Ratio(), Median(m_subject), m_unit) + L" | " + m_note + L" |\n";
    WriteUtf8(pFile, line);
}

void PrintTableHeader()
{
    WriteUtf8(stdout, L"| figure | unit | baseline | program min / median / p95 | baseline min / median / p95 | "
                      L"ratio | ratio by round | goal | note |\n"
                      L"|---|---|---|---|---|---|---|---|---|\n");
}

void PrintSection(const wchar_t* pszTitle)
{
    WriteUtf8(stdout, std::wstring(L"| **") + pszTitle + L"** | | | | | | | | |\n");
}

void Progress(const wchar_t* pszFormat, ...)
{
    wchar_t szText[1024];
    va_list args;
    va_start(args, pszFormat);
    _vsnwprintf_s(szText, ARRAYSIZE(szText), _TRUNCATE, pszFormat, args);
    va_end(args);
    WriteUtf8(stderr, std::wstring(L"bench: ") + szText + L"\n");
}
