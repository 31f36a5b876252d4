// Unit data through a proxy end: what the far side is offered, the answer
// the sender gets from it, and the stand-in titles of far programs.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/result_codes.h"
#include "proxy/stand_in.h"
#include "proxy_harness.h"

using namespace kvos;
using namespace kvos::testing;

namespace {

using Offered = std::vector<FarMessage>;

// The far end's answer is set before each send and shows in that send's own return value: refused
// becomes resRejected, unreachable becomes resNoDestination. Accepted comes again last, so an
// earlier failure must not stick to later sends.
TEST(ProxyUnitData, TheFarSidesAnswerIsTheSendersResultAndEveryTextIsOfferedInOrder) {
    sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha");
    ProxyHost beta(desktop, u"Beta");
    const struct {
        FarAnswer answer;
        std::int32_t result;
    } cases[] = {
        {FarAnswer::accepted, resOk},
        {FarAnswer::refused, resRejected},
        {FarAnswer::unreachable, resNoDestination},
        {FarAnswer::accepted, resOk},
    };
    Offered expected;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        beta.far.answer = cases[i].answer;
        // The index makes each text differ, from "text 0 with | inside" to "text 3 with | inside",
        // so comparing the whole list catches a text that is lost, repeated or out of order.
        std::u16string text = u"text " + decimal(static_cast<std::int64_t>(i)) + u" with | inside";
        // Addressed as any title: case does not matter.
        EXPECT_EQ(alpha.control->sendUnitData(u"BETA", text), cases[i].result);
        // Expected whatever the answer, refused and unreachable included: the text is offered
        // first and answered after. The title is the window's own, Beta, not the BETA the sender
        // wrote.
        expected.push_back(farUnitData(u"Beta", alpha.hwnd, u"Alpha", text));
    }
    EXPECT_EQ(beta.far.take(), expected);
    // Nothing went back to the sender, now or later.
    beta.tick(200);
    alpha.tick();
    EXPECT_EQ(alpha.sink.take(), std::vector<Event>{});
}

TEST(ProxyUnitData, TheSenderIsNamedByTheTitleOfTheWindowItGives) {
    sim::SimDesktop desktop;
    // Not initialised, this control sends with handle 0, so the far side gets an empty title for
    // it.
    Host before(desktop, u"Before", /*initialise=*/false);
    Host alpha(desktop, u"Alpha");
    ProxyHost beta(desktop, u"Beta");
    // Renamed after the window was made, so a title remembered from its creation would fail here.
    desktop.setTitle(alpha.hwnd, u"Alpha renamed");
    std::u16string text = u"caf\u00e9";  // in the code page, both ways
    EXPECT_EQ(before.control->sendUnitData(u"Beta", text), resOk);
    EXPECT_EQ(alpha.control->sendUnitData(u"Beta", text), resOk);
    // Sent without a control, to give a handle that no window here has: the number is passed on as
    // it came, with an empty title.
    EXPECT_EQ(deliverText(desktop, beta.hwnd, msgUnitData, "raw", 0x4242).answer, 0);
    EXPECT_EQ(beta.far.take(), (Offered{farUnitData(u"Beta", 0, u"", u"caf\u00e9"),
                                        farUnitData(u"Beta", alpha.hwnd, u"Alpha renamed", u"caf\u00e9"),
                                        farUnitData(u"Beta", 0x4242, u"", u"raw")}));
}

TEST(ProxyStandIn, TitleNamesTheProgramAndItsDeskOrNothingWhenItCannotServe) {
    sim::SimDesktop desktop;  // code page 1252
    auto& thread = desktop.createThread("bridge");
    const struct {
        std::u16string program, desk;
        std::optional<std::u16string> title;
    } cases[] = {
        {u"Alpha", u"deskA", u"Alpha@deskA"},
        {u"mail@home", u"deskA", u"mail@home@deskA"},  // the desk is after the last '@'
        {u"caf\u00e9", u"deskA", u"caf\u00e9@deskA"},
        {u"Al|pha", u"deskA", std::nullopt},
        {u"Alpha", u"de|sk", std::nullopt},
        {u"Alpha", u"desk@A", std::nullopt},
        {u"\u03a9mega", u"deskA", std::nullopt},  // not in the page
        {u"", u"deskA", std::nullopt},
        {u"Alpha", u"", std::nullopt},
        {std::u16string(u"Al\0pha", 6), u"deskA", std::nullopt},
    };
    for (const auto& c : cases) {
        // Only a label for failures: each char16_t is narrowed to a char, so text outside ASCII
        // may look wrong in it.
        SCOPED_TRACE(std::string(c.program.begin(), c.program.end()) + " / " + std::string(c.desk.begin(), c.desk.end()));
        EXPECT_EQ(standInTitle(thread, c.program, c.desk), c.title);
    }
}

}  // namespace
