// The command-line splitter of the Microsoft C runtime: how a child reads the
// one command line CreateProcessW is given.
#include "platform/layer.h"

namespace layer {

std::vector<std::u16string> splitCommandLine(const WCHAR* commandLine) {
    std::vector<std::u16string> args;
    const WCHAR* p = commandLine ? commandLine : u"";
    auto isBlank = [](WCHAR c) { return c == u' ' || c == u'\t'; };

    // The program name: quotes group and vanish, backslashes are plain.
    std::u16string program;
    bool quoted = false;
    for (; *p && (quoted || !isBlank(*p)); ++p) {
        if (*p == u'"') quoted = !quoted;
        else program += *p;
    }
    args.push_back(program);

    for (;;) {
        while (isBlank(*p)) ++p;
        if (!*p) break;
        std::u16string arg;
        quoted = false;
        while (*p && (quoted || !isBlank(*p))) {
            size_t backslashes = 0;
            while (p[backslashes] == u'\\') ++backslashes;
            if (p[backslashes] == u'"') {
                arg.append(backslashes / 2, u'\\');
                p += backslashes;
                if (backslashes % 2 == 1) {
                    arg += u'"';
                    ++p;
                } else if (quoted && p[1] == u'"') {
                    // "" inside quotes: a literal quote, and still quoted.
                    arg += u'"';
                    p += 2;
                } else {
                    quoted = !quoted;
                    ++p;
                }
            } else if (backslashes > 0) {
                arg.append(backslashes, u'\\');
                p += backslashes;
            } else {
                // A run of plain characters goes in one append.
                const WCHAR* end = p + 1;
                while (*end && !isBlank(*end) && *end != u'"' && *end != u'\\') ++end;
                arg.append(p, (size_t)(end - p));
                p = end;
            }
        }
        args.push_back(arg);
    }
    return args;
}

} // namespace layer
