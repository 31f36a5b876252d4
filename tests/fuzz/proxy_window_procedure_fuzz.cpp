// A bridge's proxy window fed arbitrary envelopes, each followed by ticks,
// while the proxy end holds connections in every state with a real control:
// two connected (one each way), one waiting for the far side to accept, one
// the far side opened that the control has not accepted.
//
// Input: as the window_procedure target reads it, envelopes until the bytes
// run out, with one more flag: bit 7 of the flags byte makes the far side
// refuse what it is offered for that envelope.
//
// Beyond the registries' invariants: nothing escapes, nothing is sent inside
// the proxy window's procedure, and whatever the far side is offered about a
// connection names a record of the proxy end.

#include <cstddef>
#include <cstdint>
#include <string>

#include "envelope_input.h"
#include "fuzz_input.h"
#include "harness.h"
#include "invariants.h"
#include "proxy/far_side.h"
#include "proxy/proxy_end.h"

namespace {

using namespace kvos::testing;
using kvos::fuzz::Envelope;
using kvos::fuzz::FuzzInput;
using kvos::fuzz::readEnvelope;
using kvos::fuzz::mustNotThrow;

// Checks each offer against the proxy's registry as it is offered.
class CheckingFarSide : public kvos::FarSide {
public:
    kvos::ProxyEnd* end = nullptr;
    kvos::FarAnswer answer = kvos::FarAnswer::accepted;

    kvos::FarAnswer offer(const kvos::FarMessage& message) override {
        if (message.kind != kvos::FarMessageKind::unitData && !end->connections().Exist(message.conId))
            kvos::fuzz::fail("an offer names a record", "connection " + std::to_string(message.conId));
        return answer;
    }
};

// The simulated desktop issues Alpha's window first and the proxy's next, as
// the window_procedure target's seeds expect.
struct World {
    kvos::sim::SimDesktop desktop;
    Host alpha{desktop, u"Alpha"};
    kvos::sim::SimThread& bridge = desktop.createThread("bridge");
    kvos::Hwnd window = bridge.createWindow(u"Beta");
    CheckingFarSide far;
    kvos::ProxyEnd beta{bridge, window, u"Beta", far};
    kvos::fuzz::RegistryWatch alphaWatch{"Alpha"};
    kvos::fuzz::RegistryWatch betaWatch{"Beta"};

    World() {
        far.end = &beta;
        if (alpha.control->openConnection(1000, u"Beta") != 0 || beta.farAccept(99) != 0)
            kvos::fuzz::fail("setup", "no connection from Alpha");
        if (beta.farOpen(u"Alpha").result != 0) kvos::fuzz::fail("setup", "no connection to Alpha");
        alpha.tick();
        const auto requests = alpha.sink.take();
        if (requests.size() != 2 || alpha.control->Accept(requests[1].ConId) != 0)
            kvos::fuzz::fail("setup", "the far side's connection not offered to Alpha");
        alpha.control->openConnection(1001, u"Beta");
        beta.farOpen(u"Alpha");
        tick(1);
        check();
    }

    void deliver(const Envelope& envelope) {
        const kvos::Hwnd from = envelope.fromPeerWindow ? alpha.hwnd : 0;
        far.answer = envelope.farRefuses ? kvos::FarAnswer::refused : kvos::FarAnswer::accepted;
        desktop.clearDeliveredCopyData();
        mustNotThrow("the window procedure", [&] {
            if (envelope.withEnvelope)
                deliverCopyData(desktop, window, envelope.dwData, envelope.bytes, static_cast<std::uintptr_t>(from));
            else
                desktop.deliver(window, kvos::WM_COPYDATA_MESSAGE, static_cast<std::uintptr_t>(from), nullptr);
        });
        for (const auto& delivered : desktop.deliveredCopyData())
            if (delivered.destination != window)
                kvos::fuzz::fail("nothing is sent inside the window procedure", "a message of type " +
                                                                                    std::to_string(delivered.dwData));
        desktop.clearDeliveredCopyData();
    }

    void tick(int ticks) {
        mustNotThrow("the ticks", [&] {
            if (ticks == 3) {
                bridge.fireTimers(100);
                alpha.tickToPass();
                return;
            }
            for (int i = 0; i < ticks; ++i) {
                bridge.fireTimers();
                alpha.tick();
            }
        });
        alpha.sink.take();
    }

    void check() {
        alphaWatch.check(alpha.connections());
        betaWatch.check(beta.connections());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    World world;
    while (!input.empty()) {
        const Envelope envelope = readEnvelope(input);
        world.deliver(envelope);
        world.check();
        world.tick(envelope.ticks);
        world.check();
    }
    return 0;
}
