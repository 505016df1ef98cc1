/*
 * Checks the conversion between UTF-16 and Windows-1251 in three ways: fixed pairs of text and
 * bytes, a round trip through the 256 byte values, and a comparison of the decode table with
 * iconv. The fixed pairs run the encoder alone. The iconv comparison can catch a wrong table entry
 * that both directions share, which a round trip would miss.
 */
#include "codepage.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

namespace {

struct Case {
    std::u16string text;
    std::string bytes;
};

class CodePageTest : public ::testing::TestWithParam<Case> {};

TEST_P(CodePageTest, EncodesToWindows1251) {
    EXPECT_EQ(utf16ToCp1251(GetParam().text), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CodePageTest,
    ::testing::Values(Case{u"Edit1", "Edit1"}, Case{u"", ""},
                      Case{u"Привет", "\xCF\xF0\xE8\xE2\xE5\xF2"},
                      Case{u"пришёл Ёж", "\xEF\xF0\xE8\xF8\xB8\xEB\x20\xA8\xE6"},
                      Case{u"\u20AC\u2116\u00A9", "\x88\xB9\xA9"},  // euro, numero, copyright
                      Case{u"日本", "??"},                          // not in the code page
                      Case{u"a\U0001F600b", "a?b"},                 // one '?' for a surrogate pair
                      Case{u"\u00E9", "?"}));

TEST(CodePageTableTest, EveryDefinedByteSurvivesTheRoundTrip) {
    for (int b = 0; b < 256; ++b) {
        // Count and character, so that b = 0 also gives a one-byte string; built from a C string
        // it would be empty.
        const std::string byte(1, static_cast<char>(b));
        const std::u16string decoded = cp1251ToUtf16(byte);
        ASSERT_EQ(decoded.size(), 1u);
        if (b == 0x98) {
            EXPECT_EQ(decoded[0], u'\uFFFD');  // the one byte Windows-1251 leaves undefined
            EXPECT_EQ(utf16ToCp1251(decoded), "?");
        } else {
            EXPECT_EQ(utf16ToCp1251(decoded), byte) << b;
        }
    }
    EXPECT_EQ(cp1251DecodeTable()[0xB8], u'ё');
    EXPECT_EQ(cp1251DecodeTable()[0xC0], u'А');
    EXPECT_EQ(cp1251DecodeTable()[0xFF], u'я');
    EXPECT_EQ(cp1251DecodeTable()['A'], u'A');
}

// The table is ours; the C library's converter is the independent witness that every byte
// of it is right.
TEST(CodePageTableTest, AgreesWithTheCLibraryConverter) {
    iconv_t cd = iconv_open("UTF-16LE", "WINDOWS-1251");
    // NOLINTNEXTLINE(performance-no-int-to-ptr): iconv_open's own failure value
    if (cd == reinterpret_cast<iconv_t>(-1)) GTEST_SKIP() << "no WINDOWS-1251 converter here";
    for (int b = 0; b < 256; ++b) {
        // iconv moves the pointers and lowers the counts it is given, so they are set up afresh
        // for each byte.
        char in = static_cast<char>(b);
        unsigned char out[4] = {};
        char* inPtr = &in;
        char* outPtr = reinterpret_cast<char*>(out);
        std::size_t inLeft = 1, outLeft = sizeof out;
        // Null buffers put the descriptor back into its initial state, so a byte that failed
        // leaves nothing behind for the next one.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        // A byte counts as defined when iconv succeeds and writes exactly one UTF-16 unit, two of
        // the four bytes in out.
        const bool defined = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) != std::size_t(-1) &&
                             sizeof out - outLeft == 2;
        // Low byte first: 0xC0 gives out = {0x10, 0x04}, which joins to 0x0410.
        const char16_t expected =
            defined ? static_cast<char16_t>(out[0] | (out[1] << 8)) : u'\uFFFD';
        EXPECT_EQ(cp1251DecodeTable()[b], expected) << "byte " << b;
    }
    iconv_close(cd);
}

}  // namespace
