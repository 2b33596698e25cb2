/*
 * Prints the set as its contained codes in ascending order, tested one by one, between braces.
 */
#include "indicators/event_set.h"

#include <ostream>

namespace vppIndicator {

std::ostream &operator<<(std::ostream &out, const EventSet &set)
{
    out << '{';
    // Empty before the first code, so no leading comma; an empty set prints "{}".
    const char *separator = "";
    for (unsigned code = 0; code < vppHost::event_code_count; code++) {
        if (!set.Contains(static_cast<vdPluginProcessor::Event>(code)))
            continue;
        out << separator << code;
        separator = ", ";
    }
    return out << '}';
}

}  // namespace vppIndicator
