// The script host's script lines: what each one asks for, and the lines it
// refuses.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "script_host/host_script.h"
#include "winutil/text.h"

namespace {

using kvos::script::parseScriptLine;
using kvos::script::Verb;

using kvos::winutil::toUtf8;

TEST(HostScript, LinesBecomeTheCallsTheyName) {
    // The rows are filled by position, so the member order matters. Rows that stop early get the
    // defaults of the last two members.
    static const struct {
        std::u16string line;
        Verb verb;
        std::u16string title;
        std::int32_t id;
        // Unset and empty are different expectations: `open 1 Beta` wants nullopt, `open 1 Beta
        // ""` wants an empty text.
        std::optional<std::u16string> text;
        bool on = false;
        std::uint32_t milliseconds = 0;
    } cases[] = {
        {u"send Beta hello there", Verb::send, u"Beta", 0, u"hello there"},
        {u"send Beta", Verb::send, u"Beta", 0, u""},  // the text of a send is never left out
        {u"open 1 Beta", Verb::open, u"Beta", 1, std::nullopt},
        {u"open 1 Beta \"\"", Verb::open, u"Beta", 1, u""},
        {u"  open\t-5 \"Two Words\"  hi  there ", Verb::open, u"Two Words", -5, u"hi  there "},
        {u"accept 99 \"a \\\"b\\\" \\\\ \\x41\\u00e9\\t\"", Verb::accept, u"", 99, u"a \"b\" \\ A\u00e9\t"},
        {u"accept 99", Verb::accept, u"", 99, std::nullopt},
        // A quoted word that does not stand alone is part of the text.
        {u"data 1 \"not\" alone", Verb::data, u"", 1, u"\"not\" alone"},
        {u"close 2147483647 bye", Verb::close, u"", 2147483647, u"bye"},
        {u"trace on", Verb::trace, u"", 0, std::nullopt, true},
        {u"trace off", Verb::trace, u"", 0, std::nullopt, false},
        {u"wait 250", Verb::wait, u"", 0, std::nullopt, false, 250},
        {u"quit", Verb::quit, u"", 0, std::nullopt},
        {u"exit", Verb::exit, u"", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        // The rows share the same assertions, so the trace names the script line that failed.
        SCOPED_TRACE(toUtf8(c.line));
        const auto parsed = parseScriptLine(c.line);
        EXPECT_EQ(parsed.error, "");
        // ASSERT rather than EXPECT, because the next line dereferences the optional. A failure
        // here ends the test and leaves the later rows unchecked.
        ASSERT_TRUE(parsed.command.has_value());
        const auto& command = *parsed.command;
        // Every field is compared, also those the verb does not use, so an operand stored in the
        // wrong field shows up.
        EXPECT_EQ(command.verb, c.verb);
        EXPECT_EQ(command.title, c.title);
        EXPECT_EQ(command.id, c.id);
        EXPECT_EQ(command.text, c.text);
        EXPECT_EQ(command.on, c.on);
        EXPECT_EQ(command.milliseconds, c.milliseconds);
    }
}

TEST(HostScript, BlankLinesAndCommentsAskForNothing) {
    // The last entry starts with a tab: blanks are skipped before the # is looked for, so a
    // comment may be indented.
    for (const std::u16string line : {u"", u"   ", u"# open 1 Beta", u"\t# note"}) {
        SCOPED_TRACE(toUtf8(line));
        const auto parsed = parseScriptLine(line);
        EXPECT_FALSE(parsed.command.has_value());
        EXPECT_EQ(parsed.error, "");
    }
}

// Several rows sit just past a limit: 2147483648 is one more than a signed 32-bit number holds,
// and 600001 is one millisecond over the longest wait. -1 fails because the wait is read as an
// unsigned number. In \x4 the second digit would be the closing quote, which is not a hex digit,
// so the escape is refused.
TEST(HostScript, MalformedLinesAreRefusedWithAReason) {
    static const struct {
        std::u16string line;
        std::string error;
    } cases[] = {
        {u"jump 1", "unknown action"},
        {u"send", "too few words"},
        {u"open 1", "too few words"},
        {u"quit now", "too many words"},
        {u"trace on please", "too many words"},
        {u"open x Beta", "a connection id is a signed 32-bit number"},
        {u"open 2147483648 Beta", "a connection id is a signed 32-bit number"},
        {u"accept 1e2", "a connection id is a signed 32-bit number"},
        {u"trace maybe", "trace takes on or off"},
        {u"wait -1", "a wait is a number of milliseconds, at most ten minutes"},
        {u"wait 600001", "a wait is a number of milliseconds, at most ten minutes"},
        {u"send \"Beta hi", "a quoted word has no closing quote"},
        {u"send \"a\\q\" hi", "unknown escape in a quoted word"},
        {u"send \"a\\x4\" hi", "unknown escape in a quoted word"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toUtf8(c.line));
        const auto parsed = parseScriptLine(c.line);
        // A refused line must not carry a command as well, or a caller might run a half-read
        // action.
        EXPECT_FALSE(parsed.command.has_value());
        // The full message is compared, so rewording one in the parser means changing its row
        // here.
        EXPECT_EQ(parsed.error, c.error);
    }
}

}  // namespace
