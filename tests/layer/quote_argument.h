// Test support for the command-line splitter: its tests and its fuzz target.
#pragma once
#include "platform/winapi.h"

#include <string>

namespace layertest {

// One argument written as a caller that builds a command line would, so that
// the splitter must read it back unchanged.
inline std::u16string quoteArgument(const std::u16string& argument) {
    if (!argument.empty() && argument.find_first_of(u" \t\"") == std::u16string::npos)
        return argument;
    std::u16string out = u"\"";
    size_t backslashes = 0;
    for (WCHAR c : argument) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        if (c == u'"') out.append(2 * backslashes + 1, u'\\');
        else out.append(backslashes, u'\\');
        backslashes = 0;
        out += c;
    }
    // Backslashes before the closing quote must not escape it.
    out.append(2 * backslashes, u'\\');
    out += u'"';
    return out;
}

} // namespace layertest
