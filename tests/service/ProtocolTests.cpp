// The pure pieces of the service: the wire protocol (hello and command checks, field splitting,
// integers, commands) and the peer decision.
#include "PeerDecision.h"
#include "Protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

using namespace Protocol;

namespace
{
// Takes the text by value because SplitFields works on a writable buffer and hands back the fields
// as separate C strings. At most 8 fields are collected, and only the first cFields pointers are
// copied out.
std::vector<std::string> Split(std::string text)
{
    char* rgpszFields[8] = {};
    const size_t cFields = SplitFields(&text[0], rgpszFields, 8);
    return std::vector<std::string>(rgpszFields, rgpszFields + cFields);
}
}  // namespace

TEST(ProtocolMessages, HelloAndCommandLengthsAndPrefixes)
{
    // The hello and the command prefix are each 20 bytes. So 4095 - 20 filler bytes make a
    // 4095-byte message, which both checks accept, and 4096 - 20 make a 4096-byte one, which both
    // reject. Text after the hello is allowed, the match is case-sensitive, and the prefix needs
    // its space and at least one byte of command after it.
    const std::string hello(kClientHello);
    const std::string prefix(kCommandPrefix);
    struct
    {
        std::string data;
        bool bHello;
        bool bCommand;
    } cases[] = {
        {hello, true, false},
        {hello.substr(0, 19), false, false},
        {hello + std::string(4095 - 20, 'x'), true, false},
        {hello + std::string(4096 - 20, 'x'), false, false},
        {"tavROUI client Hello", false, false},
        {prefix, false, false},  // no command text
        {prefix + "P", false, true},
        {prefix + std::string(4095 - 20, 'P'), false, true},
        {prefix + std::string(4096 - 20, 'P'), false, false},
        {"tavROUI Client CMD:PACE", false, false},
        {"tavROUI Client CMD: ", false, false},
    };
    for (const auto& c : cases)
    {
        // Only the size and the first 24 bytes are printed, so the long cases do not flood the
        // failure output.
        EXPECT_EQ(c.bHello, IsClientHello(c.data.data(), c.data.size())) << c.data.size() << " " << c.data.substr(0, 24);
        EXPECT_EQ(c.bCommand, IsCommandMessage(c.data.data(), c.data.size())) << c.data.size() << " " << c.data.substr(0, 24);
    }
}

// Leading, doubled and trailing '#' give no empty field. Spaces are not trimmed: "  #x" keeps "  "
// as a field.
TEST(ProtocolFields, SplitSkipsEmptyFields)
{
    struct
    {
        const char* pszText;
        std::vector<std::string> fields;
    } cases[] = {
        {"PACE#Reader 0#6#0", {"PACE", "Reader 0", "6", "0"}},
        {"#PACE##Reader 0##6#1#", {"PACE", "Reader 0", "6", "1"}},
        {"###", {}},
        {"", {}},
        {"a", {"a"}},
        {"  #x", {"  ", "x"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.fields, Split(c.pszText)) << c.pszText;
}

// With room for two fields, splitting stops after "b". The count is 2 and the rest of the text is
// never reported.
TEST(ProtocolFields, SplitStopsAtMaximum)
{
    std::string text = "a#b#c#d";
    char* rgpszFields[2] = {};
    ASSERT_EQ(2u, SplitFields(&text[0], rgpszFields, 2));
    EXPECT_STREQ("a", rgpszFields[0]);
    EXPECT_STREQ("b", rgpszFields[1]);
}

// ReadInt skips leading whitespace, takes one optional sign and reads digits up to the first
// non-digit. It yields 0 when no digit follows the sign, so "+-3" and " - 3" give 0. Out-of-range
// values clamp rather than wrap: "2147483648" gives INT_MAX and "-2147483649" gives INT_MIN.
TEST(ProtocolFields, ReadIntLikeAtoiWithClamping)
{
    struct
    {
        const char* psz;
        int value;
    } cases[] = {
        {"6", 6},           {"  \t\n12", 12},     {"+7", 7},           {"-1", -1},
        {"abc", 0},         {"", 0},              {"12abc", 12},       {"-", 0},
        {"+-3", 0},         {" - 3", 0},          {"0008", 8},         {"2147483647", INT_MAX},
        {"2147483648", INT_MAX}, {"99999999999999999999999", INT_MAX}, {"-2147483648", INT_MIN},
        {"-2147483649", INT_MIN}, {"-99999999999999999999999", INT_MIN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value, ReadInt(c.psz)) << '"' << c.psz << '"';
}

// A CAN length of 0, a non-number or a negative value falls back to 6. 256 is the largest length
// kept, and 257 makes the whole command invalid, as does a negative failure count. Keywords must
// match exactly and in case. Fields after the expected ones are ignored. The CACHE text is not
// checked for digits, so "12ab" passes.
TEST(ProtocolCommands, ParseTable)
{
    struct
    {
        const char* pszText;
        CommandKind kind;
        const char* pszReader;
        int canLength;
        int failureCount;
        const char* pszCan;
    } cases[] = {
        {"PACE#Reader 0#6#0", CommandKind::Pace, "Reader 0", 6, 0, nullptr},
        {"PACE#Reader 0#0#0", CommandKind::Pace, "Reader 0", 6, 0, nullptr},
        {"PACE#Reader 0#abc#0", CommandKind::Pace, "Reader 0", 6, 0, nullptr},
        {"PACE#Reader 0#-5#0", CommandKind::Pace, "Reader 0", 6, 0, nullptr},
        {"PACE#Reader 0#8#7", CommandKind::Pace, "Reader 0", 8, 7, nullptr},
        {"#PACE##Reader 0##6#1#", CommandKind::Pace, "Reader 0", 6, 1, nullptr},
        {"PACE#Reader 0#6#0#anything", CommandKind::Pace, "Reader 0", 6, 0, nullptr},
        {"PACE#Reader 0#256#0", CommandKind::Pace, "Reader 0", 256, 0, nullptr},
        {"PACE#Reader 0#257#0", CommandKind::Invalid, nullptr, 0, 0, nullptr},
        {"PACE#Reader 0#2147483647#0", CommandKind::Invalid, nullptr, 0, 0, nullptr},
        {"PACE#Reader 0#6#-1", CommandKind::Invalid, nullptr, 0, 0, nullptr},
        {"PACE#Reader 0#6", CommandKind::Invalid, nullptr, 0, 0, nullptr},
        {"pace#Reader 0#6#0", CommandKind::Invalid, nullptr, 0, 0, nullptr},
        {"PACEX#Reader 0#6#0", CommandKind::Invalid, nullptr, 0, 0, nullptr},
        {"CACHE#Reader 0#123456", CommandKind::Cache, "Reader 0", 0, 0, "123456"},
        {"CACHE#Reader 0#12ab#extra", CommandKind::Cache, "Reader 0", 0, 0, "12ab"},
        {"CACHE#Reader 0", CommandKind::Invalid, nullptr, 0, 0, nullptr},
        {"cache#Reader 0#123456", CommandKind::Invalid, nullptr, 0, 0, nullptr},
        {"", CommandKind::Invalid, nullptr, 0, 0, nullptr},
        {"####", CommandKind::Invalid, nullptr, 0, 0, nullptr},
    };
    for (const auto& c : cases)
    {
        // ParseCommand takes a writable char*. This copy leaves the literal untouched and is held
        // until the comparisons of cmd's strings are done.
        std::string text = c.pszText;
        const CCommand cmd = ParseCommand(&text[0]);
        SCOPED_TRACE(c.pszText);
        // ASSERT rather than EXPECT: with the wrong kind, the reader and CAN pointers below may be
        // null, so the whole test stops here.
        ASSERT_EQ(c.kind, cmd.kind);
        if (c.kind == CommandKind::Invalid)
            continue;
        EXPECT_STREQ(c.pszReader, cmd.pszReader);
        if (c.kind == CommandKind::Pace)
        {
            EXPECT_EQ(c.canLength, cmd.canLength);
            EXPECT_EQ(c.failureCount, cmd.failureCount);
        }
        else
        {
            EXPECT_STREQ(c.pszCan, cmd.pszCan);
        }
    }
}

// The other user differs only in the last SID byte, and the prefix is the user's SID without its
// last four bytes. The user is compared before the session, so another user in another session is
// OtherUser, not OtherSession. The SID must match in full. An unknown or empty own SID gives
// SelfUnknown. An unknown peer gives PeerUnknown even when its other fields match ours.
TEST(PeerDecision, SameUserAndSessionOnly)
{
    const std::vector<unsigned char> user = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 1, 2, 3, 4};
    std::vector<unsigned char> other = user;
    other.back() = 5;
    const std::vector<unsigned char> prefix(user.begin(), user.end() - 4);
    const CPeerIdentity self = {true, user, 1};
    struct
    {
        const char* pszCase;
        CPeerIdentity self;
        CPeerIdentity peer;
        PeerVerdict verdict;
    } cases[] = {
        {"same user, same session", self, {true, user, 1}, PeerVerdict::Allowed},
        {"same user, another session", self, {true, user, 2}, PeerVerdict::OtherSession},
        {"another user, same session", self, {true, other, 1}, PeerVerdict::OtherUser},
        {"another user, another session", self, {true, other, 2}, PeerVerdict::OtherUser},
        {"a SID that is a prefix of ours", self, {true, prefix, 1}, PeerVerdict::OtherUser},
        {"owner unknown (not found, or a program outside Windows)", self, {false, {}, 0}, PeerVerdict::PeerUnknown},
        {"owner unknown but fields filled", self, {false, user, 1}, PeerVerdict::PeerUnknown},
        {"own identity unknown", {false, {}, 0}, {true, user, 1}, PeerVerdict::SelfUnknown},
        {"both known with empty SIDs", {true, {}, 1}, {true, {}, 1}, PeerVerdict::SelfUnknown},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.verdict, DecidePeer(c.self, c.peer)) << c.pszCase;
        // IsPeerAllowed must agree with DecidePeer: true exactly for Allowed.
        EXPECT_EQ(c.verdict == PeerVerdict::Allowed, IsPeerAllowed(c.self, c.peer)) << c.pszCase;
    }
}

namespace
{
// Records what a command asked for and answers as told.
class CFakeTarget final : public CCommandTarget
{
public:
    // Logs every argument, including the buffer size the caller chose. It copies at most
    // bufferSize bytes of the CAN with no terminator, so the caller must bound the reply text
    // itself.
    bool Pace(const char* pszReader, int canLength, int failureCount, char* buffer, int bufferSize) override
    {
        calls.push_back("PACE " + std::string(pszReader) + " " + std::to_string(canLength) + " " +
                        std::to_string(failureCount) + " " + std::to_string(bufferSize));
        memcpy(buffer, can.data(), std::min(can.size(), static_cast<size_t>(bufferSize)));
        return bResult;
    }
    bool Cache(const char* pszReader, const char* pszCan) override
    {
        calls.push_back("CACHE " + std::string(pszReader) + " " + pszCan);
        return bResult;
    }

    std::string can;  // the bytes Pace writes (no terminator added)
    bool bResult = true;
    // One line per call, so a case can check that the target was asked once, or not at all.
    std::vector<std::string> calls;
};
}  // namespace

// The buffer given to Pace is one more than the CAN length: 7 for 6, 5 for 4. A target returning
// false gives no reply at all. Malformed commands never reach the target. A NUL inside the command
// text also makes it invalid.
TEST(ProtocolCommands, AnswerTable)
{
    struct
    {
        std::string message;  // the whole receive
        std::string can;
        bool bTargetResult;
        std::string call;   // "" when the target must not be asked
        bool bReply;
        std::string reply;
    } cases[] = {
        {"tavROUI Client CMD: PACE#Reader 0#6#0", "123456", true, "PACE Reader 0 6 0 7", true,
         "tavROUI Server RESP: 123456"},
        {"tavROUI Client CMD: PACE#Reader 0#6#0", "", true, "PACE Reader 0 6 0 7", true, "tavROUI Server RESP: "},
        {"tavROUI Client CMD: PACE#Reader 0#4#2", "1234", true, "PACE Reader 0 4 2 5", true,
         "tavROUI Server RESP: 1234"},
        // A target that fills the whole buffer: the reply still carries at most the CAN length.
        {"tavROUI Client CMD: PACE#Reader 0#4#0", "12345", true, "PACE Reader 0 4 0 5", true,
         "tavROUI Server RESP: 1234"},
        {"tavROUI Client CMD: PACE#Reader 0#6#0", "123456", false, "PACE Reader 0 6 0 7", false, ""},
        {"tavROUI Client CMD: CACHE#Reader 0#123456", "", true, "CACHE Reader 0 123456", true,
         "tavROUI Server RESP: OK"},
        {"tavROUI Client CMD: CACHE#Reader 0#123456", "", false, "CACHE Reader 0 123456", false, ""},
        {"tavROUI Client CMD: CACHE#Reader 0", "", true, "", false, ""},
        {"tavROUI Client CMD: PACE#Reader 0#6#-1", "", true, "", false, ""},
        {"tavROUI Client CMD:PACE#Reader 0#6#0", "", true, "", false, ""},
        {"tavROUI Client CMD: ", "", true, "", false, ""},
        {"tavROUI Client CMD: " + std::string(4096 - 20, '#'), "", true, "", false, ""},
        {std::string("tavROUI Client CMD: CACHE#R\0#1", 31), "", true, "", false, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.message.substr(0, 60));
        // The buffer is filled with 'z' so nothing after the message is a terminator.
        // AnswerCommand must rely on the length passed to it, and std::min keeps the copy inside
        // the buffer.
        std::vector<char> buffer(kReceiveBufferSize, 'z');
        memcpy(buffer.data(), c.message.data(), std::min(c.message.size(), buffer.size()));
        CFakeTarget target;
        target.can = c.can;
        target.bResult = c.bTargetResult;
        std::vector<char> reply;
        EXPECT_EQ(c.bReply, AnswerCommand(buffer.data(), c.message.size(), target, &reply));
        EXPECT_EQ(c.reply, std::string(reply.begin(), reply.end()));
        // An empty call string means the target must not have been asked. Otherwise exactly one
        // call, with those arguments, is expected.
        EXPECT_EQ(c.call.empty() ? std::vector<std::string>() : std::vector<std::string>{c.call}, target.calls);
    }
}
