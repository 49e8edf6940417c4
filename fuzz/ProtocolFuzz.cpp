// Fuzz target: one receive of a client message through the service's protocol parser, fed as the
// connection handler feeds it (a buffer of exactly the receive size, the terminator written after a
// command message), and checked against plain restatements of the wire rules.
#include "FuzzCheck.h"
#include "Protocol.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace Protocol;

namespace
{
// The connection's receive buffer, exactly as large; a global has guard zones as a heap block has.
char s_receive[kReceiveBufferSize];

// strtoll already reads like atoi without the undefined overflow; only the 32-bit clamp is added.
int ReferenceReadInt(const char* psz)
{
    const long long value = strtoll(psz, nullptr, 10);
    return static_cast<int>(std::min<long long>(std::max<long long>(value, INT_MIN), INT_MAX));
}

std::vector<std::string> ReferenceSplit(const std::string& text, size_t cMax)
{
    std::vector<std::string> fields;
    size_t start = 0;
    while (fields.size() < cMax && start <= text.size())
    {
        size_t end = text.find('#', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            fields.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

bool Within(const char* p, const char* pBegin, size_t cb)
{
    return p >= pBegin && p < pBegin + cb;
}

void CheckSplit(const std::string& text, size_t cMax)
{
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    std::vector<char*> fields(cMax + 1, nullptr);  // one spare slot that must stay untouched
    const size_t cFields = SplitFields(buffer.data(), fields.data(), cMax);
    const std::vector<std::string> expected = ReferenceSplit(text, cMax);
    FUZZ_CHECK(cFields == expected.size());
    FUZZ_CHECK(fields[cMax] == nullptr);
    for (size_t i = 0; i < cFields; ++i)
    {
        FUZZ_CHECK(Within(fields[i], buffer.data(), buffer.size()));
        FUZZ_CHECK(expected[i] == fields[i]);
    }
}

// What the handler does with a parsed command, as far as it needs no socket or dialog.
void CheckCommand(const CCommand& cmd, const char* pszText, const std::string& original)
{
    const std::vector<std::string> fields = ReferenceSplit(original, 4);
    const bool bPace = !fields.empty() && fields[0] == "PACE" && fields.size() >= 4;
    const bool bCache = !fields.empty() && fields[0] == "CACHE" && fields.size() >= 3;
    int canLength = 0;
    int failureCount = 0;
    if (bPace)
    {
        canLength = ReferenceReadInt(fields[2].c_str());
        if (canLength < 1)
            canLength = kDefaultCanLength;
        failureCount = ReferenceReadInt(fields[3].c_str());
    }
    const bool bPaceValid = bPace && failureCount >= 0 && canLength <= kMaxCanLength;

    switch (cmd.kind)
    {
    case CommandKind::Pace:
        FUZZ_CHECK(bPaceValid);
        FUZZ_CHECK(Within(cmd.pszReader, pszText, original.size()));
        FUZZ_CHECK(fields[1] == cmd.pszReader);
        FUZZ_CHECK(cmd.canLength == canLength && cmd.canLength >= 1 && cmd.canLength <= kMaxCanLength);
        FUZZ_CHECK(cmd.failureCount == failureCount && cmd.failureCount >= 0);
        FUZZ_CHECK(cmd.pszCan == nullptr);
        // The CAN buffer and the reply are sized from canLength: a reply always fits one receive.
        FUZZ_CHECK(kReplyPrefixLength + static_cast<size_t>(cmd.canLength) + 1 <= kReceiveBufferSize);
        break;
    case CommandKind::Cache:
        FUZZ_CHECK(bCache);
        FUZZ_CHECK(Within(cmd.pszReader, pszText, original.size()));
        FUZZ_CHECK(Within(cmd.pszCan, pszText, original.size()));
        FUZZ_CHECK(fields[1] == cmd.pszReader && fields[2] == cmd.pszCan);
        break;
    case CommandKind::Invalid:
        FUZZ_CHECK(!bPaceValid && !bCache);
        break;
    default:
        FUZZ_FAIL("unknown command kind");
    }
}

// A parsed command written out again in its plainest form parses to the same command.
void CheckRoundTrip(const CCommand& cmd)
{
    std::string text;
    if (cmd.kind == CommandKind::Pace)
        text = std::string("PACE#") + cmd.pszReader + "#" + std::to_string(cmd.canLength) + "#" +
               std::to_string(cmd.failureCount);
    else if (cmd.kind == CommandKind::Cache)
        text = std::string("CACHE#") + cmd.pszReader + "#" + cmd.pszCan;
    else
        return;
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    const CCommand again = ParseCommand(buffer.data());
    FUZZ_CHECK(again.kind == cmd.kind);
    FUZZ_CHECK(strcmp(again.pszReader, cmd.pszReader) == 0);
    if (cmd.kind == CommandKind::Pace)
        FUZZ_CHECK(again.canLength == cmd.canLength && again.failureCount == cmd.failureCount);
    else
        FUZZ_CHECK(strcmp(again.pszCan, cmd.pszCan) == 0);
}
// Stands in for the cache and the dialog behind the dispatch: answers a PACE with a CAN of a length
// chosen by the input (from empty to the whole buffer) and a CACHE with kept or not kept.
class CFuzzTarget final : public CCommandTarget
{
public:
    explicit CFuzzTarget(unsigned char choice) : m_choice(choice) {}

    bool Pace(const char* pszReader, int canLength, int failureCount, char* buffer, int bufferSize) override
    {
        FUZZ_CHECK(pszReader != nullptr && canLength >= 1 && canLength <= kMaxCanLength && failureCount >= 0);
        FUZZ_CHECK(bufferSize == canLength + 1);
        for (int i = 0; i < bufferSize; ++i)
            FUZZ_CHECK(buffer[i] == '\0');
        ++m_cPace;
        if (m_choice % 5 == 0)
            return false;
        const int cchCan = static_cast<int>(m_choice) % (canLength + 1);
        memset(buffer, '7', static_cast<size_t>(cchCan));
        m_cchCan = static_cast<size_t>(cchCan);
        return true;
    }

    bool Cache(const char* pszReader, const char* pszCan) override
    {
        FUZZ_CHECK(pszReader != nullptr && pszCan != nullptr);
        ++m_cCache;
        return m_choice % 3 != 0;
    }

    unsigned char m_choice;
    int m_cPace = 0;
    int m_cCache = 0;
    size_t m_cchCan = 0;
};

// The dispatch after parsing: at most one call into the target, and a reply of exactly the prefix
// and the answer, never more than one receive.
void CheckAnswer(const uint8_t* pData, size_t cb, unsigned char choice)
{
    char* const pBuffer = s_receive;
    if (cb > 0)
        memcpy(pBuffer, pData, cb);
    CFuzzTarget target(choice);
    std::vector<char> reply;
    const bool bAnswered = AnswerCommand(pBuffer, cb, target, &reply);
    FUZZ_CHECK(target.m_cPace + target.m_cCache <= 1);
    if (!bAnswered)
    {
        FUZZ_CHECK(reply.empty());
        return;
    }
    FUZZ_CHECK(reply.size() >= kReplyPrefixLength && reply.size() < kReceiveBufferSize);
    FUZZ_CHECK(memcmp(reply.data(), kReplyPrefix, kReplyPrefixLength) == 0);
    if (target.m_cPace == 1)
        FUZZ_CHECK(reply.size() == kReplyPrefixLength + target.m_cchCan);
    else
        FUZZ_CHECK(target.m_cCache == 1 && reply.size() == kReplyPrefixLength + kReplyOkLength);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData)
{
    // A receive never returns more than the buffer it is given.
    const size_t cb = std::min(cbData, kReceiveBufferSize);
    char* const pBuffer = s_receive;
    if (cb > 0)
        memcpy(pBuffer, pData, cb);

    const bool bHelloShape = cb >= kClientHelloLength && cb < kReceiveBufferSize;
    FUZZ_CHECK(IsClientHello(pBuffer, cb) ==
               (bHelloShape && memcmp(pBuffer, kClientHello, kClientHelloLength) == 0));
    const bool bCommandShape = cb > kCommandPrefixLength && cb < kReceiveBufferSize;
    const bool bCommand = IsCommandMessage(pBuffer, cb);
    FUZZ_CHECK(bCommand == (bCommandShape && memcmp(pBuffer, kCommandPrefix, kCommandPrefixLength) == 0));

    const std::string text(reinterpret_cast<const char*>(pData), cbData);
    const std::string cText(text.c_str());  // up to the first NUL, as the parser sees C strings
    FUZZ_CHECK(ReadInt(cText.c_str()) == ReferenceReadInt(cText.c_str()));
    CheckSplit(cText, cbData % 6);

    if (!bCommand)
    {
        CheckAnswer(pData, cb, 0);
        return 0;
    }
    CheckAnswer(pData, cb, cbData > 0 ? pData[cbData - 1] : 0);
    // The handler's terminator: cb is below the buffer size, or the write lands outside it.
    if (cb > 0)
        memcpy(pBuffer, pData, cb);  // the dispatch above split the text in place
    pBuffer[cb] = '\0';
    char* pszText = pBuffer + kCommandPrefixLength;
    const std::string original(pszText);
    const CCommand cmd = ParseCommand(pszText);
    CheckCommand(cmd, pszText, original);
    CheckRoundTrip(cmd);
    return 0;
}
