/*
 * Decides removal and arrival from two states. A state is readable when PRESENT is set and neither
 * MUTE nor IGNORE is. A changed event count (the upper 16 bits) marks a different card.
 */
#include "PresenceChange.h"

namespace
{
bool IsReadable(uint32_t dwState)
{
    using namespace ReaderStateBits;
    return (dwState & kPresent) != 0 && (dwState & (kMute | kIgnore)) == 0;
}
}

PresenceChange ClassifyPresenceChange(uint32_t dwPrevious, uint32_t dwNew)
{
    using namespace ReaderStateBits;
    if ((dwNew & kIgnore) != 0)
        return PresenceChange{false, false};
    const bool bWasReadable = IsReadable(dwPrevious);
    const bool bIsReadable = IsReadable(dwNew);
    const bool bOtherCard = (dwPrevious & kEventCountMask) != (dwNew & kEventCountMask);
    // For example, going from 0x00020020 to 0x00040020 reports both a removal of the old card and
    // an arrival of the new one.
    return PresenceChange{bWasReadable && (!bIsReadable || bOtherCard), bIsReadable && (!bWasReadable || bOtherCard)};
}
