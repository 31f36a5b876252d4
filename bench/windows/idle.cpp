// A process that only waits, for the CPU it costs: a plain window in its
// message loop (--control 0), with one idle control (--control 1), or with
// the control and N connections to the hub that carry heartbeats only
// (--peer HUB --connections N). Prints "measuring", then "result {...}".
#include <memory>
#include <set>
#include <sstream>

#include "programs.h"
#include "sending_peer.h"

namespace kvos::bench {

int runIdle(const Options& options) {
    const bool withControl = options.number("control", 1) != 0;
    const long connections = options.number("connections", 0);
    const double seconds = static_cast<double>(options.number("seconds", 10));

    std::set<LONG> connected;
    std::unique_ptr<TitledWindow> plain;
    std::unique_ptr<Control> control;
    if (withControl) {
        control = std::make_unique<Control>(options.title, [&](const ControlEvent& event) {
            if (event.id == idConnected) connected.insert(event.ConId);
            if (event.id == idConnectionClosed) connected.erase(event.ConId);
        });
    } else {
        plain = std::make_unique<TitledWindow>(options.title, TitledWindow::Handler{});
    }
    if (control && connections > 0) {
        findWindow(options.peer);
        for (LONG ConId = 1; ConId <= connections; ++ConId) {
            const LONG result = control->openConnection(ConId, options.peer);
            if (result != 0) fail("openConnection " + std::to_string(ConId) + " gave " + std::to_string(result));
        }
        if (!pumpUntil([&] { return static_cast<long>(connected.size()) == connections; }, 20))
            fail(std::to_string(connected.size()) + " of " + std::to_string(connections) + " connections accepted");
    }

    emit("measuring");
    const double cpuBefore = cpuSeconds();
    const double start = now();
    pumpFor(seconds);
    const double wall = now() - start;
    const double cpu = cpuSeconds() - cpuBefore;
    std::ostringstream out;
    out.precision(9);
    out << "result {\"cpu\":" << cpu << ",\"wall\":" << wall << ",\"share\":" << cpu / wall
        << ",\"connections\":" << connected.size() << '}';
    emit(out.str());
    return 0;
}

}  // namespace kvos::bench
