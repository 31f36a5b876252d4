// The ANSI code page, under each page the platform can run with. Windows
// takes the page from the locale a process starts in, so under Wine each
// page is its own test process.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform_under_test.h"

namespace kvos::contract {
namespace {

using namespace std::string_literals;

// The bytes are taken as unsigned char because a negative char would shift to a negative index
// into the digits. For example, "\xe9!" gives "e9 21 ".
std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
        out += ' ';
    }
    return out;
}

// Gives the code units in decimal, so surrogates and zeros can be read in a failure message:
// u"a\0"s gives "97 0 ".
std::string units(std::u16string_view text) {
    std::string out;
    for (const char16_t unit : text) out += std::to_string(unit) + ' ';
    return out;
}

// The text is always converted to ansi and compared; the way back is compared only where roundTrip
// is set, since a "?" cannot tell which character it replaced.
struct Conversion {
    const char* label;
    std::u16string text;
    std::string ansi;
    bool roundTrip;  // false: the page lacks something, so only toAnsi is checked
};

// Any page but 1252 gets the 932 table, so a third page in the suite below needs a table and a
// branch here.
const std::vector<Conversion>& conversionsUnder(int codePage) {
    static const std::vector<Conversion> cp1252 = {
        {"plain", u"hello", "hello", true},
        {"embedded zeros", u"a\0b\0"s, "a\0b\0"s, true},
        {"western letters and the euro", u"caf\u00e9 \u20ac\u201c\u0178", "caf\xe9 \x80\x93\x9f", true},
        {"the five bytes 1252 leaves undefined", u"\u0081\u008d\u008f\u0090\u009d", "\x81\x8d\x8f\x90\x9d", true},
        {"characters the page lacks", u"a\u4e2db\u03a9", "a?b?", false},
        {"no look-alike for a missing letter", u"\u0101", "?", false},
        {"lone surrogates", u"\xd800x\xdc00", "?x?", false},
        {"a character beyond the BMP, a ? per unit", u"\U0001F600!", "?" "?!", false},
    };
    // The split before "a" ends the hex escape: \x7ba would be read as a single escape, since a is
    // a hex digit too.
    static const std::vector<Conversion> cp932 = {
        {"plain", u"hello", "hello", true},
        {"double-byte characters", u"\u65e5\u672ca", "\x93\xfa\x96\x7b" "a", true},
        {"half-width katakana and hiragana", u"A\uff71\u3042", "A\xb1\x82\xa0", true},
        {"embedded zero after a double-byte character", u"\u65e5\0x"s, "\x93\xfa\0x"s, true},
        {"characters the page lacks", u"\u00e9\u65e5", "?\x93\xfa", false},
        {"a character beyond the BMP, a ? per unit", u"\U0001F600\u65e5", "??\x93\xfa", false},
    };
    return codePage == 1252 ? cp1252 : cp932;
}

class PlatformContractAnsi : public ::testing::TestWithParam<int> {};

TEST_P(PlatformContractAnsi, MissingCharactersBecomeQuestionMarksAndTheRestRoundTrips) {
    const int codePage = GetParam();
    const auto platform = makePlatformUnderTest(codePage);
    // A null platform means that this process cannot take the page, which is a skip and not a
    // failure; the other parameter may still run here.
    if (!platform) GTEST_SKIP() << "this process does not run under code page " << codePage;
    auto thread = platform->startThread(u"text");
    for (const auto& c : conversionsUnder(codePage)) {
        SCOPED_TRACE(c.label);
        std::string ansi;
        std::u16string back;
        // Both conversions run on the platform's thread, and the results are compared after run
        // returns.
        thread->run([&](Platform& p) {
            ansi = p.toAnsi(c.text);
            back = p.fromAnsi(c.ansi);
        });
        EXPECT_EQ(ansi, c.ansi) << hex(ansi) << "instead of " << hex(c.ansi);
        if (c.roundTrip) {
            EXPECT_EQ(back, c.text) << units(back) << "instead of " << units(c.text);
        }
    }
}

// The names end in /cp1252 and /cp932, so a test filter can pick the page that suits the process.
INSTANTIATE_TEST_SUITE_P(CodePages, PlatformContractAnsi, ::testing::Values(1252, 932),
                         [](const ::testing::TestParamInfo<int>& page) { return "cp" + std::to_string(page.param); });

}  // namespace
}  // namespace kvos::contract
