/*
 * Checks the prefix and length of a receive, splits the command text at '#' in place, reads it as
 * a PACE or CACHE command and builds the reply bytes through a CCommandTarget. AnswerCommand runs
 * these steps in that order, and every field pointer it produces points into the caller's receive
 * buffer.
 */
#include "Protocol.h"

#include "SecureWipe.h"

#include <climits>
#include <cstring>

namespace Protocol
{
bool IsClientHello(const char* pData, size_t cb)
{
    // The upper bound refuses a receive that filled the buffer; bytes past the 20-byte hello are
    // not checked.
    return cb >= kClientHelloLength && cb < kReceiveBufferSize &&
           memcmp(pData, kClientHello, kClientHelloLength) == 0;
}

bool IsCommandMessage(const char* pData, size_t cb)
{
    // At least one byte must follow the 20-byte prefix, so a receive of exactly 20 bytes is
    // refused.
    return cb > kCommandPrefixLength && cb < kReceiveBufferSize &&
           memcmp(pData, kCommandPrefix, kCommandPrefixLength) == 0;
}

static bool IsSpace(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

int ReadInt(const char* psz)
{
    while (IsSpace(*psz))
        ++psz;
    bool bNegative = false;
    if (*psz == '+' || *psz == '-')
        bNegative = *psz++ == '-';

    // Accumulate in 64 bits and stop growing once past the 32-bit range; the clamp below decides.
    long long value = 0;
    for (; *psz >= '0' && *psz <= '9'; ++psz)
    {
        // Digits stop counting once the value passes INT_MAX + 1, so it stays near 2.1e10 at most:
        // "99999999999" stops at 9999999999 and clamps to INT_MAX, while "-2147483648" keeps
        // 2147483648, negates to exactly INT_MIN and is returned unclamped.
        if (value <= static_cast<long long>(INT_MAX) + 1)
            value = value * 10 + (*psz - '0');
    }
    if (bNegative)
        value = -value;
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

size_t SplitFields(char* pszText, char** rgpszFields, size_t cMax)
{
    size_t cFields = 0;
    char* p = pszText;
    while (*p != '\0' && cFields < cMax)
    {
        // Runs of '#' are skipped before each field, so "##A##B#" yields "A" and "B". Once cMax
        // fields are stored the loop ends and the rest is dropped, the last stored field already
        // cut at its '#'.
        while (*p == '#')
            ++p;
        if (*p == '\0')
            break;
        rgpszFields[cFields++] = p;
        while (*p != '\0' && *p != '#')
            ++p;
        if (*p == '#')
            *p++ = '\0';
    }
    return cFields;
}

CCommand ParseCommand(char* pszText)
{
    CCommand cmd;
    char* rgpszFields[4] = {};
    const size_t cFields = SplitFields(pszText, rgpszFields, 4);
    if (cFields == 0)
        return cmd;

    if (strcmp(rgpszFields[0], "PACE") == 0)
    {
        if (cFields < 4)
            return cmd;
        // A missing or non-numeric length reads as 0 and, like any value below 1, becomes
        // kDefaultCanLength: "PACE#r#x#0" asks for 6.
        int canLength = ReadInt(rgpszFields[2]);
        if (canLength < 1)
            canLength = kDefaultCanLength;
        const int failureCount = ReadInt(rgpszFields[3]);
        if (failureCount < 0 || canLength > kMaxCanLength)
            return cmd;
        cmd.kind = CommandKind::Pace;
        cmd.pszReader = rgpszFields[1];
        cmd.canLength = canLength;
        cmd.failureCount = failureCount;
    }
    else if (strcmp(rgpszFields[0], "CACHE") == 0)
    {
        // A fourth field, if present, is split off but ignored.
        if (cFields < 3)
            return cmd;
        cmd.kind = CommandKind::Cache;
        cmd.pszReader = rgpszFields[1];
        cmd.pszCan = rgpszFields[2];
    }
    return cmd;
}

static bool AnswerPace(const CCommand& cmd, CCommandTarget& target, std::vector<char>* pReply)
{
    std::vector<char> can(static_cast<size_t>(cmd.canLength) + 1, '\0');
    if (!target.Pace(cmd.pszReader, cmd.canLength, cmd.failureCount, can.data(), static_cast<int>(can.size())))
    {
        SecureWipe(can.data(), can.size());
        return false;
    }
    size_t n = 0;
    // The reply carries the CAN up to its first NUL, at most canLength bytes and no terminator: a
    // 6-digit CAN gives 21 + 6 = 27 bytes.
    while (n < static_cast<size_t>(cmd.canLength) && can[n] != '\0')
        ++n;
    pReply->resize(kReplyPrefixLength + n);
    memcpy(pReply->data(), kReplyPrefix, kReplyPrefixLength);
    memcpy(pReply->data() + kReplyPrefixLength, can.data(), n);
    SecureWipe(can.data(), can.size());
    return true;
}

static bool AnswerCache(const CCommand& cmd, CCommandTarget& target, std::vector<char>* pReply)
{
    // "OK" promises that the CAN is kept.
    if (!target.Cache(cmd.pszReader, cmd.pszCan))
        return false;
    pReply->resize(kReplyPrefixLength + kReplyOkLength);
    memcpy(pReply->data(), kReplyPrefix, kReplyPrefixLength);
    memcpy(pReply->data() + kReplyPrefixLength, kReplyOk, kReplyOkLength);
    return true;
}

bool AnswerCommand(char* pMessage, size_t cbMessage, CCommandTarget& target, std::vector<char>* pReply)
{
    // Cleared first so that every false return leaves an empty reply.
    pReply->clear();
    if (!IsCommandMessage(pMessage, cbMessage))
        return false;
    // IsCommandMessage refuses a receive that filled the buffer, so cbMessage < kReceiveBufferSize and
    // the terminator lands inside it.
    pMessage[cbMessage] = '\0';

    const CCommand cmd = ParseCommand(pMessage + kCommandPrefixLength);
    switch (cmd.kind)
    {
    case CommandKind::Pace:
        return AnswerPace(cmd, target, pReply);
    case CommandKind::Cache:
        return AnswerCache(cmd, target, pReply);
    case CommandKind::Invalid:
        break;
    }
    return false;
}
}  // namespace Protocol
