// One of several senders at once. Opens a connection, prints "ready", then
// for each line "go raw|unit|data" on standard input sends its numbered
// texts as fast as it can (raw, as unit data, or as data on the connection)
// and prints "done {...}"; "quit" or the end of the input ends it.
#include <sstream>

#include "bench_texts.h"
#include "programs.h"
#include "sending_peer.h"

namespace kvos::bench {

namespace {

constexpr LONG floodConId = 1;
constexpr double commandTimeout = 120;

LRESULT sendOne(SendingPeer& peer, const std::string& kind, const std::string& text) {
    if (kind == "raw") return peer.sendRaw(text);
    if (kind == "unit") return peer.control().sendUnitData(peer.peer(), widen(text));
    return peer.control().sendData(floodConId, widen(text));
}

void flood(SendingPeer& peer, const std::string& kind, int id, long count, std::size_t length) {
    long refused = 0;
    LRESULT firstRefusal = 0;
    long firstRefused = -1;
    const double start = now();
    for (long number = 0; number < count; ++number) {
        const LRESULT result = sendOne(peer, kind, floodText(id, number, length));
        if (result != 0 && refused++ == 0) {
            firstRefusal = result;
            firstRefused = number;
        }
    }
    const double elapsed = now() - start;
    std::ostringstream out;
    out.precision(9);
    out << "done {\"start\":" << start << ",\"seconds\":" << elapsed << ",\"sent\":" << count
        << ",\"refused\":" << refused << ",\"first_refusal\":" << firstRefusal
        << ",\"first_refused_number\":" << firstRefused << '}';
    emit(out.str());
}

}  // namespace

int runFlood(const Options& options) {
    SendingPeer peer(options.title, options.peer);
    const int id = static_cast<int>(options.number("id", 0));
    const long count = options.number("count", 1000);
    const auto length = static_cast<std::size_t>(options.number("length", 40));
    peer.connect(floodConId);
    emit("ready");
    for (;;) {
        const std::string line = peer.nextLine(commandTimeout);
        if (line == "go raw" || line == "go unit" || line == "go data") {
            flood(peer, line.substr(3), id, count, length);
        } else {
            if (line.empty()) emit("error no command");
            break;
        }
    }
    peer.close(floodConId);
    return 0;
}

}  // namespace kvos::bench
