#include "platform/layer.h"

#include "tests/layer/quote_argument.h"

#include <gtest/gtest.h>

using layertest::quoteArgument;

// ---- Splitting a command line ---------------------------------------------------------

TEST(CommandLine, SplitsByTheCRuntimeRules) {
    struct Row {
        const char16_t* line;
        std::vector<std::u16string> args;
    } rows[] = {
        // The documented examples, behind a program name.
        {u"p \"a b c\" d e", {u"p", u"a b c", u"d", u"e"}},
        {u"p \"ab\\\"c\" \"\\\\\" d", {u"p", u"ab\"c", u"\\", u"d"}},
        {u"p a\\\\\\b d\"e f\"g h", {u"p", u"a\\\\\\b", u"de fg", u"h"}},
        {u"p a\\\\\\\"b c d", {u"p", u"a\\\"b", u"c", u"d"}},
        {u"p a\\\\\\\\\"b c\" d e", {u"p", u"a\\\\b c", u"d", u"e"}},
        {u"p a\"b\"\" c d", {u"p", u"ab\" c d"}},
        // The program name: quotes group, backslashes are plain, even before a quote.
        {u"\"C:\\Program Files\\x.exe\" -v", {u"C:\\Program Files\\x.exe", u"-v"}},
        {u"C:\\dir\\\"a b\" c", {u"C:\\dir\\a b", u"c"}},
        {u"\"unterminated name", {u"unterminated name"}},
        {u"", {u""}},
        {u" leading", {u"", u"leading"}},
        // Blanks, empty and unterminated arguments.
        {u"p\ta\t\tb   ", {u"p", u"a", u"b"}},
        {u"p \"\" \"\"", {u"p", u"", u""}},
        {u"p \"open ended", {u"p", u"open ended"}},
        {u"p a\\ b\\", {u"p", u"a\\", u"b\\"}},
        {u"p \"\"\"\"", {u"p", u"\""}},
        {u"p a\nb", {u"p", u"a\nb"}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.args, layer::splitCommandLine(row.line)) << std::u16string(row.line).size();
}

TEST(CommandLine, QuotedArgumentsSplitBackUnchanged) {
    const std::u16string args[] = {u"plain", u"", u"a b", u"tab\there", u"say \"hi\"",
                                   u"trailing\\", u"C:\\dir with blank\\", u"\\\\\"",
                                   u"\\\\server\\share", u"\"", u"a\\\\b\\\"c"};
    std::u16string line = u"prog";
    std::vector<std::u16string> expected = {u"prog"};
    for (const auto& a : args) {
        line += u" " + quoteArgument(a);
        expected.push_back(a);
    }
    EXPECT_EQ(expected, layer::splitCommandLine(line.c_str()));
    EXPECT_EQ(u"plain", quoteArgument(u"plain"));
}
