// The receive queue: arrival order across the wrap of the ring, growth, and
// the hard bounds on items and text.

#include "transport/FiFo.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

using kvos::FiFo;
using kvos::QueueItem;

namespace {

// Drives the ring queue through its public calls and compares what comes out with what went in.
// Items are built from a number, so a lost, repeated or reordered one shows up. PutData refuses by
// returning false, GetData gives an empty optional when nothing is held, and the slot count and
// the two indexes make growth and wrap visible from outside. The last two tests fill the queue
// exactly to a limit, provoke refusals and then drain it, which shows whether a refused item left
// a trace in the order, the count or the text total.
QueueItem numbered(std::size_t n) {
    const std::string digits = "item" + std::to_string(n);
    return {digits.begin(), digits.end()};
}

// A short item that needs no allocation of its own, distinct for every n
// below 2^32.
QueueItem compact(std::size_t n) { return {static_cast<char16_t>(n & 0xFFFF), static_cast<char16_t>(n >> 16)}; }

}  // namespace

// Taking from an empty queue is no error. It gives an empty optional and must not disturb the
// count, which is why nbData is read once more at the end.
TEST(FiFoQueue, NewQueueIsEmpty) {
    FiFo queue;
    EXPECT_EQ(queue.nbData(), 0u);
    EXPECT_FALSE(queue.DataExist());
    EXPECT_EQ(queue.GetData(), std::nullopt);
    EXPECT_EQ(queue.nbSlots(), 10u);
    EXPECT_EQ(queue.nbData(), 0u);
}

TEST(FiFoQueue, TheTenthPutDoublesTheRing) {
    FiFo queue;
    // Ten slots hold only nine items, because one slot stays free; nine puts therefore must not
    // grow the ring yet.
    for (std::size_t n = 0; n < 9; ++n) ASSERT_TRUE(queue.PutData(numbered(n)));
    EXPECT_EQ(queue.nbData(), 9u);
    EXPECT_EQ(queue.nbSlots(), 10u);
    EXPECT_TRUE(queue.DataExist());

    // The tenth put finds no slot to spare and doubles the ring to 20. Nothing was taken before
    // it, so the items fill slots 0 to 9 and the next one belongs in slot 10.
    ASSERT_TRUE(queue.PutData(numbered(9)));
    EXPECT_EQ(queue.nbSlots(), 20u);
    EXPECT_EQ(queue.putIndex(), 10u);
    EXPECT_EQ(queue.getIndex(), 0u);
    EXPECT_EQ(queue.nbData(), 10u);
    for (std::size_t n = 0; n < 10; ++n) {
        SCOPED_TRACE(testing::Message() << "item " << n);
        EXPECT_EQ(queue.GetData(), numbered(n));
    }
    EXPECT_FALSE(queue.DataExist());
    EXPECT_EQ(queue.GetData(), std::nullopt);
}

// Each scenario runs its steps against a reference queue: a step puts `puts`
// new items, then asks for `takes` (more than are held gives nothing).
TEST(FiFoQueue, ItemsLeaveInArrivalOrderAcrossTheWrap) {
    struct Step {
        std::size_t puts, takes;
    };
    static const struct {
        const char* name;
        std::vector<Step> steps;
        bool wraps;  // reaches getIndex > putIndex with items held
        std::size_t finalSlots;
    } scenarios[] = {
        {"take some, put past the end", {{9, 5}, {4, 0}, {0, 8}}, true, 10},
        {"grow while wrapped", {{9, 5}, {6, 0}, {0, 10}}, true, 20},
        {"one in, one out", std::vector<Step>(25, {1, 1}), true, 10},
        {"fill and drain, three times", {{9, 9}, {9, 9}, {9, 9}}, true, 10},
        {"take from empty", {{0, 3}, {2, 5}, {1, 0}, {0, 1}}, false, 10},
        {"wrap, take, then grow", {{7, 7}, {9, 4}, {6, 0}, {0, 20}}, true, 20},
        {"grow twice, then wrap the larger ring", {{25, 20}, {30, 0}, {0, 35}, {12, 12}}, true, 40},
    };
    // In "grow while wrapped", nine puts and five takes leave getIndex at 5. The next put fills
    // slot 9 and brings putIndex round to 0, four more make nine items held, and the sixth put
    // doubles the ring while its content is split across the end. Growth must then keep both parts
    // in arrival order.
    for (const auto& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        FiFo queue;
        std::deque<QueueItem> expected;
        // Runs on through all steps of a scenario, so no number is used twice in it.
        std::size_t next = 0;
        bool wrapped = false;
        for (std::size_t s = 0; s < scenario.steps.size(); ++s) {
            SCOPED_TRACE(testing::Message() << "step " << s);
            for (std::size_t p = 0; p < scenario.steps[s].puts; ++p) {
                ASSERT_TRUE(queue.PutData(numbered(next)));
                expected.push_back(numbered(next++));
                ASSERT_EQ(queue.nbData(), expected.size());
                // Sampled after every put and every take, since a wrap can be gone by the end of a
                // step. With one in, one out, the tenth put leaves getIndex at 9 and putIndex at 0
                // only until the take that follows.
                if (queue.getIndex() > queue.putIndex()) wrapped = true;
            }
            for (std::size_t t = 0; t < scenario.steps[s].takes; ++t) {
                if (expected.empty()) {
                    EXPECT_FALSE(queue.DataExist());
                    EXPECT_EQ(queue.GetData(), std::nullopt);
                } else {
                    EXPECT_TRUE(queue.DataExist());
                    ASSERT_EQ(queue.GetData(), expected.front());
                    expected.pop_front();
                }
                ASSERT_EQ(queue.nbData(), expected.size());
                if (queue.getIndex() > queue.putIndex()) wrapped = true;
            }
        }
        EXPECT_EQ(wrapped, scenario.wraps);
        EXPECT_EQ(queue.nbSlots(), scenario.finalSlots);
    }
}

TEST(FiFoQueue, GrowthDoublesAndKeepsEveryItemInOrder) {
    constexpr std::size_t count = 100'000;
    FiFo queue;
    std::size_t slots = queue.nbSlots();
    std::size_t growths = 0;
    for (std::size_t n = 0; n < count; ++n) {
        ASSERT_TRUE(queue.PutData(numbered(n)));
        // The slot count is compared after each put, so every growth is seen as a single doubling.
        // Thirteen of them give 81920 slots, still too few for 100000 items.
        if (queue.nbSlots() != slots) {
            ASSERT_EQ(queue.nbSlots(), 2 * slots) << "after " << n + 1 << " puts";
            slots = queue.nbSlots();
            ++growths;
        }
    }
    EXPECT_EQ(queue.nbData(), count);
    EXPECT_EQ(growths, 14u);  // 10 * 2^14 = 163840 is the first ring to hold 100000 with a slot free
    EXPECT_EQ(queue.nbSlots(), 163'840u);

    // Mismatches are counted rather than reported one by one, so a broken order gives one failure
    // and not thousands.
    std::size_t outOfOrder = 0;
    for (std::size_t n = 0; n < count; ++n)
        if (queue.GetData() != numbered(n)) ++outOfOrder;
    EXPECT_EQ(outOfOrder, 0u);
    EXPECT_EQ(queue.nbData(), 0u);
    EXPECT_EQ(queue.GetData(), std::nullopt);
}

TEST(FiFoQueue, RefusesItemsPastMaxItemsAndLosesNone) {
    FiFo queue;
    std::size_t accepted = 0;
    for (std::size_t n = 0; n < FiFo::maxItems; ++n) accepted += queue.PutData(compact(n)) ? 1 : 0;
    ASSERT_EQ(accepted, FiFo::maxItems);

    // The refused item has a number of its own, maxItems, which must not turn up when the queue is
    // drained below.
    EXPECT_FALSE(queue.PutData(compact(FiFo::maxItems)));
    EXPECT_EQ(queue.nbData(), FiFo::maxItems);
    // A compact item is two UTF-16 units, so each one adds 4 bytes to the text total.
    EXPECT_EQ(queue.queuedTextBytes(), FiFo::maxItems * 2 * sizeof(char16_t));

    // Taking one makes room for exactly one more.
    EXPECT_EQ(queue.GetData(), compact(0));
    EXPECT_TRUE(queue.PutData(compact(FiFo::maxItems + 1)));
    EXPECT_EQ(queue.nbData(), FiFo::maxItems);
    EXPECT_FALSE(queue.PutData(compact(FiFo::maxItems + 2)));

    std::size_t outOfOrder = 0;
    for (std::size_t n = 1; n < FiFo::maxItems; ++n)
        if (queue.GetData() != compact(n)) ++outOfOrder;
    EXPECT_EQ(outOfOrder, 0u);
    EXPECT_EQ(queue.GetData(), compact(FiFo::maxItems + 1));
    EXPECT_EQ(queue.GetData(), std::nullopt);
    EXPECT_EQ(queue.queuedTextBytes(), 0u);
}

TEST(FiFoQueue, RefusesTextPastMaxTextBytesAndAcceptsAgainAfterTaking) {
    constexpr std::size_t itemUnits = 512 * 1024;  // 1 MiB of text
    constexpr std::size_t itemBytes = itemUnits * sizeof(char16_t);
    constexpr std::size_t fitting = FiFo::maxTextBytes / itemBytes;
    // The text limit must be a whole number of 1 MiB items; otherwise the fill below would stop
    // short of it and the exact boundary would go untested.
    static_assert(fitting * itemBytes == FiFo::maxTextBytes);
    const auto big = [](std::size_t n) { return QueueItem(itemUnits, static_cast<char16_t>(u'A' + n)); };

    FiFo queue;
    for (std::size_t n = 0; n < fitting; ++n) ASSERT_TRUE(queue.PutData(big(n))) << "item " << n;
    EXPECT_EQ(queue.queuedTextBytes(), FiFo::maxTextBytes);

    // At the exact limit even 2 more bytes are refused, and neither refusal may change the count
    // or the total.
    EXPECT_FALSE(queue.PutData(u"x"));
    EXPECT_FALSE(queue.PutData(big(fitting)));
    EXPECT_EQ(queue.nbData(), fitting);
    EXPECT_EQ(queue.queuedTextBytes(), FiFo::maxTextBytes);

    EXPECT_EQ(queue.GetData(), big(0));
    EXPECT_EQ(queue.queuedTextBytes(), FiFo::maxTextBytes - itemBytes);
    // One item taken leaves 1048576 bytes free. One unit too many is refused, "x" takes 2 bytes, a
    // full item is then 2 bytes too large, and one of itemUnits - 1 units fills the remaining
    // 1048574 exactly.
    EXPECT_FALSE(queue.PutData(QueueItem(itemUnits + 1, u'y')));
    EXPECT_TRUE(queue.PutData(u"x"));
    EXPECT_FALSE(queue.PutData(big(fitting)));
    EXPECT_TRUE(queue.PutData(QueueItem(itemUnits - 1, u'z')));
    EXPECT_EQ(queue.queuedTextBytes(), FiFo::maxTextBytes);

    for (std::size_t n = 1; n < fitting; ++n) {
        const auto item = queue.GetData();
        ASSERT_TRUE(item.has_value()) << "item " << n;
        ASSERT_EQ(item->size(), itemUnits) << "item " << n;
        ASSERT_EQ(item->front(), static_cast<char16_t>(u'A' + n)) << "item " << n;
    }
    EXPECT_EQ(queue.GetData(), u"x");
    EXPECT_EQ(queue.GetData(), QueueItem(itemUnits - 1, u'z'));
    EXPECT_EQ(queue.queuedTextBytes(), 0u);
    EXPECT_TRUE(queue.PutData(big(0)));
}
