#include "platform/layer.h"

#include <gtest/gtest.h>

#include <random>

namespace {

std::u16string toWide(const std::string& bytes) {
    int n = MultiByteToWideChar(CP_ACP, 0, bytes.data(), (int)bytes.size(), NULL, 0);
    std::u16string out((size_t)n, u'\0');
    EXPECT_EQ(n, MultiByteToWideChar(CP_ACP, 0, bytes.data(), (int)bytes.size(), &out[0], n));
    return out;
}

std::string toBytes(const std::u16string& wide) {
    int n = WideCharToMultiByte(CP_ACP, 0, wide.data(), (int)wide.size(), NULL, 0, NULL, NULL);
    std::string out((size_t)n, '\0');
    EXPECT_EQ(n, WideCharToMultiByte(CP_ACP, 0, wide.data(), (int)wide.size(), &out[0], n, NULL,
                                     NULL));
    return out;
}

} // namespace

TEST(Text, DecodesUtf8AndKeepsEveryInvalidByteAsAnEscape) {
    struct Row {
        const char* name;
        std::string bytes;
        std::u16string wide;
    } rows[] = {
        {"ascii", "abc", u"abc"},
        {"two and three bytes", "\xC3\xA9\xE2\x82\xAC", u"\u00E9\u20AC"},
        {"supplementary as a pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        {"lone continuation", "a\x80z", u"a\xDC80z"},
        {"latin-1 e acute", "caf\xE9", u"caf\xDCE9"},
        {"truncated sequence", "\xE2\x82", u"\xDCE2\xDC82"},
        {"overlong slash", "\xC0\xAF", u"\xDCC0\xDCAF"},
        {"encoded surrogate", "\xED\xA0\x80", u"\xDCED\xDCA0\xDC80"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\xDCF4\xDC90\xDC80\xDC80"},
        {"invalid then valid", "\xFF\xC3\xA9", u"\xDCFF\u00E9"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.wide, toWide(row.bytes)) << row.name;
        EXPECT_EQ(row.bytes, toBytes(row.wide)) << row.name;
        EXPECT_EQ(row.wide, layer::fromAcp(row.bytes.data(), row.bytes.size())) << row.name;
        EXPECT_EQ(row.bytes, layer::toAcp(row.wide.data(), row.wide.size())) << row.name;
    }
}

TEST(Text, EveryByteStringSurvivesTheRoundTrip) {
    std::mt19937 random(20240607);
    // Bias towards bytes that start or continue multi-byte sequences.
    const unsigned char interesting[] = {0x00, 0x41, 0x80, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0,
                                         0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 0x9F, 0xA0};
    for (int round = 0; round < 20000; ++round) {
        std::string bytes((size_t)(random() % 12 + 1), '\0');
        for (char& c : bytes)
            c = (char)(random() % 2 ? interesting[random() % sizeof interesting] : random() % 256);
        std::u16string wide = toWide(bytes);
        ASSERT_EQ(bytes, toBytes(wide)) << "round " << round;
    }
}

TEST(Text, LoneSurrogatesThatAreNoEscapeBecomeTheReplacementCharacter) {
    EXPECT_EQ("\xEF\xBF\xBD" "a", toBytes(u"\xD800" u"a"));
    EXPECT_EQ("\xEF\xBF\xBD", toBytes(u"\xDC41")); // an ASCII byte is never escaped
    WCHAR lone[] = {0xD800, 0};
    char out[8];
    EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, 0x80 /* WC_ERR_INVALID_CHARS */, lone, -1, out, 8,
                                     NULL, NULL));
    EXPECT_EQ((DWORD)ERROR_NO_UNICODE_TRANSLATION, GetLastError());
}

TEST(Text, MultiByteToWideCharFollowsTheSizeContract) {
    WCHAR buffer[8];
    // -1: up to and including the terminator.
    EXPECT_EQ(4, MultiByteToWideChar(CP_ACP, 0, "abc", -1, NULL, 0));
    EXPECT_EQ(4, MultiByteToWideChar(CP_UTF8, 0, "abc", -1, buffer, 8));
    EXPECT_EQ(std::u16string(u"abc"), std::u16string(buffer));
    EXPECT_EQ(3, MultiByteToWideChar(CP_ACP, 0, "abcdef", 3, buffer, 3));

    struct Failure {
        const char* name;
        UINT codePage;
        DWORD flags;
        const char* text;
        int bytes;
        WCHAR* out;
        int units;
        DWORD error;
    } failures[] = {
        {"too small", CP_ACP, 0, "abcd", -1, buffer, 4, ERROR_INSUFFICIENT_BUFFER},
        {"empty input", CP_ACP, 0, "abc", 0, buffer, 8, ERROR_INVALID_PARAMETER},
        {"no input", CP_ACP, 0, NULL, -1, buffer, 8, ERROR_INVALID_PARAMETER},
        {"count below -1", CP_ACP, 0, "abc", -2, buffer, 8, ERROR_INVALID_PARAMETER},
        {"room but no buffer", CP_ACP, 0, "abc", -1, NULL, 8, ERROR_INVALID_PARAMETER},
        {"unknown code page", 437, 0, "abc", -1, buffer, 8, ERROR_INVALID_PARAMETER},
        {"unknown flag", CP_ACP, 0x1, "abc", -1, buffer, 8, 1004},
        {"strict with invalid byte", CP_UTF8, 0x8, "a\xFF", -1, buffer, 8,
         ERROR_NO_UNICODE_TRANSLATION},
    };
    for (const Failure& f : failures) {
        for (WCHAR& c : buffer) c = u'#';
        SetLastError(0);
        EXPECT_EQ(0, MultiByteToWideChar(f.codePage, f.flags, f.text, f.bytes, f.out, f.units))
            << f.name;
        EXPECT_EQ(f.error, GetLastError()) << f.name;
        EXPECT_EQ(u'#', buffer[0]) << f.name;
    }
}

TEST(Text, WideCharToMultiByteFollowsTheSizeContract) {
    char buffer[8];
    EXPECT_EQ(3, WideCharToMultiByte(CP_UTF8, 0, u"\u00E9", -1, NULL, 0, NULL, NULL));
    EXPECT_EQ(3, WideCharToMultiByte(CP_UTF8, 0, u"\u00E9", -1, buffer, 8, NULL, NULL));
    EXPECT_STREQ("\xC3\xA9", buffer);
    SetLastError(0);
    EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, 0, u"\u20AC", 1, buffer, 2, NULL, NULL));
    EXPECT_EQ((DWORD)ERROR_INSUFFICIENT_BUFFER, GetLastError());
    BOOL used = TRUE;
    EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, 0, u"a", 1, buffer, 8, NULL, &used));
    EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_EQ(1, WideCharToMultiByte(CP_ACP, 0, u"a", 1, buffer, 8, NULL, &used));
    EXPECT_FALSE(used);
    EXPECT_EQ(0, WideCharToMultiByte(CP_ACP, 0, u"a", 0, buffer, 8, NULL, NULL));
    EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER, GetLastError());
}

TEST(Text, OsPathTurnsBackslashesIntoSlashesOnly) {
    EXPECT_EQ("/tmp/home/logs/vekExit.log", layer::osPath(u"/tmp/home\\logs\\vekExit.log"));
    EXPECT_EQ("/dir/caf\xE9", layer::osPath(u"\\dir\\caf\xDCE9"));
    EXPECT_EQ("", layer::osPath(nullptr));
}
