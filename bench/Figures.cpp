/*
 * Computes the benchmark's statistics and prints each figure as one row of a Markdown table. A
 * CFigure keeps every subject and baseline sample twice: in flat lists for the min / median / p95
 * columns, and grouped by round for the ratio. Ratio, Interval and Goal are all built on per-round
 * ratios of medians, and the interval comes from a fixed-seed bootstrap over those rounds. Print
 * pulls these together into one line. The free helpers cover timing, percentiles, slope, number
 * formatting and reading Linux's load average through Wine's paths.
 */
#include "Figures.h"

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "TextConv.h"

namespace
{
// Each write is flushed, so rows and progress lines appear as soon as they are written, even if
// the run stops partway.
void WriteUtf8(FILE* pFile, const std::wstring& text)
{
    const std::string utf8 = WideToUtf8(text);
    fwrite(utf8.data(), 1, utf8.size(), pFile);
    fflush(pFile);
}

// A single value is printed alone. Otherwise Percentile at 0 gives the minimum, because its rank
// ceil(0) is 0.
std::wstring Triple(const std::vector<double>& values)
{
    if (values.empty())
        return L"—";
    if (values.size() == 1)
        return FormatNumber(values[0]);
    return FormatNumber(Percentile(values, 0)) + L" / " + FormatNumber(Median(values)) + L" / " +
           FormatNumber(Percentile(values, 95));
}

// Ratio returns 0 when there is no usable baseline, so a zero, negative or non-finite ratio prints
// as a dash instead of "0×".
std::wstring FormatRatio(double ratio)
{
    if (!std::isfinite(ratio) || ratio <= 0)
        return L"—";
    return FormatNumber(ratio) + L"×";
}

// The unit appears only in median goals. Any state other than Met or NotMet, Undecided included,
// reaches the default branch.
std::wstring GoalText(const CGoal& goal, GoalState state, const std::wstring& unit)
{
    std::wstring text;
    switch (goal.kind)
    {
    case CGoal::None:
        return L"";
    case CGoal::RatioAtMost:
        text = L"≤ " + FormatNumber(goal.ratio) + L"×";
        break;
    case CGoal::RatioAtLeast:
        text = L"≥ " + FormatNumber(goal.ratio) + L"×";
        break;
    case CGoal::MedianAtMost:
        text = L"≤ " + FormatNumber(goal.median) + L" " + unit;
        break;
    case CGoal::RatioAtMostAndMedianAtMost:
        text = L"≤ " + FormatNumber(goal.ratio) + L"×, ≤ " + FormatNumber(goal.median) + L" " + unit;
        break;
    }
    switch (state)
    {
    case GoalState::Met:
        return text + L": met";
    case GoalState::NotMet:
        return text + L": **not met**";
    default:
        return text + L": **undecided** (the interval straddles the goal)";
    }
}

// A small fixed-seed generator: the bootstrap must not depend on the C runtime's rand.
class CSplitMix
{
public:
    explicit CSplitMix(unsigned long long seed) : m_state(seed) {}
    // Returns a value in [0, n), so n must not be 0. Interval calls this only once at least three
    // usable rounds exist.
    size_t Below(size_t n)
    {
        unsigned long long z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<size_t>((z ^ (z >> 31)) % n);
    }

private:
    unsigned long long m_state;
};

// With 2000 draws, the 2.5th percentile is rank ceil(0.025 × 2000) = 50, which is index 49 of the
// sorted draws.
constexpr int kBootstrapDraws = 2000;
constexpr unsigned long long kBootstrapSeed = 0x7A5B0C4E;

// Wine maps the Linux root to Z: in a new prefix; its \\?\unix form works without that drive.
const wchar_t* const kLoadAverageFiles[] = {L"Z:\\proc\\loadavg", L"\\\\?\\unix/proc/loadavg"};
}  // namespace

double NowMs()
{
    // The counter frequency is read only once, at the first call. Only differences between NowMs
    // values mean anything, since the counter's origin is arbitrary.
    static const double s_msPerTick = [] {
        LARGE_INTEGER frequency = {};
        QueryPerformanceFrequency(&frequency);
        return 1000.0 / static_cast<double>(frequency.QuadPart);
    }();
    LARGE_INTEGER counter = {};
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) * s_msPerTick;
}

// Takes values by copy because it sorts them. For {5, 1, 3, 9}: p = 95 gives ceil(3.8) = 4, rank
// 3, so 9; p = 100 also gives 9 (the maximum); p = 0 gives 1.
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
    // An even count averages the two middle values: {1, 3, 5, 9} gives 4.
    return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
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
    // The denominator is zero when all x are equal, for example every point taken at the same
    // size; the slope is then reported as 0 instead of dividing.
    const double denominator = static_cast<double>(n) * sxx - sx * sx;
    return denominator == 0 ? 0 : (static_cast<double>(n) * sxy - sx * sy) / denominator;
}

std::wstring FormatNumber(double value)
{
    wchar_t szText[64];
    const double magnitude = std::fabs(value);
    // The number of decimals shrinks as the magnitude grows: 0.0123 prints "0.012", 0.5 prints
    // "0.50", 12.34 prints "12.3". Exactly zero prints "0" instead of "0.000".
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
    // Samples added without any BeginRound form one implicit round. The flat list also feeds
    // Triple and the fallback ratio in Ratio.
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
    // Successive notes are joined with "; ".
    m_note += m_note.empty() ? note : L"; " + note;
}

// Skips rounds with no subject samples or a baseline median ≤ 0. The count of what remains decides
// whether Ratio and Interval can use rounds at all.
std::vector<double> CFigure::RoundRatios() const
{
    std::vector<double> ratios;
    for (const CRound& round : m_rounds)
    {
        const double baseline = Median(round.baseline);
        if (round.subject.empty() || baseline <= 0)
            continue;
        ratios.push_back(Median(round.subject) / baseline);
    }
    return ratios;
}

double CFigure::RatioOver(const std::vector<size_t>& rounds) const
{
    // Each round sets the two programs side by side under the same load: its ratio is the fair one,
    // and the median of those resists a round that the machine's load spoiled.
    std::vector<double> ratios;
    // A repeated index counts again, which is how a bootstrap draw weights a round. The result is
    // 0 when no chosen round is usable, because Median of an empty list is 0.
    for (size_t i : rounds)
    {
        const double baseline = Median(m_rounds[i].baseline);
        if (!m_rounds[i].subject.empty() && baseline > 0)
            ratios.push_back(Median(m_rounds[i].subject) / baseline);
    }
    return Median(ratios);
}

double CFigure::Ratio() const
{
    // With round ratios 1.2, 1.5 and 3.0, the result is 1.5. With at most one usable round, it
    // falls back to the median of all subject samples over the median of all baseline samples.
    if (RoundRatios().size() > 1)
    {
        std::vector<size_t> all(m_rounds.size());
        for (size_t i = 0; i < all.size(); ++i)
            all[i] = i;
        return RatioOver(all);
    }
    const double baseline = Median(m_baseline);
    const double subject = Median(m_subject);
    return baseline > 0 && !m_subject.empty() ? subject / baseline : 0;
}

bool CFigure::Interval(double* pLow, double* pHigh) const
{
    // Requires at least three usable rounds. Each draw resamples as many rounds as m_rounds holds,
    // unusable rounds included; RatioOver skips those. A draw that hits no usable round gives 0
    // and is dropped.
    if (RoundRatios().size() < 3)
        return false;
    // The generator is re-seeded on every call, so Print and Goal see the same interval for the
    // same samples.
    CSplitMix random(kBootstrapSeed);
    std::vector<double> draws;
    std::vector<size_t> rounds(m_rounds.size());
    for (int draw = 0; draw < kBootstrapDraws; ++draw)
    {
        for (size_t& round : rounds)
            round = random.Below(m_rounds.size());
        const double ratio = RatioOver(rounds);
        if (ratio > 0)
            draws.push_back(ratio);
    }
    if (draws.empty())
        return false;
    *pLow = Percentile(draws, 2.5);
    *pHigh = Percentile(draws, 97.5);
    return true;
}

GoalState CFigure::Goal() const
{
    if (m_goal.kind == CGoal::None || Failed())
        return GoalState::None;
    double low = Ratio(), high = Ratio();
    // Without an interval, low and high both equal the point ratio, so ratio goals can only be Met
    // or NotMet. Median goals never compute the interval.
    if (m_goal.kind != CGoal::MedianAtMost && !Interval(&low, &high))
        low = high = Ratio();
    const double median = Median(m_subject);
    switch (m_goal.kind)
    {
    case CGoal::RatioAtMost:
        // For a goal of ≤ 1.5×, the interval [1.3, 1.7] is Undecided, [1.1, 1.4] is Met and [1.6,
        // 1.9] is NotMet.
        return high <= m_goal.ratio ? GoalState::Met : low > m_goal.ratio ? GoalState::NotMet : GoalState::Undecided;
    case CGoal::RatioAtLeast:
        return low >= m_goal.ratio ? GoalState::Met : high < m_goal.ratio ? GoalState::NotMet : GoalState::Undecided;
    case CGoal::MedianAtMost:
        return median <= m_goal.median ? GoalState::Met : GoalState::NotMet;
    case CGoal::RatioAtMostAndMedianAtMost:
        // A median above its limit fails the goal whatever the ratio's interval says.
        if (median > m_goal.median || low > m_goal.ratio)
            return GoalState::NotMet;
        return high <= m_goal.ratio ? GoalState::Met : GoalState::Undecided;
    default:
        return GoalState::None;
    }
}

void CFigure::Print(FILE* pFile) const
{
    std::wstring line = L"| " + m_name + L" | " + m_unit + L" | " + m_against + L" | ";
    if (Failed())
    {
        // The empty cells keep a failed row at the table's nine columns.
        line += L"not measured: " + m_failure + L" | | | | | " + m_note + L" |\n";
        WriteUtf8(pFile, line);
        return;
    }
    const std::vector<double> roundRatios = RoundRatios();
    // The spread is the smallest to the largest round ratio, since Percentile at 100 is the
    // maximum.
    const std::wstring spread = roundRatios.size() > 1
                                    ? FormatNumber(Percentile(roundRatios, 0)) + L"–" +
                                          FormatNumber(Percentile(roundRatios, 100)) + L"× (" +
                                          std::to_wstring(roundRatios.size()) + L" rounds)"
                                    : L"—";
    std::wstring ratio = FormatRatio(Ratio());
    double low = 0, high = 0;
    if (Interval(&low, &high))
        ratio += L" [" + FormatNumber(low) + L"–" + FormatNumber(high) + L"]";
    line += Triple(m_subject) + L" | " + Triple(m_baseline) + L" | " + ratio + L" | " + spread + L" | " +
            GoalText(m_goal, Goal(), m_unit) + L" | " + m_note + L" |\n";
    WriteUtf8(pFile, line);
}

void PrintTableHeader()
{
    // The header and the separator must keep the same nine columns that Print and PrintSection
    // write.
    WriteUtf8(stdout, L"| figure | unit | baseline | program min / median / p95 | baseline min / median / p95 | "
                      L"ratio [95% interval] | ratio by round | goal | note |\n"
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
    // Text longer than the buffer is truncated instead of failing.
    _vsnwprintf_s(szText, ARRAYSIZE(szText), _TRUNCATE, pszFormat, args);
    va_end(args);
    WriteUtf8(stderr, std::wstring(L"bench: ") + szText + L"\n");
}

double LoadAverageNow()
{
    // The first file that opens and yields a non-negative number wins. If neither path works, the
    // result is -1.
    for (const wchar_t* pszFile : kLoadAverageFiles)
    {
        FILE* pFile = _wfopen(pszFile, L"rb");
        if (!pFile)
            continue;
        double load = -1;
        if (fscanf(pFile, "%lf", &load) != 1)
            load = -1;
        fclose(pFile);
        if (load >= 0)
            return load;
    }
    return -1;
}

bool IsLoadHigh(const CLoadSpan& load)
{
    SYSTEM_INFO info = {};
    GetSystemInfo(&info);
    // A count of zero processors is treated as one. With 8 processors, a load of 9.5 at either end
    // counts as high. An unknown load of -1 never does.
    const double cores = info.dwNumberOfProcessors ? info.dwNumberOfProcessors : 1;
    return load.start > cores || load.end > cores;
}

std::wstring LoadNote(const CLoadSpan& load)
{
    // If either end is unknown, the note does not mention a range at all.
    if (load.start < 0 || load.end < 0)
        return L"load unknown";
    std::wstring note = L"load " + FormatNumber(load.start) + L"–" + FormatNumber(load.end);
    if (IsLoadHigh(load))
        note += L" (**high**: more runnable tasks than cores, the figure is unreliable)";
    return note;
}
