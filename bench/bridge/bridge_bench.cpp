// The processes of the bridge benchmark, one on each desk, driven by lines
// on standard input (run-bridge-bench starts them):
//   kvos-bridge-bench receiver TITLE            the far end, on desk B; it
//                                               accepts every connection
//   kvos-bridge-bench sender TITLE --peer FAR   a sender on desk A, to the
//                                               title the bridge imports
// Every text carries the sender's number, its sequence number and the
// performance counter when it was sent; the receiver reads the counter when
// it arrives, as unit data or as data on a connection alike. A text on a
// connection that starts with 'E' is not counted but sent straight back on
// it, from DataArrival, as a program that answers would. Both desks run on
// the same machine, whose monotonic clock every prefix's counter reads (the
// driver checks it with "clock").
//
// Commands, each answered by one line:
//   clock                 clock SECONDS
//   cpu                   cpu {"cpu":S,"at":S}
//   connect               (sender) opens connection 1 to the peer; connected | error ...
//   latency N GAP_MS      (sender) N unit texts GAP_MS apart; done {...}
//   burst N               (sender) N unit texts at once; done {...}
//   databurst N           (sender) N texts at once on the connection; done {...}
//   roundtrip N           (sender) N echoed texts on the connection, one at a time;
//                         done {...,"round_trip_ms":[...]}
//   reset | report        (receiver) report {"received":N,"first":S,"last":S,"latency_ms":[...],"out_of_order":N}
//   quit
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_host.h"

namespace kvos::bench {

namespace {

// Unit texts are padded to this many characters, like a short command;
// texts on a connection to this many, like a short line of a conversation.
constexpr std::size_t unitTextLength = 64;
constexpr std::size_t dataTextLength = 50;
constexpr char echoMark = 'E';
constexpr LONG benchConId = 1;
constexpr double connectSeconds = 30;
constexpr double echoSeconds = 30;

std::string stampedText(long sender, long sequence, std::size_t length) {
    char head[64];
    std::snprintf(head, sizeof head, "%ld %ld %.9f ", sender, sequence, now());
    std::string text = head;
    text.resize(length, 'x');
    return text;
}

std::string seconds(double value) {
    std::ostringstream out;
    out.precision(9);
    out << std::fixed << value;
    return out.str();
}

// A control and the lines that came on standard input.
class Desk {
public:
    Desk(const std::wstring& title, Control::Handler onEvent)
        : control_(title, std::move(onEvent), [this](UINT m, WPARAM, LPARAM l, LRESULT&) { return onHostMessage(m, l); }) {
        startInputReader(control_.hwnd());
    }

    Control& control() { return control_; }

    std::string nextLine() {
        if (!pumpUntil([&] { return !lines_.empty(); }, 24 * 3600.0)) return "quit";
        std::string line = std::move(lines_.front());
        lines_.pop_front();
        return line;
    }

    // The answers every role gives; false for a command it does not know.
    bool common(const std::string& line) {
        if (line == "clock") {
            emit("clock " + seconds(now()));
        } else if (line == "cpu") {
            emit("cpu {\"cpu\":" + seconds(cpuSeconds()) + ",\"at\":" + seconds(now()) + "}");
        } else {
            return false;
        }
        return true;
    }

private:
    bool onHostMessage(UINT message, LPARAM lParam) {
        if (message == WM_BENCH_LINE) {
            std::unique_ptr<std::string> line(reinterpret_cast<std::string*>(lParam));
            lines_.push_back(std::move(*line));
            return true;
        }
        if (message == WM_BENCH_INPUT_END) {
            lines_.push_back("quit");
            return true;
        }
        return false;
    }

    Control control_;
    std::deque<std::string> lines_;
};

class Receiver {
public:
    explicit Receiver(const std::wstring& title) : desk_(title, [this](const ControlEvent& event) { onEvent(event); }) {}

    int run() {
        emit("ready");
        for (std::string line = desk_.nextLine(); line != "quit"; line = desk_.nextLine()) {
            if (desk_.common(line)) continue;
            if (line == "reset") {
                tally_ = {};
                emit("reset");
            } else if (line == "report") {
                report();
            }
        }
        return 0;
    }

private:
    struct Tally {
        long received = 0;
        long outOfOrder = 0;
        double first = 0, last = 0;
        std::vector<double> latencyMs;
        std::map<long, long> nextSequence;
    };
    void onEvent(const ControlEvent& event) {
        if (event.id == idConnectionRequest) {
            desk_.control().accept(event.ConId);
            return;
        }
        if (event.id == idDataArrival && !event.data.empty() && event.data[0] == echoMark) {
            desk_.control().sendData(event.ConId, winutil::wideView(event.data));
            return;
        }
        if (event.id != idUnitDataArrival && event.id != idDataArrival) return;
        const double at = now();
        long sender = 0, sequence = 0;
        double sentAt = 0;
        if (std::sscanf(narrow(winutil::wideView(event.data)).c_str(), "%ld %ld %lf", &sender, &sequence, &sentAt) != 3) return;
        if (tally_.received++ == 0) tally_.first = at;
        tally_.last = at;
        tally_.latencyMs.push_back((at - sentAt) * 1000);
        // A sender's numbers run on across rounds: its first text in a round starts the count.
        const auto [next, first] = tally_.nextSequence.try_emplace(sender, sequence);
        if (sequence != next->second) ++tally_.outOfOrder;
        next->second = sequence + 1;
    }

    void report() {
        std::ostringstream out;
        out.precision(4);
        out << std::fixed << "report {\"received\":" << tally_.received << ",\"out_of_order\":" << tally_.outOfOrder
            << ",\"first\":" << seconds(tally_.first) << ",\"last\":" << seconds(tally_.last) << ",\"latency_ms\":[";
        for (std::size_t i = 0; i < tally_.latencyMs.size(); ++i) out << (i ? "," : "") << tally_.latencyMs[i];
        out << "]}";
        emit(out.str());
    }

    Desk desk_;
    Tally tally_;
};

class Sender {
public:
    Sender(const std::wstring& title, std::wstring peer, long id)
        : desk_(title, [this](const ControlEvent& event) { onEvent(event); }), peer_(std::move(peer)), id_(id) {}

    int run() {
        emit("ready");
        for (std::string line = desk_.nextLine(); line != "quit"; line = desk_.nextLine()) {
            if (desk_.common(line)) continue;
            long count = 0, gapMs = 0;
            if (line == "connect") {
                connect();
            } else if (std::sscanf(line.c_str(), "latency %ld %ld", &count, &gapMs) == 2) {
                send(count, gapMs, [&](const std::wstring& text) { return desk_.control().sendUnitData(peer_, text); });
            } else if (std::sscanf(line.c_str(), "burst %ld", &count) == 1) {
                send(count, 0, [&](const std::wstring& text) { return desk_.control().sendUnitData(peer_, text); });
            } else if (std::sscanf(line.c_str(), "databurst %ld", &count) == 1) {
                send(count, 0, [&](const std::wstring& text) { return desk_.control().sendData(benchConId, text); },
                     dataTextLength);
            } else if (std::sscanf(line.c_str(), "roundtrip %ld", &count) == 1) {
                roundTrips(count);
            }
        }
        return 0;
    }

private:
    void onEvent(const ControlEvent& event) {
        if (event.id == idConnected && event.ConId == benchConId) connected_ = true;
        if (event.id == idConnectionClosed && event.ConId == benchConId) connected_ = false;
        if (event.id == idDataArrival && !event.data.empty() && event.data[0] == echoMark) ++echoes_;
    }

    // The far window may be mirrored a moment after the bridge is online:
    // a refused open is tried again until the deadline.
    void connect() {
        const double deadline = now() + connectSeconds;
        LONG result = -1;
        while (!connected_ && now() < deadline) {
            result = desk_.control().openConnection(benchConId, peer_);
            if (result == 0) pumpUntil([&] { return connected_; }, deadline - now());
            else pumpFor(0.2);
        }
        emit(connected_ ? std::string("connected") : "error connection not accepted (last open gave " + std::to_string(result) + ")");
    }

    template <typename SendOne>
    void send(long count, long gapMs, SendOne sendOne, std::size_t length = unitTextLength) {
        long refused = 0;
        const double start = now();
        for (long i = 0; i < count; ++i) {
            if (sendOne(widen(stampedText(id_, sequence_, length))) == 0) ++sequence_;
            else ++refused;
            if (gapMs > 0) pumpFor(gapMs / 1000.0);
        }
        emit("done {\"start\":" + seconds(start) + ",\"end\":" + seconds(now()) + ",\"refused\":" + std::to_string(refused) + "}");
    }

    // One text at a time: the next goes once the last has come back.
    void roundTrips(long count) {
        long refused = 0, lost = 0;
        std::ostringstream times;
        times.precision(4);
        times << std::fixed;
        for (long i = 0; i < count; ++i) {
            const long before = echoes_;
            const double sentAt = now();
            if (desk_.control().sendData(benchConId, widen(padded(echoMark + std::to_string(i) + ' ')))) {
                ++refused;
                continue;
            }
            if (!pumpUntil([&] { return echoes_ > before; }, echoSeconds)) {
                ++lost;
                continue;
            }
            times << (i ? "," : "") << (now() - sentAt) * 1000;
        }
        emit("done {\"refused\":" + std::to_string(refused) + ",\"lost\":" + std::to_string(lost) +
             ",\"round_trip_ms\":[" + times.str() + "]}");
    }

    static std::string padded(std::string head) {
        head.resize(dataTextLength, 'x');
        return head;
    }

    Desk desk_;
    std::wstring peer_;
    long id_;
    long sequence_ = 0;
    bool connected_ = false;
    long echoes_ = 0;
};

}  // namespace

}  // namespace kvos::bench

int wmain(int argc, wchar_t** argv) {
    using namespace kvos::bench;
    if (argc < 3) fail("usage: kvos-bridge-bench receiver TITLE | sender TITLE --peer FAR [--id N]");
    const std::wstring role = argv[1];
    std::wstring peer;
    long id = 0;
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::wstring name = argv[i];
        if (name == L"--peer") peer = argv[i + 1];
        else if (name == L"--id") id = std::wcstol(argv[i + 1], nullptr, 10);
        else fail("unknown argument " + narrow(name));
    }
    if (role == L"receiver") return Receiver(argv[2]).run();
    if (role == L"sender" && !peer.empty()) return Sender(argv[2], peer, id).run();
    fail("unknown role " + narrow(role));
}
