#pragma once
// PC/SC reader states, the status codes the programs meet and byte strings, in words: the one home of each, free
// of Windows headers (library tavro_card_rules). The agent's log and tavrodiag's report put their own
// sentences around these words.
#include <cstddef>
#include <cstdint>
#include <string>

// The PC/SC reader state bits that have words (winscard.h's SCARD_STATE_*; the agent checks the values
// against the header). The high 16 bits of a state word are the reader's event count.
constexpr uint32_t kReaderStateIgnore = 0x0001;
constexpr uint32_t kReaderStateUnknown = 0x0004;
constexpr uint32_t kReaderStateUnavailable = 0x0008;
constexpr uint32_t kReaderStateEmpty = 0x0010;
constexpr uint32_t kReaderStatePresent = 0x0020;
constexpr uint32_t kReaderStateExclusive = 0x0080;
constexpr uint32_t kReaderStateInUse = 0x0100;
constexpr uint32_t kReaderStateMute = 0x0200;
constexpr uint32_t kReaderStateUnpowered = 0x0400;

// A reader state word in words: "present, in use, exclusive"; "no state reported" when no bit with
// words is set (the event count is left out).
std::wstring ReaderStateWords(uint32_t dwState);

// A PC/SC, CNG, certificate-decoding or Win32 status code in words, with its number: "0x8010001D (the
// smart-card service is not running)"; codes it does not know come back as the number alone.
std::wstring StatusWords(uint32_t dwStatus);

// Bytes in hex, a space between two: "3B 8F 80 01"; "(none)" for no bytes.
std::wstring HexBytes(const uint8_t* pb, size_t cb);
