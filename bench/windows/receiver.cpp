// The receiving process: the control on a window titled NAME, which accepts
// every connection, and a raw window titled NAME.raw that takes WM_COPYDATA
// the way a hand-written receiver does. Texts marked for echo go straight
// back; flood texts are counted per sender. Commands on standard input:
//   reset | report (the flood tallies, and the connections closed so far) | cpu | quit
#include <map>
#include <memory>
#include <sstream>

#include "bench_host.h"
#include "bench_texts.h"
#include "programs.h"

namespace kvos::bench {

namespace {

// Posted to the raw window: lParam is a RawEcho* it takes over.
constexpr UINT WM_RAW_ECHO = WM_BENCH_USER + 1;

struct RawEcho {
    HWND to;
    ULONG_PTR type;
    std::string text;
};

// The flood texts of one channel: how many came, whether each sender's
// numbers came in order, and when the first and the last arrived.
class FloodTally {
public:
    void take(std::string_view text) {
        int sender = 0;
        long number = 0;
        if (!parseFloodText(text, sender, number)) {
            ++malformed_;
            return;
        }
        const double at = now();
        if (received_ == 0) first_ = at;
        last_ = at;
        ++received_;
        auto [next, added] = nextNumber_.try_emplace(sender, 0);
        if (number != next->second) ++outOfOrder_;
        next->second = number + 1;
    }
    std::string json() const {
        std::ostringstream out;
        out.precision(9);
        out << "{\"received\":" << received_ << ",\"out_of_order\":" << outOfOrder_ << ",\"malformed\":" << malformed_
            << ",\"senders\":" << nextNumber_.size() << ",\"first\":" << first_ << ",\"last\":" << last_ << '}';
        return out.str();
    }

private:
    long received_ = 0;
    long outOfOrder_ = 0;
    long malformed_ = 0;
    double first_ = 0;
    double last_ = 0;
    std::map<int, long> nextNumber_;
};

class Receiver {
public:
    explicit Receiver(const std::wstring& title)
        : control_(title, [this](const ControlEvent& event) { onEvent(event); },
                   [this](UINT m, WPARAM w, LPARAM l, LRESULT& r) { return onHostMessage(m, w, l, r); }),
          raw_(rawTitle(title), [this](UINT m, WPARAM w, LPARAM l, LRESULT& r) { return onRawMessage(m, w, l, r); }) {
        startInputReader(control_.hwnd());
        emit("ready");
    }

    void run() { messageLoop().run(); }

private:
    void onEvent(const ControlEvent& event) {
        switch (event.id) {
            case idConnectionRequest: control_.accept(event.ConId); break;
            case idDataArrival:
                if (!event.data.empty() && event.data[0] == echoMark) control_.sendData(event.ConId, winutil::wideView(event.data));
                else if (!event.data.empty() && event.data[0] == floodMark) kvosTally_.take(narrow(winutil::wideView(event.data)));
                break;
            case idConnectionClosed:
                closed_ += (closed_.empty() ? "" : ",") + std::string("[") + std::to_string(event.ConId) + ',' +
                           std::to_string(event.Reason) + ']';
                break;
            case idUnitDataArrival:
                if (!event.data.empty() && event.data[0] == floodMark) kvosTally_.take(narrow(winutil::wideView(event.data)));
                break;
            default: break;
        }
    }

    bool onRawMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
        if (message == WM_COPYDATA) {
            // Copied out before the answer: the sender's bytes live only as long as the call.
            std::string text(copyDataText(lParam));
            if (!text.empty() && text[0] == echoMark) {
                const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
                auto* echo = new RawEcho{reinterpret_cast<HWND>(wParam), data->dwData, std::move(text)};
                if (!PostMessageW(raw_.hwnd(), WM_RAW_ECHO, 0, reinterpret_cast<LPARAM>(echo))) delete echo;
            } else if (!text.empty() && text[0] == floodMark) {
                rawTally_.take(text);
            }
            result = 0;
            return true;
        }
        if (message == WM_RAW_ECHO) {
            const std::unique_ptr<RawEcho> echo(reinterpret_cast<RawEcho*>(lParam));
            sendCopyData(echo->to, raw_.hwnd(), echo->type, echo->text);
            return true;
        }
        return false;
    }

    bool onHostMessage(UINT message, WPARAM, LPARAM lParam, LRESULT&) {
        if (message == WM_BENCH_LINE) {
            const std::unique_ptr<std::string> line(reinterpret_cast<std::string*>(lParam));
            command(*line);
            return true;
        }
        if (message == WM_BENCH_INPUT_END) {
            PostQuitMessage(0);
            return true;
        }
        return false;
    }

    void command(const std::string& line) {
        std::ostringstream out;
        out.precision(9);
        if (line == "reset") {
            kvosTally_ = {};
            rawTally_ = {};
            emit("reset");
        } else if (line == "report") {
            emit("report {\"raw\":" + rawTally_.json() + ",\"kvos\":" + kvosTally_.json() + ",\"closed\":[" +
                 closed_ + "]}");
        } else if (line == "cpu") {
            out << "cpu {\"cpu\":" << cpuSeconds() << ",\"at\":" << now() << '}';
            emit(out.str());
        } else if (line == "quit") {
            PostQuitMessage(0);
        }
    }

    Control control_;
    TitledWindow raw_;
    FloodTally kvosTally_;
    FloodTally rawTally_;
    // [ConId,Reason] of every connectionClosed, for the report.
    std::string closed_;
};

}  // namespace

int runReceiver(const Options& options) {
    Receiver receiver(options.title);
    receiver.run();
    return 0;
}

}  // namespace kvos::bench
