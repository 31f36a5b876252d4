// The window procedure of a taken-over window fed arbitrary envelopes, each
// followed by ticks, on a control that holds connections in every state.
//
// Input: envelopes until the bytes run out, each
//   flags   1 byte: bit 0 dwData is 8 bytes (else 1), bit 1 a zero byte is
//           appended, bit 2 no envelope at all, bit 3 the bytes are repeated
//           up to the length, bits 4-5 ticks after it (3: up to the next
//           heartbeat pass), bit 6 wParam is the peer's window
//   dwData  1 or 8 bytes, little-endian
//   length  2 bytes, little-endian (with the zero byte, up to 64 KiB)
//   bytes   `length` bytes, fewer when the input runs out

#include <cstddef>
#include <cstdint>
#include <string>

#include "envelope_input.h"
#include "fuzz_input.h"
#include "harness.h"
#include "invariants.h"

namespace {

using namespace kvos::testing;
using kvos::fuzz::Envelope;
using kvos::fuzz::FuzzInput;
using kvos::fuzz::readEnvelope;
using kvos::fuzz::mustNotThrow;

// Beta, the control under test, holds connections in each state with Alpha:
// two connected (one each way), one it requested, one requested of it.
struct World {
    kvos::sim::SimDesktop desktop;
    Host alpha{desktop, u"Alpha"};
    Host beta{desktop, u"Beta"};
    kvos::fuzz::RegistryWatch alphaWatch{"Alpha"};
    kvos::fuzz::RegistryWatch betaWatch{"Beta"};

    World() {
        beta.control->Trace(1);
        if (establish(alpha, 1000, beta) < 0 || establish(beta, 7, alpha) < 0) kvos::fuzz::fail("setup", "no connection");
        beta.control->openConnection(8, u"Alpha");
        alpha.control->openConnection(1001, u"Beta");
        beta.tick();
        clearEvents();
        check();
    }

    void deliver(const Envelope& envelope) {
        const kvos::Hwnd from = envelope.fromPeerWindow ? alpha.hwnd : 0;
        mustNotThrow("the window procedure", [&] {
            if (envelope.withEnvelope)
                deliverCopyData(desktop, beta.hwnd, envelope.dwData, envelope.bytes, static_cast<std::uintptr_t>(from));
            else
                desktop.deliver(beta.hwnd, kvos::WM_COPYDATA_MESSAGE, static_cast<std::uintptr_t>(from), nullptr);
        });
        desktop.clearDeliveredCopyData();
    }

    void tick(int ticks) {
        mustNotThrow("the tick", [&] {
            if (ticks == 3) {
                beta.tickToPass();
                alpha.tickToPass();
                return;
            }
            for (int i = 0; i < ticks; ++i) {
                beta.tick();
                alpha.tick();
            }
        });
        clearEvents();
    }

    void clearEvents() {
        alpha.sink.take();
        beta.sink.take();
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
