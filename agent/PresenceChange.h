#pragma once
// What a reader's change of state means for the listener, from the state the monitor last
// acknowledged and the state PC/SC reports now. Free of Windows headers; the state bits are those of
// WinSCard (checked against winscard.h where the monitor uses them).
#include <cstdint>

namespace ReaderStateBits
{
constexpr uint32_t kIgnore = 0x0001;
constexpr uint32_t kPresent = 0x0020;
constexpr uint32_t kMute = 0x0200;
constexpr uint32_t kEventCountMask = 0xFFFF0000;  // insertions and removals seen by the reader
}

struct PresenceChange
{
    bool bRemoval;  // the card that the listener was told about has gone
    bool bArrival;  // a card that the listener can read is there
};

// A card is reported only while it is readable: present and not mute. A new event count with a card
// present in both states means the card was pulled and one put in between the two looks: the old one
// is reported gone and the new one arrived. A mute card turning readable is an arrival, a readable
// card turning mute a removal. A state with IGNORE (a reader on its way out) reports nothing; the
// reader's removal follows from the reader list.
PresenceChange ClassifyPresenceChange(uint32_t dwPrevious, uint32_t dwNew);
