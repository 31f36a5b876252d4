// Copy-data reception on a taken-over window: what is queued, what is passed
// on, and what a sender sees when the receive queue is at its bound.

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/result_codes.h"
#include "harness.h"
#include "transport/FiFo.h"

using namespace kvos::testing;
using kvos::sim::SimDesktop;

namespace {

struct ReceptionTest : ::testing::Test {
    SimDesktop desktop;
    Host beta{desktop, u"Beta"};
    std::vector<kvos::WindowMessage> seenByHostProc;
    kvos::LResult hostAnswer = 0;

    // The host window's own procedure: records what reaches it and answers
    // `hostAnswer` to everything.
    void recordHostProc() {
        beta.thread.setWindowProc(beta.hwnd, [this](const kvos::WindowMessage& m) {
            seenByHostProc.push_back(m);
            return hostAnswer;
        });
    }

    std::vector<kvos::QueueItem> drainQueue() {
        std::vector<kvos::QueueItem> items;
        while (auto item = beta.state().reception.rxQueue.GetData()) items.push_back(*item);
        return items;
    }
};

}  // namespace

TEST_F(ReceptionTest, OtherMessagesPassOnUntouchedWithTheirAnswer) {
    recordHostProc();
    hostAnswer = 77;
    const auto delivery = desktop.deliver(beta.hwnd, 0x0400, 1234, nullptr);
    EXPECT_EQ(delivery.outcome, kvos::DeliveryOutcome::answered);
    EXPECT_EQ(delivery.answer, 77);
    ASSERT_EQ(seenByHostProc.size(), 1u);
    EXPECT_EQ(seenByHostProc[0].hwnd, beta.hwnd);
    EXPECT_EQ(seenByHostProc[0].message, 0x0400u);
    EXPECT_EQ(seenByHostProc[0].wParam, 1234u);
    EXPECT_EQ(beta.state().reception.rxQueue.nbData(), 0u);
}

TEST_F(ReceptionTest, CopyDataIsQueuedAndAlsoPassedOnToTheHostWindow) {
    recordHostProc();
    hostAnswer = 3;
    const auto delivery = deliverText(desktop, beta.hwnd, 1, "abc", 555);
    EXPECT_EQ(delivery.answer, 3);
    ASSERT_EQ(seenByHostProc.size(), 1u);
    EXPECT_EQ(seenByHostProc[0].message, kvos::WM_COPYDATA_MESSAGE);
    EXPECT_EQ(seenByHostProc[0].wParam, 555u);
    ASSERT_NE(seenByHostProc[0].copyData, nullptr);
    EXPECT_EQ(drainQueue(), std::vector<kvos::QueueItem>{u"\x01" u"abc"});
}

// A sender of another program is let go with the host window's answer
// before this thread's loop is woken for the item; while a wake-up is on its
// way, the answer is given on return, as any window gives it.
TEST_F(ReceptionTest, TheSenderIsAnsweredBeforeTheLoopIsWoken) {
    recordHostProc();
    hostAnswer = 3;
    auto& reception = beta.state().reception;
    std::vector<kvos::LResult> answeredAtWake;
    reception.onQueued = [&, wake = reception.onQueued] {
        answeredAtWake = desktop.earlyAnswers();
        wake();
    };
    EXPECT_EQ(deliverText(desktop, beta.hwnd, 1, "abc").answer, 3);
    EXPECT_EQ(answeredAtWake, std::vector<kvos::LResult>{3});
    EXPECT_EQ(deliverText(desktop, beta.hwnd, 1, "def").answer, 3);
    EXPECT_EQ(desktop.earlyAnswers(), std::vector<kvos::LResult>{3}) << "the wake-up was pending";
    EXPECT_EQ(drainQueue(), (std::vector<kvos::QueueItem>{u"\x01" u"abc", u"\x01" u"def"}));
}

// A peer that this thread's last message went to is waiting for our next
// message, not for the answer: it is answered on return.
TEST(ReceptionInAConversation, APeerWeLastSentToIsAnsweredOnReturn) {
    SimDesktop desktop;
    Host alpha(desktop, u"Alpha");
    Host beta(desktop, u"Beta");
    std::u16string data = u"x";
    ASSERT_EQ(beta.control->sendUnitData(u"Alpha", data), kvos::resOk);
    ASSERT_EQ(desktop.earlyAnswers().size(), 1u);
    alpha.tick();

    ASSERT_EQ(alpha.control->sendUnitData(u"Beta", data), kvos::resOk);
    EXPECT_EQ(desktop.earlyAnswers().size(), 1u) << "beta's last message went to alpha";
    beta.tick();
    ASSERT_EQ(alpha.control->sendUnitData(u"Beta", data), kvos::resOk);
    EXPECT_EQ(desktop.earlyAnswers().size(), 2u) << "alpha goes on sending";
}

TEST_F(ReceptionTest, MalformedEnvelopesAreHandledAndTheHostAnswerStands) {
    using namespace std::string_literals;
    static const struct {
        const char* label;
        std::uint64_t dwData;
        std::string_view bytes;  // exactly cbData bytes
        bool withEnvelope;
        std::optional<kvos::QueueItem> queued;
    } cases[] = {
        {"cbData 0 is an empty text", 0, std::string_view(), true, kvos::QueueItem(1, u'\0')},
        {"no zero byte: taken whole", 0, "abc", true, u"\0abc"s},
        {"bytes after the first zero dropped", 0, std::string_view("ab\0cd", 5), true, u"\0ab"s},
        {"type 255 is still a byte", 255, std::string_view("x\0", 2), true, u"\u00ffx"},
        {"type 256 carries no byte", 256, std::string_view("x\0", 2), true, std::nullopt},
        {"type 300", 300, std::string_view("x\0", 2), true, std::nullopt},
        {"type beyond 32 bits", 0x1'0000'0000ull, std::string_view("x\0", 2), true, std::nullopt},
        {"no envelope at all", 0, {}, false, std::nullopt},
    };
    recordHostProc();
    for (const kvos::LResult answer : {0, 7}) {
        hostAnswer = answer;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.label) + ", host answers " + std::to_string(answer));
            seenByHostProc.clear();
            const auto delivery = c.withEnvelope
                                      ? deliverCopyData(desktop, beta.hwnd, c.dwData, c.bytes)
                                      : desktop.deliver(beta.hwnd, kvos::WM_COPYDATA_MESSAGE, 0, nullptr);
            EXPECT_EQ(delivery.outcome, kvos::DeliveryOutcome::answered);
            EXPECT_EQ(delivery.answer, answer);
            EXPECT_EQ(seenByHostProc.size(), 1u);
            const auto items = drainQueue();
            if (c.queued) {
                EXPECT_EQ(items, std::vector<kvos::QueueItem>{*c.queued});
            } else {
                EXPECT_TRUE(items.empty());
            }
        }
    }
}

// The prompt wake-up fails (say, out of memory for the posted callback)
// after the item is queued: the sender learns it was delivered, since a
// retry would queue it twice, and the tick hands it over.
TEST_F(ReceptionTest, AWakeUpThatFailsLeavesTheItemQueuedAndTheSenderToldItArrived) {
    beta.state().reception.onQueued = [] { throw std::bad_alloc(); };
    EXPECT_EQ(deliverText(desktop, beta.hwnd, 0, "once").answer, 0);
    EXPECT_EQ(beta.state().reception.rxQueue.nbData(), 1u);
    beta.tick();
    EXPECT_EQ(beta.sink.take(), std::vector<Event>{unitData(u"once")});
}

TEST_F(ReceptionTest, AnUnknownTypeIsQueuedForTheTickToDecide) {
    deliverText(desktop, beta.hwnd, 3, "whatever");
    EXPECT_EQ(drainQueue(), std::vector<kvos::QueueItem>{u"\x03" u"whatever"});
}

// The bound is high, so this fills a million items; it is the one way to see
// that nothing held is lost when a sender is refused.
TEST(ReceptionAtTheQueueBound, NewItemsAreRefusedVisiblyAndNothingHeldIsLost) {
    SimDesktop desktop;
    Host alpha(desktop, u"Alpha");
    Host beta(desktop, u"Beta");
    const std::int32_t betaId = establish(alpha, 1, beta);
    ASSERT_GE(betaId, 0);

    auto& queue = beta.state().reception.rxQueue;
    ASSERT_EQ(queue.nbData(), 0u);
    std::size_t refusedDuringFill = 0;
    for (std::size_t n = 0; n < kvos::FiFo::maxItems; ++n) {
        if (deliverText(desktop, beta.hwnd, 0, std::to_string(n)).answer != 0) ++refusedDuringFill;
        if (n % 10'000 == 0) desktop.clearDeliveredCopyData();
    }
    desktop.clearDeliveredCopyData();
    EXPECT_EQ(refusedDuringFill, 0u);
    ASSERT_EQ(queue.nbData(), kvos::FiFo::maxItems);

    EXPECT_NE(deliverText(desktop, beta.hwnd, 0, "one too many").answer, 0);
    std::u16string data = u"unit data";
    EXPECT_NE(alpha.control->sendUnitData(u"Beta", data), kvos::resOk);
    EXPECT_EQ(alpha.control->sendData(1, u"data"), kvos::resRejected);
    EXPECT_EQ(queue.nbData(), kvos::FiFo::maxItems);

    UnitDataCounter counter;
    beta.control->setEvents(&counter);
    beta.tick();
    EXPECT_EQ(counter.count, kvos::FiFo::maxItems);
    EXPECT_EQ(counter.outOfOrder, 0u);
    EXPECT_EQ(counter.otherEvents, 0u);
    EXPECT_EQ(queue.nbData(), 0u);

    // Room again: the connection carries data as before.
    beta.control->setEvents(&beta.sink);
    EXPECT_EQ(alpha.control->sendData(1, u"after"), kvos::resOk);
    beta.tick();
    EXPECT_EQ(beta.sink.take(), std::vector<Event>{dataArrival(betaId, u"after")});
}
