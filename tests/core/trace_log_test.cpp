// The trace log as a host sees it: the switch, the file's name and lines,
// the name staying fixed once chosen, and a directory that cannot be written.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/result_codes.h"
#include "harness.h"

using namespace kvos::testing;
using kvos::sim::SimDesktop;
using kvos::sim::TimeFormat;

namespace {

// The name expected for local name Alpha on the clock a SimDesktop shows until a test calls
// setClock: Msg, the local name, 20240105 for the date, an underscore, 0905 for the time, then
// .log. Tests that use it must leave that clock alone until the first line is written.
const std::u16string alphaLog = u"MsgAlpha20240105_0905.log";
// The status line that every pass writes for record 5.
const std::string statusOf5 = "HeartBeat: con:5 ";

// Searching backwards from position 0 can match only at index 0, so the rest of the text is never
// scanned.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The desktop is declared before the host because the host is built on it and has to be destroyed
// first.
struct TraceLogTest : ::testing::Test {
    SimDesktop desktop;
    Host alpha{desktop, u"Alpha"};

    // Gives each pass a connection to report, so a test can count passes by their status lines.
    TraceLogTest() { alpha.connections().Add(5); }
};

}  // namespace

TEST_F(TraceLogTest, OffWritesNothingAndCreatesNoFile) {
    // With the trace on, a dropped item like this one writes a line, so the silence here comes
    // from the switch.
    deliverText(desktop, alpha.hwnd, 10, "undecodable");
    alpha.tick(200);
    // On and off again with no tick between: turning the switch on must not create the file by
    // itself.
    alpha.control->Trace(1);
    alpha.control->Trace(0);
    alpha.tickToPass();
    EXPECT_TRUE(desktop.files().empty());
}

TEST(TraceLogSwitch, AnyNonZeroValueSwitchesItOn) {
    // A comparison with 1 would miss -1 and 2, and a test for a value above zero would miss -1.
    for (const std::int16_t value : {1, -1, 2}) {
        SCOPED_TRACE(value);
        // A new desktop for each value, so that exactly one line can be expected after one pass.
        SimDesktop desktop;
        Host alpha(desktop, u"Alpha");
        alpha.connections().Add(5);
        alpha.control->Trace(value);
        alpha.tickToPass();
        const auto lines = logLines(desktop, alphaLog);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(startsWith(lines[0], "09:05:07 " + statusOf5)) << lines[0];
    }
}

TEST(TraceLogFile, IsNamedFromTheLocalNameDateAndTimeAndHoldsTimedLines) {
    const struct {
        std::u16string localName;
        kvos::LocalTime clock;
        TimeFormat format;
        std::u16string fileName;
        std::string timeOfDay;
    } cases[] = {
        {u"Alpha", {2024, 1, 5, 9, 5, 7}, TimeFormat::h24, u"MsgAlpha20240105_0905.log", "09:05:07"},
        // The name's time is HHMM on a 24-hour clock whatever the format;
        // the lines keep the format's time.
        {u"Alpha", {2024, 1, 5, 9, 5, 7}, TimeFormat::h12, u"MsgAlpha20240105_0905.log", "9:05:07 AM"},
        {u"Alpha", {2024, 3, 7, 14, 30, 0}, TimeFormat::h24, u"MsgAlpha20240307_1430.log", "14:30:00"},
        {u"Alpha", {2026, 12, 25, 16, 48, 30}, TimeFormat::h12, u"MsgAlpha20261225_1648.log", "4:48:30 PM"},
        {u"Alpha", {2026, 12, 25, 4, 48, 30}, TimeFormat::h12, u"MsgAlpha20261225_0448.log", "4:48:30 AM"},
        {u"Alpha", {2024, 12, 31, 23, 59, 59}, TimeFormat::h12, u"MsgAlpha20241231_2359.log", "11:59:59 PM"},
        {u"Alpha", {2024, 12, 31, 0, 1, 0}, TimeFormat::h12, u"MsgAlpha20241231_0001.log", "12:01:00 AM"},
        {u"", {2024, 1, 5, 9, 5, 7}, TimeFormat::h24, u"Msg20240105_0905.log", "09:05:07"},
    };
    for (const auto& c : cases) {
        // The names in the table are plain ASCII, so narrowing each code unit to a char loses
        // nothing.
        SCOPED_TRACE(std::string(c.fileName.begin(), c.fileName.end()));
        SimDesktop desktop;
        desktop.setClock(c.clock);
        desktop.setTimeFormat(c.format);
        // The host is left uninitialised so that init below can take the row's local name. In the
        // last row that name is empty, and the date follows Msg directly.
        Host alpha(desktop, u"Alpha", /*initialise=*/false);
        alpha.control->init(c.localName, alpha.hwnd);
        alpha.connections().Add(5);
        alpha.control->Trace(1);
        alpha.tickToPass();
        // Stops the test before begin() is dereferenced on an empty set of files.
        ASSERT_EQ(desktop.files().size(), 1u);
        const auto& [name, content] = *desktop.files().begin();
        EXPECT_EQ(name, c.fileName);
        EXPECT_TRUE(startsWith(content, c.timeOfDay + " " + statusOf5)) << content;
        // The first CR LF has to be the last two characters: with 40 characters it must start at
        // 38. A second line would put the first CR LF earlier.
        EXPECT_EQ(content.find("\r\n"), content.size() - 2) << "one line, ended by CR LF";
    }
}

TEST_F(TraceLogTest, TheNameChosenAtTheFirstLineStaysWhateverChangesLater) {
    alpha.control->Trace(1);
    alpha.tickToPass();
    ASSERT_EQ(logLines(desktop, alphaLog).size(), 1u);

    // A name built anew from here on would be MsgRenamed20240106_1000.log; the single file checked
    // below rules that out.
    desktop.setClock({2024, 1, 6, 10, 0, 0});
    alpha.control->init(u"Renamed", alpha.hwnd);
    // The pass made while the trace is off must add nothing, so three passes leave two lines.
    // Switching back on must continue the same file.
    alpha.control->Trace(0);
    alpha.tickToPass();
    alpha.control->Trace(1);
    alpha.tickToPass();

    ASSERT_EQ(desktop.files().size(), 1u);
    const auto lines = logLines(desktop, alphaLog);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(startsWith(lines[1], "10:00:00 " + statusOf5)) << lines[1];
}

TEST(TraceLogFileName, CharactersThatWouldLeaveTheDirectoryAreReplacedInTheNameOnly) {
    const struct {
        std::u16string localName;
        std::u16string fileName;
        std::string inLine;
    } cases[] = {
        {u"a/b:c", u"Msga_b_c20240105_0905.log", "a/b:c"},
        {u"..\\up*", u"Msg.._up_20240105_0905.log", "..\\up*"},
    };
    // Only the separator, the colon and the star become underscores; the two dots in the second
    // name stay. The line inside the file keeps the local name as it was given.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inLine);
        SimDesktop desktop;
        Host alpha(desktop, u"Alpha", /*initialise=*/false);
        alpha.control->init(c.localName, alpha.hwnd);
        alpha.control->Trace(1);
        // A dropped item writes a line that carries the local name.
        deliverText(desktop, alpha.hwnd, 10, "undecodable");
        // A plain tick is enough, since the line comes from the dropped item. No connection was
        // added, so no status line can join it.
        alpha.tick();
        ASSERT_EQ(desktop.files().size(), 1u);
        const auto lines = logLines(desktop, c.fileName);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(startsWith(lines[0], "09:05:07 " + c.inLine + " ERROR: dropped ")) << lines[0];
    }
}

TEST(TraceLogUnwritable, LinesAreDroppedAndTheTickAndThePassGoOn) {
    SimDesktop desktop;
    Host alpha(desktop, u"Alpha");
    Host beta(desktop, u"Beta");
    ASSERT_GE(establish(alpha, 1, beta), 0);
    desktop.setFilesWritable(false);
    alpha.control->Trace(1);
    // Removes the envelopes of the connection setup, so the count below sees only what the two
    // passes send.
    desktop.clearDeliveredCopyData();

    // The first pass finds the connect request counted; the second sends a
    // heartbeat, after its status line could not be written.
    deliverText(desktop, alpha.hwnd, 0, "still handled");
    alpha.tickToPass();
    alpha.tickToPass();
    EXPECT_EQ(alpha.sink.take(), std::vector<Event>{unitData(u"still handled")});
    std::size_t heartBeatsToBeta = 0;
    for (const auto& envelope : desktop.deliveredCopyData())
        if (envelope.destination == beta.hwnd && envelope.dwData == kvos::msgHeartBeat) ++heartBeatsToBeta;
    EXPECT_EQ(heartBeatsToBeta, 1u);
    EXPECT_EQ(alpha.record(1).State, kvos::stateConnected);
    EXPECT_TRUE(desktop.files().empty());

    // Trace is not called again: the switch stayed on through the failed writes, and the next pass
    // creates the file.
    desktop.setFilesWritable(true);
    alpha.tickToPass();
    ASSERT_EQ(desktop.files().size(), 1u);
    EXPECT_FALSE(desktop.files().begin()->second.empty());
}
