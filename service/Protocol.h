#pragma once
// Wire texts and parsing of the service's loopback protocol. Pure code: no Windows headers,
// so it can be unit-tested and fuzzed on any platform.
#include <cstddef>
#include <vector>

namespace Protocol
{
const char kClientHello[] = "tavROUI Client Hello";          // 20 bytes
const char kServerHello[] = "tavROUI Server Hello v1.0";     // 25 bytes
const char kCommandPrefix[] = "tavROUI Client CMD: ";        // 20 bytes
const char kReplyPrefix[] = "tavROUI Server RESP: ";         // 21 bytes
const char kReplyOk[] = "OK";

const size_t kClientHelloLength = sizeof(kClientHello) - 1;
const size_t kServerHelloLength = sizeof(kServerHello) - 1;
const size_t kCommandPrefixLength = sizeof(kCommandPrefix) - 1;
const size_t kReplyPrefixLength = sizeof(kReplyPrefix) - 1;
const size_t kReplyOkLength = sizeof(kReplyOk) - 1;

// Lengths that clients rely on.
static_assert(kClientHelloLength == 20 && kCommandPrefixLength == 20, "client message prefixes are 20 bytes");
static_assert(kServerHelloLength == 25, "the server hello is 25 bytes");
static_assert(kReplyPrefixLength + kReplyOkLength == 23, "a CACHE reply is 23 bytes");

// One receive of a client message; a message that fills it completely is refused.
const size_t kReceiveBufferSize = 4096;

// The longest CAN that a PACE may ask for. Cards have CANs of 6 digits (kDefaultCanLength); the bound
// only stops a request from making the service allocate (up to 2 GiB) for an answer that could never
// fit into the 4 KiB messages.
const int kMaxCanLength = 256;
// The length of a PACE that asks for none (or for less than 1).
const int kDefaultCanLength = 6;
// A CACHE keeps at most this many characters of its CAN.
const size_t kMaxCachedCanLength = 6;

// True when a receive of cb bytes is an acceptable client hello (any bytes after the hello are ignored).
bool IsClientHello(const char* pData, size_t cb);
// True when a receive of cb bytes is a command message with at least one byte of command text.
bool IsCommandMessage(const char* pData, size_t cb);

// Reads a decimal integer as the C library does for atoi, but without undefined overflow: leading
// white space, an optional sign, digits up to the first non-digit; no digits gives 0; values outside
// the 32-bit range are clamped to INT_MIN or INT_MAX.
int ReadInt(const char* psz);

// Splits pszText in place at '#': separators become NULs, runs of them count as one, and separators at
// either end are skipped, so no field is empty. Stores up to cMax field pointers; returns the number of
// fields stored.
size_t SplitFields(char* pszText, char** rgpszFields, size_t cMax);

enum class CommandKind
{
    Invalid,  // to be dropped without a reply
    Pace,
    Cache,
};

// A parsed command; the pointers point into the text given to ParseCommand.
struct CCommand
{
    CommandKind kind = CommandKind::Invalid;
    const char* pszReader = nullptr;
    int canLength = 0;      // PACE: at least 1, at most kMaxCanLength
    int failureCount = 0;   // PACE: 0 or more
    const char* pszCan = nullptr;  // CACHE
};

// Parses the NUL-terminated command text (the command message after its prefix), splitting it in place.
// Anything that is not a complete PACE or CACHE command comes back as CommandKind::Invalid.
CCommand ParseCommand(char* pszText);

// What a command asks of the rest of the service. The connection handler gives the prompt and the
// cache; a test or a fuzzer can give stand-ins.
class CCommandTarget
{
public:
    // PACE: on true, buffer (bufferSize = canLength + 1 bytes, zero-filled) holds the CAN as a
    // NUL-terminated text of at most canLength bytes, possibly empty; on false nothing is sent.
    virtual bool Pace(const char* pszReader, int canLength, int failureCount, char* buffer, int bufferSize) = 0;
    // CACHE: true when the CAN is kept.
    virtual bool Cache(const char* pszReader, const char* pszCan) = 0;

protected:
    ~CCommandTarget() = default;
};

// Answers one command message: pMessage holds the cbMessage bytes of one receive in a buffer of
// kReceiveBufferSize bytes (the command text is split in place there). On true, *pReply holds the
// bytes to send, which the caller wipes once they are sent; on false nothing is to be sent. The CAN
// buffer of a PACE is wiped here.
bool AnswerCommand(char* pMessage, size_t cbMessage, CCommandTarget& target, std::vector<char>* pReply);
}  // namespace Protocol
