// The trace log's text helpers: left padding and the log file name.

#include "trace/trace.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// Checks two pure text helpers against tables of inputs and expected results, one for padding and
// two for log file names. The rows hold UTF-16 text, which cannot be joined to the narrow strings
// used as failure labels, so it is first turned into GoogleTest's printable form.
std::string show(std::u16string_view text) { return testing::PrintToString(std::u16string(text)); }

}  // namespace

TEST(TracePadLeft, PadsByTheWidthLessTheLengthAsGiven) {
    // The number of pads is the width minus the untrimmed length, and zero or less means none. A
    // pad of several characters is repeated whole: "5" at width 3 takes two pads of "ab" and
    // becomes "abab5", longer than the width. An empty pad falls back to "0", and text that is too
    // long is never cut.
    static const struct {
        std::u16string_view text;
        int width;
        std::u16string_view padChar;
        std::u16string_view expected;
    } cases[] = {
        {u"5", 2, u"0", u"05"},
        {u"31", 2, u"0", u"31"},
        {u"123", 2, u"0", u"123"},
        {u" 7", 2, u"0", u"7"},   // no room left to pad, the blank trimmed
        {u"7 ", 3, u"0", u"07"},  // one pad for the three minus two given
        {u"7", 3, u"x", u"xx7"},
        {u"5", 2, u"", u"05"},
        {u"5", 4, u"", u"0005"},
        {u"", 2, u"0", u"00"},
        {u"5", 0, u"0", u"5"},
        {u"5", -3, u"0", u"5"},
        {u"5", 3, u"ab", u"abab5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.text) + " width " + std::to_string(c.width) + " pad " + show(c.padChar));
        EXPECT_EQ(kvos::padLeft(c.text, c.width, c.padChar), c.expected);
    }
    EXPECT_EQ(kvos::padLeft(u"5", 2), u"05");
}

TEST(TraceLogFileName, NameDateAndTheHourAndMinuteOnA24HourClock) {
    // Month, day, hour and minute are filled to two digits, while seconds are left out, so two
    // times within the same minute give the same name. Nothing separates the name from the date:
    // "My App 2" in 1999 gives "My App 219991010".
    static const struct {
        std::u16string_view localName;
        kvos::LocalTime time;
        std::u16string_view expected;
    } cases[] = {
        {u"Alpha", {2024, 1, 5, 9, 5, 7}, u"MsgAlpha20240105_0905.log"},
        {u"", {2024, 3, 7, 14, 30, 0}, u"Msg20240307_1430.log"},
        {u"Alpha", {2024, 12, 31, 23, 59, 59}, u"MsgAlpha20241231_2359.log"},
        {u"My App 2", {1999, 10, 10, 0, 0, 0}, u"MsgMy App 219991010_0000.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.expected));
        EXPECT_EQ(kvos::logFileNameFor(c.localName, c.time), c.expected);
    }
}

TEST(TraceLogFileName, CharactersAFileNameCannotHoldBecomeUnderscores) {
    static const struct {
        std::u16string_view localName;
        std::u16string_view inName;
    } cases[] = {
        {u"a\\b", u"a_b"},   {u"a/b", u"a_b"},   {u"a:b", u"a_b"},   {u"a*b", u"a_b"},
        {u"a?b", u"a_b"},    {u"a\"b", u"a_b"},  {u"a<b", u"a_b"},   {u"a>b", u"a_b"},
        {u"a|b", u"a_b"},    {u"a\tb", u"a_b"},  {u"a\x01" u"b", u"a_b"}, {u"a\x1f" u"b", u"a_b"},
        {u"a\x7f" u"b", u"a_b"}, {u"../a:b", u".._a_b"},       {u"\\\\?\\", u"____"},
        {u"a.b-c_d e", u"a.b-c_d e"},  {u"\u00e9\u4e2d", u"\u00e9\u4e2d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.localName));
        EXPECT_EQ(kvos::logFileNameFor(c.localName, {2024, 1, 5, 9, 5, 7}),
                  u"Msg" + std::u16string(c.inName) + u"20240105_0905.log");
    }
}
