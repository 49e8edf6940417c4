// The opt-in log module: the switch (machine policy, user override), the line it writes, rotation and
// its cap, and many threads at once.
#include <gtest/gtest.h>

#include "DebugLog.h"
#include "ProductNames.h"
#include "TestLib.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Marker values for SetPolicy rather than real DWORDs: kAbsent leaves the value deleted and
// kString writes a REG_SZ "1", so 0xFFFFFFFF and 0xFFFFFFFE themselves cannot be stored as DWORDs
// through SetPolicy.
constexpr DWORD kAbsent = 0xFFFFFFFF;
constexpr DWORD kString = 0xFFFFFFFE;  // a REG_SZ "1" in place of the DWORD

// The value is always deleted first, so each call starts from nothing. A failed ASSERT inside this
// void helper returns only from the helper, and the test goes on running.
void SetPolicy(HKEY hRoot, DWORD dwValue)
{
    RegDeleteValueIfAny(hRoot, ProductNames::kPolicyKey, kDebugLogValue);
    if (dwValue == kString)
    {
        ASSERT_TRUE(RegSetString(hRoot, ProductNames::kPolicyKey, kDebugLogValue, L"1"));
    }
    else if (dwValue != kAbsent)
    {
        ASSERT_TRUE(RegSetDword(hRoot, ProductNames::kPolicyKey, kDebugLogValue, dwValue));
    }
}

// Keeps the raw bytes, so the tests compare the log as UTF-8 (é appears as C3 A9).
std::string ReadText(const std::wstring& path)
{
    const std::vector<BYTE> bytes = ReadFileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// Splits on CR LF only, so a lone LF stays inside its line. A final CR LF adds no empty line:
// "a\r\nb" gives {"a", "b"} and "a\r\n" gives {"a"}.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size())
    {
        const size_t end = text.find("\r\n", start);
        if (end == std::string::npos)
        {
            lines.push_back(text.substr(start));  // a torn line shows as one without its end
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

bool IsDigits(const std::string& text, size_t pos, size_t count)
{
    // A range that runs past the end returns false, so a short line fails to parse instead of
    // being read beyond its end.
    if (pos + count > text.size())
        return false;
    for (size_t i = pos; i < pos + count; i++)
    {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    return true;
}

// Reads the given text and then a decimal number at *pPos, moving past both.
bool ReadWordAndNumber(const std::string& text, size_t* pPos, const char* pszWord, unsigned long* pulValue)
{
    const size_t cchWord = strlen(pszWord);
    if (text.compare(*pPos, cchWord, pszWord) != 0)
        return false;
    size_t pos = *pPos + cchWord;
    const size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
        pos++;
    if (pos == start)
        return false;
    *pulValue = strtoul(text.substr(start, pos - start).c_str(), nullptr, 10);
    *pPos = pos;
    return true;
}

// "2025-01-31 14:05:09.123 pid 12 tid 34 <program>: <message>": the message, or false when malformed.
bool ParseLine(const std::string& line, const std::string& program, DWORD* pdwPid, DWORD* pdwTid,
               std::string* pMessage)
{
    // Checks the 23-character prefix "YYYY-MM-DD HH:MM:SS.mmm" by position and digit class only;
    // the values are not range-checked, so a month of 99 still passes.
    if (!IsDigits(line, 0, 4) || line[4] != '-' || !IsDigits(line, 5, 2) || line[7] != '-' || !IsDigits(line, 8, 2) ||
        line[10] != ' ' || !IsDigits(line, 11, 2) || line[13] != ':' || !IsDigits(line, 14, 2) || line[16] != ':' ||
        !IsDigits(line, 17, 2) || line[19] != '.' || !IsDigits(line, 20, 3))
        return false;
    // After the prefix come " pid N" and " tid N", then " program: ". Everything after that is the
    // message, which may be empty.
    size_t pos = 23;
    unsigned long ulPid = 0, ulTid = 0;
    // The program name must match exactly, so a line written under another name fails to parse.
    const std::string head = " " + program + ": ";
    if (!ReadWordAndNumber(line, &pos, " pid ", &ulPid) || !ReadWordAndNumber(line, &pos, " tid ", &ulTid) ||
        line.compare(pos, head.size(), head) != 0)
        return false;
    *pdwPid = ulPid;
    *pdwTid = ulTid;
    *pMessage = line.substr(pos + head.size());
    return true;
}

// A fresh folder under the temporary folder for one test's files, removed with them afterwards.
class CTempFolder
{
public:
    // The name joins the process ID and the tick count, so parallel runs and successive tests get
    // different folders. GetTempPathW returns a path that ends in a backslash, so the name is
    // appended directly.
    CTempFolder()
    {
        wchar_t szTemp[MAX_PATH];
        GetTempPathW(ARRAYSIZE(szTemp), szTemp);
        m_path = std::wstring(szTemp) + L"tavro-log-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                 std::to_wstring(GetTickCount64());
        CreateDirectoryW(m_path.c_str(), nullptr);
    }
    // Deletes each entry Files() lists, then the folder; RemoveDirectoryW succeeds only when the
    // folder is empty.
    ~CTempFolder()
    {
        for (const std::wstring& name : Files())
            DeleteFileW((m_path + L"\\" + name).c_str());
        RemoveDirectoryW(m_path.c_str());
    }
    // Copying is deleted so that exactly one object removes the folder.
    CTempFolder(const CTempFolder&) = delete;
    CTempFolder& operator=(const CTempFolder&) = delete;

    const std::wstring& Path() const { return m_path; }
    // Returns bare names in the order the search returns them; callers sort before comparing.
    std::vector<std::wstring> Files() const
    {
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW data = {};
        HANDLE hFind = FindFirstFileW((m_path + L"\\*").c_str(), &data);
        if (hFind == INVALID_HANDLE_VALUE)
            return names;
        do
        {
            if (wcscmp(data.cFileName, L".") != 0 && wcscmp(data.cFileName, L"..") != 0)
                names.push_back(data.cFileName);
        } while (FindNextFileW(hFind, &data));
        FindClose(hFind);
        return names;
    }

private:
    std::wstring m_path;
};

// Stops any running log and removes the DebugLog value under both the machine and the user policy
// key, before and after each test, so no switch state or open file carries over. The tests change
// real policy values, so they need rights to write under HKEY_LOCAL_MACHINE.
class DebugLog : public testing::Test
{
protected:
    void SetUp() override
    {
        DebugLogStopForTesting();
        SetPolicy(HKEY_LOCAL_MACHINE, kAbsent);
        SetPolicy(HKEY_CURRENT_USER, kAbsent);
    }
    void TearDown() override
    {
        DebugLogStopForTesting();
        SetPolicy(HKEY_LOCAL_MACHINE, kAbsent);
        SetPolicy(HKEY_CURRENT_USER, kAbsent);
    }
};
}  // namespace

TEST_F(DebugLog, TheUserPolicyOverridesTheMachinePolicyEitherWay)
{
    struct Case
    {
        DWORD dwMachine;
        DWORD dwUser;
        bool bOn;
        DebugLogSource source;
    };
    // A user DWORD decides in both directions, and the machine value decides only when the user
    // has none. Any nonzero DWORD, such as 7, means on, and 0 is an explicit off. A REG_SZ counts
    // as absent at either level: machine 1 with a user string is on, from MachinePolicy.
    const Case cases[] = {
        {kAbsent, kAbsent, false, DebugLogSource::None},
        {1, kAbsent, true, DebugLogSource::MachinePolicy},
        {7, kAbsent, true, DebugLogSource::MachinePolicy},
        {0, kAbsent, false, DebugLogSource::MachinePolicy},
        {1, 0, false, DebugLogSource::UserPolicy},
        {0, 1, true, DebugLogSource::UserPolicy},
        {kAbsent, 1, true, DebugLogSource::UserPolicy},
        {kString, kAbsent, false, DebugLogSource::None},
        {1, kString, true, DebugLogSource::MachinePolicy},
    };
    for (const Case& c : cases)
    {
        SetPolicy(HKEY_LOCAL_MACHINE, c.dwMachine);
        SetPolicy(HKEY_CURRENT_USER, c.dwUser);
        const DebugLogSwitch logSwitch = ReadDebugLogSwitch();
        EXPECT_EQ(logSwitch.bOn, c.bOn) << "machine " << c.dwMachine << ", user " << c.dwUser;
        EXPECT_EQ(logSwitch.source, c.source) << "machine " << c.dwMachine << ", user " << c.dwUser;
    }
}

TEST_F(DebugLog, InitFollowsTheSwitchAndWritesUnderLocalAppData)
{
    const wchar_t kProgram[] = L"diagLogInit";
    // The path is known before the log is on; any file left from an earlier run is deleted so that
    // it cannot count as written.
    const std::wstring path = DebugLogFilePath(kProgram);
    ASSERT_FALSE(path.empty());
    DeleteFileW(path.c_str());

    // Off: nothing is written, not even a file.
    EXPECT_FALSE(DebugLogInit(kProgram));
    EXPECT_FALSE(IsDebugLogOn());
    // While the log is off the call must not create the file, which the next check confirms.
    DebugLogF(L"must not appear %d", 1);
    EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);

    // On by the machine policy: the folders are made and the first line says what switched it on.
    SetPolicy(HKEY_LOCAL_MACHINE, 1);
    ASSERT_TRUE(DebugLogInit(kProgram));
    EXPECT_TRUE(IsDebugLogOn());
    DebugLogF(L"reader %ls seen", L"Reader 0");
    const std::vector<std::string> lines = Lines(ReadText(path));
    // Exactly two lines: the first says which policy switched the log on, the second is the event.
    ASSERT_EQ(lines.size(), 2u);
    DWORD dwPid = 0, dwTid = 0;
    std::string message;
    ASSERT_TRUE(ParseLine(lines[0], "diagLogInit", &dwPid, &dwTid, &message)) << lines[0];
    EXPECT_EQ(message, "log on (HKLM\\SOFTWARE\\Policies\\Veskara eID\\DebugLog)");
    ASSERT_TRUE(ParseLine(lines[1], "diagLogInit", &dwPid, &dwTid, &message)) << lines[1];
    EXPECT_EQ(message, "reader Reader 0 seen");
    // The file sits under a Logs folder in the product's folder, named after the program plus
    // ".log".
    EXPECT_NE(path.find(L"\\Veskara eID\\Logs\\diagLogInit.log"), std::wstring::npos);
    // Removed so the real per-user log folder keeps no test file.
    DeleteFileW(path.c_str());
}

TEST_F(DebugLog, OneLinePerEventWithTimePidTidAndProgram)
{
    CTempFolder folder;
    // Turns the log on without policy, writing into the temporary folder with the given cap; no
    // first line about the switch is expected, since exactly three lines are counted.
    DebugLogInitForTesting(L"tavRoUI", folder.Path(), kDebugLogCapBytes);
    DebugLogF(L"accepted %hs, port %lu", "127.0.0.1", 50123ul);
    // The CR LF inside an argument ends up as two spaces in the expected message, so one call
    // cannot forge a second line.
    DebugLogF(L"reader \"%ls\"\r\nforged line", L"Lecteur \u00E9");  // a line break in a name stays in the line
    // 3000 characters is more than a message may hold, so it is cut to exactly kDebugLogMaxMessage
    // bytes ending in "...".
    DebugLogF(L"%ls", std::wstring(3000, L'x').c_str());              // longer than a line may be

    const std::vector<std::string> lines = Lines(ReadText(folder.Path() + L"\\tavRoUI.log"));
    ASSERT_EQ(lines.size(), 3u);
    std::vector<std::string> messages;
    for (const std::string& line : lines)
    {
        DWORD dwPid = 0, dwTid = 0;
        std::string message;
        ASSERT_TRUE(ParseLine(line, "tavRoUI", &dwPid, &dwTid, &message)) << line;
        // Every line carries the writing thread's IDs, here the test's own thread.
        EXPECT_EQ(dwPid, GetCurrentProcessId());
        EXPECT_EQ(dwTid, GetCurrentThreadId());
        messages.push_back(message);
    }
    EXPECT_EQ(messages[0], "accepted 127.0.0.1, port 50123");
    EXPECT_EQ(messages[1], "reader \"Lecteur \xC3\xA9\"  forged line");
    EXPECT_EQ(messages[2].size(), kDebugLogMaxMessage);
    EXPECT_EQ(messages[2].substr(messages[2].size() - 3), "...");
}

TEST_F(DebugLog, RotationKeepsOneOlderFileAndEachUnderTheCap)
{
    constexpr DWORD kCap = 4096;
    CTempFolder folder;
    DebugLogInitForTesting(L"tavRoCertProp", folder.Path(), kCap);
    // Each line is roughly 80 bytes, so 300 lines come to about 25 KB against a 4 KB cap.
    constexpr int kLines = 300;  // about 25 KB: several rotations
    for (int i = 0; i < kLines; i++)
        DebugLogF(L"event %05d %ls", i, L"padding padding padding");

    const std::wstring current = folder.Path() + L"\\tavRoCertProp.log";
    const std::wstring older = folder.Path() + L"\\tavRoCertProp.old.log";
    std::vector<std::wstring> files = folder.Files();
    std::sort(files.begin(), files.end());
    // Only two files remain, the current one and ".old"; anything rotated out earlier is gone.
    EXPECT_EQ(files, (std::vector<std::wstring>{L"tavRoCertProp.log", L"tavRoCertProp.old.log"}));
    const std::string currentText = ReadText(current);
    const std::string olderText = ReadText(older);
    EXPECT_LE(currentText.size(), kCap);
    EXPECT_LE(olderText.size(), kCap);
    EXPECT_GT(olderText.size(), kCap / 2);  // a rotation happens only when the file is nearly full

    // The older file runs straight on into the current one, and the current one ends with the last event.
    std::vector<std::string> lines = Lines(olderText);
    const std::vector<std::string> newer = Lines(currentText);
    lines.insert(lines.end(), newer.begin(), newer.end());
    ASSERT_FALSE(lines.empty());
    // Only the last events survive: with 80 lines left, the first must be event 00220, and
    // numbering then runs without a gap.
    int expected = kLines - static_cast<int>(lines.size());
    for (const std::string& line : lines)
    {
        DWORD dwPid = 0, dwTid = 0;
        std::string message;
        ASSERT_TRUE(ParseLine(line, "tavRoCertProp", &dwPid, &dwTid, &message)) << line;
        char szExpected[64];
        snprintf(szExpected, sizeof(szExpected), "event %05d padding padding padding", expected++);
        EXPECT_EQ(message, szExpected);
    }
    EXPECT_EQ(expected, kLines);
}

TEST_F(DebugLog, ManyThreadsWriteWholeLines)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 250;
    // With the default cap all 1000 lines must fit without a loss; 8192 forces rotations that drop
    // lines, so only order and the size limit are checked for it.
    for (DWORD cbCap : {kDebugLogCapBytes, static_cast<DWORD>(8192)})
    {
        CTempFolder folder;
        DebugLogInitForTesting(L"tavRoUI", folder.Path(), cbCap);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back([t] {
                for (int i = 0; i < kPerThread; i++)
                    DebugLogF(L"thread %d line %d", t, i);
            });
        for (std::thread& thread : threads)
            thread.join();

        std::vector<std::string> lines = Lines(ReadText(folder.Path() + L"\\tavRoUI.old.log"));
        const std::vector<std::string> newer = Lines(ReadText(folder.Path() + L"\\tavRoUI.log"));
        lines.insert(lines.end(), newer.begin(), newer.end());
        std::vector<int> next(kThreads, -1);
        for (const std::string& line : lines)
        {
            DWORD dwPid = 0, dwTid = 0;
            std::string message;
            unsigned long t = 0, i = 0;
            size_t pos = 0;
            ASSERT_TRUE(ParseLine(line, "tavRoUI", &dwPid, &dwTid, &message)) << line;
            ASSERT_TRUE(ReadWordAndNumber(message, &pos, "thread ", &t) &&
                        ReadWordAndNumber(message, &pos, " line ", &i) && pos == message.size())
                << line;
            ASSERT_LT(t, static_cast<unsigned long>(kThreads)) << line;
            EXPECT_GT(static_cast<int>(i), next[t]) << "lines of one thread keep their order";
            next[t] = static_cast<int>(i);
        }
        if (cbCap == kDebugLogCapBytes)
            EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
        else
            EXPECT_LE(ReadText(folder.Path() + L"\\tavRoUI.log").size(), cbCap);
        // Stopping inside the loop closes the file before the folder's destructor deletes it at
        // the end of the pass, and lets the next pass initialise afresh.
        DebugLogStopForTesting();
    }
}

// A figure, not a limit: what a log statement costs while the log is off.
TEST_F(DebugLog, CostWhileOff)
{
    // The fixture leaves both policy values absent and the log stopped, so it is off here.
    ASSERT_FALSE(IsDebugLogOn());
    constexpr int kCalls = 10000000;
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    int cArgumentsEvaluated = 0;
    // The increment sits in the argument list; the count staying 0 shows that the arguments are
    // not evaluated while the log is off.
    for (int i = 0; i < kCalls; i++)
        DebugLogF(L"card in %ls, ATR %hs, key %d", L"Reader 0", "3B 8F 80 01", ++cArgumentsEvaluated);
    QueryPerformanceCounter(&end);
    // Ticks converted to nanoseconds per call: 20,000,000 ticks at 10 MHz is 2 s, and 2 s over
    // 10,000,000 calls is 200 ns.
    const double ns = static_cast<double>(end.QuadPart - start.QuadPart) * 1e9 / frequency.QuadPart / kCalls;
    printf("DebugLogF while off: %.2f ns per call (%d calls)\n", ns, kCalls);
    EXPECT_EQ(cArgumentsEvaluated, 0) << "arguments are built only when the log is on";
    // A deliberately loose bound that only a log which formats or writes while off would come
    // near.
    EXPECT_LT(ns, 1000.0);  // only a log that formats or writes while off comes near this
}
