// Arbitrary wide text never upsets the command-line splitter, and an argument
// vector written back with quoteArgument splits into the same vector.
#include "platform/layer.h"
#include "tests/layer/quote_argument.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

namespace {

// The program name cannot hold a quote, so quoting it whole always reads back.
std::u16string join(const std::vector<std::u16string>& args) {
    std::u16string line = u"\"" + args[0] + u"\"";
    for (size_t i = 1; i < args.size(); ++i) line += u" " + layertest::quoteArgument(args[i]);
    return line;
}

void require(bool condition) {
    if (!condition) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::u16string text;
    for (size_t i = 0; i + 1 < size; i += 2) {
        char16_t unit = (char16_t)(data[i] | data[i + 1] << 8);
        if (unit == 0) break; // the call takes a terminated string
        text += unit;
    }

    std::vector<std::u16string> split = layer::splitCommandLine(text.c_str());
    require(!split.empty());
    require(layer::splitCommandLine(join(split).c_str()) == split);

    // The same text cut at U+0001 as a vector of raw arguments, whatever they hold.
    std::vector<std::u16string> args = {u"prog"};
    size_t start = 0;
    for (;;) {
        size_t cut = text.find(u'\x01', start);
        args.push_back(text.substr(start, cut == std::u16string::npos ? cut : cut - start));
        if (cut == std::u16string::npos) break;
        start = cut + 1;
    }
    require(layer::splitCommandLine(join(args).c_str()) == args);
    return 0;
}
