// Two controls on the simulated desktop, each on a thread of its own, driven
// by a sequence of host calls, forged messages, ticks, heartbeat passes,
// clock steps and counters stepped near their limits. Besides the registry
// invariants: a connection both sides keep alive is never closed.
//
// Input: steps until the bytes run out, each a step byte (bit 7 picks the
// host, the rest the step) and the step's own fields (see `runStep`).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "fuzz_input.h"
#include "harness.h"
#include "invariants.h"
#include "platform/error.h"

namespace {

using namespace kvos::testing;
using kvos::fuzz::fail;
using kvos::fuzz::FuzzInput;
using kvos::fuzz::mustNotThrow;

// 500 is `alphaKeptId`, so a picked id can name the very connection that must survive. The small
// ids and the two extremes reach records opened earlier, ids no record holds, and the ends of the
// `int32_t` range.
constexpr std::int32_t ids[] = {0,   1,   2,   3,   97,  98,  99, 100, 500, 501, -1,
                                std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min()};
// "Beta" and "bETA" differ in case alone; "Nobody" is a name neither host starts with.
constexpr const char16_t* names[] = {u"Alpha", u"Beta", u"bETA", u"Nobody", u""};
// Types for `stepForgedFields`. `stepForgedRaw` takes its type from a whole byte instead.
constexpr std::uint64_t wireTypes[] = {kvos::msgUnitData, kvos::msgConnectReq, kvos::msgConnectConf, kvos::msgDiscReq,
                                       kvos::msgDiscConf,  kvos::msgHeartBeat,   kvos::msgData,        3};
// Has to be one of `ids`, or steps on Alpha could not pick the kept connection by its own id.
constexpr std::int32_t alphaKeptId = 500;

// The order is part of the input format: a step byte becomes a step by `(byte & 0x7F) %
// stepCount`. With 15 steps, 0x85 is Beta (bit 7) and 5, `stepQuit`; 0x94 is Beta and 20 % 15,
// also `stepQuit`. Inserting or moving a step changes what stored inputs do.
enum Step : std::uint8_t {
    stepOpen,
    stepAccept,
    stepSendData,
    stepClose,
    stepSendUnitData,
    stepQuit,
    stepInit,
    stepTrace,
    stepForgedRaw,
    stepForgedFields,
    stepTickBoth,
    stepTickOne,
    stepHeartBeatPass,
    stepClock,
    stepCounterNearLimit,
    stepCount
};

// Takes a length byte, then up to 31 bytes, one UTF-16 unit for each. The cast through `uint8_t`
// matters where `char` is signed: byte 0xE9 becomes 0x00E9, not 0xFFE9.
std::u16string text(FuzzInput& input) {
    std::u16string result;
    for (const char byte : input.take(input.u8() % 32)) result.push_back(static_cast<std::uint8_t>(byte));
    return result;
}

// Keeps the low byte of each unit. That loses nothing here, as `text` makes no unit above 0xFF and
// `names` is ASCII.
std::string narrow(std::u16string_view text) { return std::string(text.begin(), text.end()); }

// Members are initialised in the order they are declared, and that order is needed: both hosts are
// built on `desktop`, and the initialiser of `betaKeptId` already runs traffic between the two
// hosts.
struct World {
    kvos::sim::SimDesktop desktop;
    Host alpha{desktop, u"Alpha"};
    Host beta{desktop, u"Beta"};
    kvos::fuzz::RegistryWatch alphaWatch{"Alpha"};
    kvos::fuzz::RegistryWatch betaWatch{"Beta"};
    // The connection both sides keep alive until a step could end it
    // rightfully; then the check stops.
    std::int32_t betaKeptId = establish(alpha, alphaKeptId, beta);
    // Goes from true to false once and is not set again. A step that may end the connection must
    // clear it before the next `check`, or a rightful close is reported as a finding.
    bool keptAlive = true;

    // The connection was attempted by the member initialisers above; a negative id is how
    // `establish` tells that it failed.
    World() {
        if (betaKeptId < 0) fail("setup", "no connection");
    }

    Host& host(bool second) { return second ? beta : alpha; }
    // Compares addresses, not names, because `stepInit` can give a control another name. `one`
    // must be a host of this world: whatever is not `alpha` is taken for `beta`.
    Host& peerOf(const Host& one) { return &one == &alpha ? beta : alpha; }
    kvos::fuzz::RegistryWatch& watchOf(const Host& one) { return &one == &alpha ? alphaWatch : betaWatch; }
    // One connection has a separate id at each end, so whether an id is the kept one depends on
    // the host asked.
    std::int32_t keptIdOf(const Host& one) const { return &one == &alpha ? alphaKeptId : betaKeptId; }
    // Matches either end's id whichever host is meant. A chance match merely stops the check
    // early, while a missed one would report a rightful close as a finding.
    bool namesKept(std::int32_t id) const { return id == alphaKeptId || id == betaKeptId; }

    // A host call may fail with the control's own error (the COM layer hands
    // it to the caller); anything else is a finding.
    template <typename Call>
    void hostCall(const char* name, Call&& call) {
        // The handler for `kvos::Error` has to sit inside the lambda, so that the error is gone
        // before `mustNotThrow` could see it. Other exceptions pass through to it.
        mustNotThrow(name, [&] {
            try {
                call();
            } catch (const kvos::Error&) {
            }
        });
    }

    // No `kvos::Error` is let through here: a tick has no caller to hand the error to.
    void tick(Host& one, int ticks) { mustNotThrow("the tick", [&] { one.tick(ticks); }); }

    // The bytes are examined before delivery, so `keptAlive` is settled by the time the step's
    // `check` looks at the outcome. Clearing the desktop's record keeps it from growing over a
    // long input.
    void forge(Host& to, std::uint64_t dwData, std::string bytes) {
        noteForgedNames(to, dwData, bytes);
        mustNotThrow("the window procedure", [&] { deliverCopyData(desktop, to.hwnd, dwData, bytes); });
        desktop.clearDeliveredCopyData();
    }

    // A forged message that names the kept connection's ids may rightfully
    // end it.
    void noteForgedNames(Host& to, std::uint64_t dwData, const std::string& bytes) {
        // Unit data belongs to no connection. The bound also means the cast to `int32_t` below
        // loses no bits.
        if (dwData == kvos::msgUnitData || dwData > 255) return;
        kvos::clsMsg msg;
        try {
            // The text ends at the first zero byte: "ab\0cd" is decoded as "ab". Without a zero
            // byte `find` gives `npos` and the whole string is used.
            msg.Decode(static_cast<std::int32_t>(dwData), to.thread.fromAnsi(bytes.substr(0, bytes.find('\0'))));
        } catch (const kvos::Error&) {
            // Text that does not decode names no connection, so the kept one must outlive it and
            // the check goes on.
            return;
        }
        // The ids may sit in either field, as the forger chooses which end it claims to be.
        if (namesKept(msg.LocalConId) || namesKept(msg.RemoteConId)) keptAlive = false;
    }

    // Each step starts with the step byte and an id, read even by steps that have no use for it;
    // the step's own fields follow. Changing the number or order of these reads shifts the meaning
    // of all later bytes.
    void runStep(FuzzInput& input) {
        const std::uint8_t stepByte = input.u8();
        Host& one = host((stepByte & 0x80) != 0);
        const std::int32_t id = input.pick(ids);
        const bool kept = id == keptIdOf(one);
        switch (static_cast<Step>((stepByte & 0x7F) % stepCount)) {
            case stepOpen: {
                // Fields are read in statements of their own, not inside the call: the order in
                // which arguments are evaluated is unspecified, and one input would then mean
                // different things to different compilers.
                const std::u16string destination = input.pick(names);
                const std::u16string data = text(input);
                // An open may start a record's counters afresh under this id, so the watch is told
                // before the call. `keptAlive` stays as it is even for the kept id: opening an id
                // in use must not disturb its connection.
                watchOf(one).allowCounterReset(id);
                hostCall("openConnection", [&] { one.control->openConnection(id, destination, data); });
                break;
            }
            case stepAccept: {
                const std::u16string data = text(input);
                hostCall("Accept", [&] { one.control->Accept(id, data); });
                break;
            }
            case stepSendData: {
                const std::u16string data = text(input);
                hostCall("sendData", [&] { one.control->sendData(id, data); });
                break;
            }
            case stepClose: {
                const std::u16string data = text(input);
                // Closing another id leaves the check on, since that must not touch the kept
                // connection.
                if (kept) keptAlive = false;
                hostCall("closeConnection", [&] { one.control->closeConnection(id, data); });
                break;
            }
            case stepSendUnitData: {
                const std::u16string to = input.pick(names);
                std::u16string data = text(input);
                hostCall("sendUnitData", [&] { one.control->sendUnitData(to, data); });
                break;
            }
            case stepQuit:
                // Quitting either host takes its end of the kept connection along, whatever id was
                // picked.
                keptAlive = false;
                hostCall("quit", [&] { one.control->quit(); });
                break;
            case stepInit: {
                const std::u16string name = input.pick(names);
                const std::uint8_t how = input.u8();
                // Bit 0 chooses the peer's window, bit 1 turns the heartbeat off. With 0 the
                // control is initialised again on its own window, perhaps under another name, and
                // the kept connection has to survive that.
                const kvos::Hwnd window = (how & 1) ? peerOf(one).hwnd : one.hwnd;
                const bool noHeartBeat = (how & 2) != 0;
                // Another window or a stopped timer ends supervision rightfully.
                if (window != one.hwnd || noHeartBeat) keptAlive = false;
                hostCall("init", [&] { one.control->init(name, window, noHeartBeat); });
                break;
            }
            case stepTrace: {
                const auto on = static_cast<std::int16_t>(input.u8() & 1);
                hostCall("Trace", [&] { one.control->Trace(on); });
                break;
            }
            case stepForgedRaw: {
                const std::uint64_t dwData = input.u8();
                forge(one, dwData, std::string(input.take(input.u8())));
                break;
            }
            case stepForgedFields: {
                const std::uint64_t dwData = input.pick(wireTypes);
                // The sender's fields, then the receiver's: the text as the
                // sender writes it.
                const kvos::Hwnd hwnds[] = {peerOf(one).hwnd, one.hwnd, 0, 1234};
                const std::string senderName = narrow(input.pick(names));
                const kvos::Hwnd senderHwnd = input.pick(hwnds);
                const std::string receiverName = narrow(input.pick(names));
                const kvos::Hwnd receiverHwnd = input.pick(hwnds);
                const std::int32_t receiverId = input.pick(ids);
                const std::string data = narrow(text(input));
                forge(one, dwData,
                      messageText(senderName, senderHwnd, id, receiverName, receiverHwnd, receiverId, data));
                break;
            }
            case stepTickBoth: {
                // From 1 to 8 ticks: 7 gives 8, 8 gives 1. Alpha runs all of its ticks before Beta
                // starts, and the kept connection must bear that lag.
                const int ticks = 1 + input.u8() % 8;
                tick(alpha, ticks);
                tick(beta, ticks);
                break;
            }
            case stepTickOne:
                // Up to 150 ticks on one side while the other stands still, long enough for the
                // silent side to be given up rightfully.
                keptAlive = false;
                tick(one, 1 + input.u8() % 150);
                break;
            case stepHeartBeatPass:
                mustNotThrow("the tick", [&] {
                    alpha.tickToPass();
                    beta.tickToPass();
                });
                break;
            case stepClock: {
                const std::uint8_t when = input.u8();
                // One byte yields a valid date, as the day stays within 28: 255 gives 4 April,
                // 15:15:45. A later step may set the clock back.
                desktop.setClock({2024, 1 + when % 12, 1 + when % 28, when % 24, when % 60, (when * 7) % 60});
                break;
            }
            case stepCounterNearLimit:
                // Near its limit a counter may rightfully bring the connection to an end.
                if (kept) keptAlive = false;
                counterNearLimit(one, id, input.u8());
                break;
            case stepCount: break;
        }
    }

    // Stands for a connection that has carried a great many messages: a
    // counter moves up to a little below its limit, never down.
    static void counterNearLimit(Host& one, std::int32_t id, std::uint8_t how) {
        if (!one.connections().Exist(id)) return;
        auto& record = one.record(id);
        // Bits 4-5 give the distance from the limit, the whole byte modulo 5 the counter. 0x32 is
        // 50: distance 3, and 50 % 5 = 0 picks `MsgSend`.
        const int below = how >> 4 & 3;
        const auto raise = [below](auto& counter) {
            using Counter = std::remove_reference_t<decltype(counter)>;
            // The cast is needed because subtracting from a narrow type yields `int`, and
            // `std::max` wants both arguments of one type. A counter already higher keeps its
            // value.
            counter = std::max(counter, static_cast<Counter>(std::numeric_limits<Counter>::max() - below));
        };
        switch (how % 5) {
            case 0: raise(record.MsgSend); break;
            case 1: raise(record.MsgReceived); break;
            case 2: raise(record.HBmsgSend); break;
            case 3: raise(record.HBmsgRec); break;
            case 4: raise(record.HBticks); break;
        }
    }

    // The registries are checked after every step, even once `keptAlive` is false. The events are
    // taken before the early return, so that they do not pile up.
    void check() {
        alphaWatch.check(alpha.connections());
        betaWatch.check(beta.connections());
        const auto alphaEvents = alpha.sink.take();
        const auto betaEvents = beta.sink.take();
        if (!keptAlive) return;
        checkKept(alpha, alphaKeptId, alphaEvents);
        checkKept(beta, betaKeptId, betaEvents);
    }

    // Both looks are needed. A connection closed and opened again under its id within one step
    // would pass the state test, and one that vanished without an event would pass the event test.
    static void checkKept(Host& one, std::int32_t id, const std::vector<Event>& events) {
        const std::string where = narrow(one.name) + "'s connection " + std::to_string(id);
        for (const auto& event : events)
            if (event.id == kvos::idConnectionClosed && event.ConId == id)
                fail("a connection kept alive from both sides is never closed",
                     where + " reported closed, reason " + std::to_string(event.Reason));
        if (!one.connections().Exist(id) || one.record(id).State != kvos::stateConnected)
            fail("a connection kept alive from both sides is never closed",
                 where + (one.connections().Exist(id) ? " in state " + std::to_string(one.record(id).State) : " gone"));
    }
};

}  // namespace

// Each input gets a new world, so a finding depends on its bytes alone. Checking after each step
// ties a finding to the step that caused it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    World world;
    while (!input.empty()) {
        world.runStep(input);
        world.check();
    }
    return 0;
}
