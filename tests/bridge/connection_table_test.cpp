// How two bridges name a crossing connection to each other: links given out
// once, envelopes matched to the connection they name and to no other.

#include "bridge/connection_table.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using namespace kvos::bridge;

// Drives a ConnectionTable by itself: add gives a connection its link, byLocal and byEnvelope find
// it again, and the remove calls take it out. Links are positive numbers, and 0 in an envelope
// means that it names none. The first link and the largest are constructor arguments, so a few
// calls are enough to reach the wrap.
TEST(ConnectionTable, LinksAreUniqueAndWrapPastTheLargestSkippingThoseInUse) {
    const std::int32_t largest = std::numeric_limits<std::int32_t>::max();
    ConnectionTable table(largest - 1);
    const auto first = table.add("b", u"Beta", 99).link;
    const auto second = table.add("b", u"Beta", 98).link;
    const auto third = table.add("b", u"Beta", 97).link;
    EXPECT_EQ(first, largest - 1);
    EXPECT_EQ(second, largest);
    // 2147483647 is followed by 1, as neither 0 nor a negative number is given out.
    EXPECT_EQ(third, 1);
    // A full turn comes back to links still held and passes over them.
    ConnectionTable small(2, 4);
    const auto two = small.add("b", u"Beta", 1).link;
    const auto three = small.add("b", u"Beta", 2).link;
    const auto four = small.add("b", u"Beta", 3).link;
    small.remove(three);
    // With 4 as the largest link, the count goes on at 1. The next add passes over 2, still held,
    // and gets 3, freed just above.
    const auto afterTheTurn = small.add("b", u"Beta", 4).link;
    const auto passingTwo = small.add("b", u"Beta", 5).link;
    EXPECT_EQ(std::vector<std::int32_t>({two, four, afterTheTurn, passingTwo}), std::vector<std::int32_t>({2, 4, 1, 3}));
    EXPECT_EQ(small.size(), 4u);
    for (const std::int32_t start : {0, -5, std::numeric_limits<std::int32_t>::min()})
        EXPECT_GT(ConnectionTable(start).add("b", u"Beta", 1).link, 0) << start;
}

TEST(ConnectionTable, AnEnvelopeFindsItsConnectionByEitherLinkAndFromItsDeskOnly) {
    ConnectionTable table(10);
    // Opened here: the far link is learnt from the confirm.
    CrossConnection& opened = *table.byLocal(u"Beta", table.add("b", u"Beta", 99).localConId);
    // Opened there: the far link came with the request.
    const CrossConnection accepted = table.add("b", u"Alpha@b", 100, 500);
    EXPECT_EQ(table.byEnvelope("b", opened.link, 700), &opened) << "a confirm names this bridge's link";
    EXPECT_EQ(table.byEnvelope("c", opened.link, 700), nullptr) << "another desk's envelope";
    // opened refers to the table's own entry, so this changes what byEnvelope compares. The
    // reference was taken before the second add: the table must not move its entries as it grows.
    opened.farLink = 700;
    EXPECT_EQ(table.byEnvelope("b", opened.link, 701), nullptr) << "the far link known, another one is refused";
    EXPECT_EQ(table.byEnvelope("b", 0, 700), &opened);
    EXPECT_EQ(table.byEnvelope("b", 0, 500)->link, accepted.link) << "a close before the confirm names the far link";
    EXPECT_EQ(table.byEnvelope("c", 0, 500), nullptr);
    EXPECT_EQ(table.byEnvelope("b", 0, 0), nullptr);
    // The far link 500 alone would find accepted, but it does not make up for a named link that is
    // unknown.
    EXPECT_EQ(table.byEnvelope("b", 12345, 500), nullptr) << "a link of an earlier run";
}

TEST(ConnectionTable, LocalEndsAndDesksAreTakenOutWhole) {
    ConnectionTable table;
    const auto stale = table.add("b", u"Beta", 99).link;
    const auto fresh = table.add("b", u"Beta", 99).link;
    EXPECT_NE(stale, fresh);
    EXPECT_FALSE(table.remove(stale)) << "a second entry for one local id replaces the first";
    table.add("c", u"Gamma", 99);
    table.add("b", u"Alpha@b", 100, 7);
    EXPECT_EQ(table.byLocal(u"Gamma", 99)->farDesk, "c");
    EXPECT_EQ(table.byLocal(u"Gamma", 98), nullptr);
    EXPECT_TRUE(table.usesLocalEnd(u"Alpha@b"));
    const auto toB = table.removeDesk("b");
    // These are fresh and the Alpha@b entry; stale was replaced earlier, and the entry for desk c
    // stays.
    ASSERT_EQ(toB.size(), 2u);
    EXPECT_FALSE(table.usesLocalEnd(u"Alpha@b"));
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.removeAll().front().localEnd, u"Gamma");
    EXPECT_EQ(table.size(), 0u);
}
