// The measuring sender: finds what kvos puts on the wire for its text, then
// runs throughput in interleaved rounds (raw, kvos, raw by title, raw, kvos ...) and
// round-trip latency in interleaved rounds, and prints every sample as one
// line of JSON for the driver:
//   result {"wire":{...},"batch":N,"throughput":{kind:[seconds per batch]},"latency":{kind:[[us]]}}
#include <algorithm>
#include <sstream>
#include <vector>

#include "bench_texts.h"
#include "programs.h"
#include "sending_peer.h"

namespace kvos::bench {

namespace {

constexpr LONG benchConId = 1;
constexpr ULONG_PTR unitDataType = 0;
constexpr ULONG_PTR dataType = 10;
constexpr double echoTimeout = 2.0;
// After each batch the receiver gets this long to drain what it queued, so
// that one batch's handling does not slow the next one down.
constexpr double settleSeconds = 0.03;

// The texts of one run and what they cost on the wire.
struct Texts {
    std::string plain;  // the kvos text, only received
    std::string echo;   // the same length, echoed
    DWORD unitWire = 0;  // bytes of sendUnitData(plain)
    DWORD dataWire = 0;  // bytes of sendData(plain)
    std::string rawUnit;  // raw payloads of those sizes, zero byte included
    std::string rawData;
    std::string rawEcho;
};

template <typename T>
void writeList(std::ostringstream& out, const std::vector<T>& values) {
    out << '[';
    for (std::size_t i = 0; i < values.size(); ++i) out << (i ? "," : "") << values[i];
    out << ']';
}

class Sender {
public:
    explicit Sender(const Options& options)
        : peer_(options.title, options.peer),
          rounds_(options.number("rounds", 21)),
          batch_(options.number("batch", 250)),
          wire_(options.number("wire", 81)),
          trips_(options.number("trips", 5000)),
          latencyRounds_(options.number("latency-rounds", 20)) {}

    void run() {
        peer_.connect(benchConId);
        measureWire();
        measureThroughput();
        measureLatency();
        peer_.close(benchConId);
        emit("result " + json());
    }

private:
    // The data message's fields (names, handles, ids) are the same on the way
    // back, only swapped: the echo's size is the size of what was sent.
    DWORD dataWireOf(const std::string& echoText) {
        if (!kvosRoundTrip(echoText)) fail("no echo for the wire probe");
        return peer_.control().lastWireBytes(dataType);
    }

    // A text sent to this process's own title reaches its own window.
    DWORD unitWireOf(const std::string& text) {
        peer_.control().sendUnitData(peer_.title(), widen(text));
        return peer_.control().lastWireBytes(unitDataType);
    }

    void measureWire() {
        const std::string probe = padded(std::string(1, echoMark), 8);
        const long overhead = static_cast<long>(dataWireOf(probe)) - static_cast<long>(probe.size()) - 1;
        const std::size_t length = static_cast<std::size_t>(std::max(8L, wire_ - overhead - 1));
        texts_.plain = padded(std::string(1, plainMark), length);
        texts_.echo = padded(std::string(1, echoMark), length);
        texts_.dataWire = dataWireOf(texts_.echo);
        texts_.unitWire = unitWireOf(texts_.plain);
        texts_.rawUnit = padded(std::string(1, plainMark), texts_.unitWire - 1);
        texts_.rawData = padded(std::string(1, plainMark), texts_.dataWire - 1);
        texts_.rawEcho = padded(std::string(1, echoMark), texts_.dataWire - 1);
        pumpFor(settleSeconds);
    }

    // ---- throughput ------------------------------------------------------

    template <typename Send>
    double batch(Send send) {
        const double start = now();
        for (long i = 0; i < batch_; ++i)
            if (send() != 0) ++refused_;
        const double elapsed = now() - start;
        pumpFor(settleSeconds);
        return elapsed;
    }

    void measureThroughput() {
        const std::wstring text = widen(texts_.plain);
        Control& control = peer_.control();
        for (long round = 0; round < rounds_; ++round) {
            rawUnit_.push_back(batch([&] { return peer_.sendRaw(texts_.rawUnit); }));
            unit_.push_back(batch([&] { return control.sendUnitData(peer_.peer(), text); }));
            rawUnitByTitle_.push_back(batch([&] { return peer_.sendRawByTitle(texts_.rawUnit); }));
            rawData_.push_back(batch([&] { return peer_.sendRaw(texts_.rawData); }));
            lateBound_.push_back(batch([&] { return control.sendDataLateBound(benchConId, text); }));
            rawData2_.push_back(batch([&] { return peer_.sendRaw(texts_.rawData); }));
            earlyBound_.push_back(batch([&] { return control.sendData(benchConId, text); }));
        }
    }

    // ---- latency ---------------------------------------------------------

    bool kvosRoundTrip(const std::string& text) {
        const long before = peer_.kvosEchoes();
        peer_.control().sendData(benchConId, widen(text));
        return pumpUntil([&] { return peer_.kvosEchoes() > before; }, echoTimeout);
    }

    bool rawRoundTrip() {
        const long before = peer_.rawEchoes();
        peer_.sendRaw(texts_.rawEcho);
        return pumpUntil([&] { return peer_.rawEchoes() > before; }, echoTimeout);
    }

    // Round-trip times in microseconds; a trip without an echo is counted lost.
    template <typename Trip, typename EchoAt>
    std::vector<long> trips(long count, Trip trip, EchoAt echoAt) {
        std::vector<long> samples;
        for (long i = 0; i < count; ++i) {
            const double start = now();
            if (trip()) samples.push_back(static_cast<long>((echoAt() - start) * 1e6));
            else if (++lost_ > 20) fail("more than 20 echoes lost");
        }
        return samples;
    }

    void measureLatency() {
        const long perRound = std::max(1L, trips_ / latencyRounds_);
        for (long round = 0; round < latencyRounds_; ++round) {
            rawTrips_.push_back(trips(perRound, [&] { return rawRoundTrip(); }, [&] { return peer_.rawEchoAt(); }));
            kvosTrips_.push_back(trips(perRound, [&] { return kvosRoundTrip(texts_.echo); },
                                       [&] { return peer_.kvosEchoAt(); }));
        }
    }

    // ---- the result ------------------------------------------------------

    std::string json() const {
        std::ostringstream out;
        out.precision(9);
        out << "{\"wire\":{\"text_chars\":" << texts_.plain.size() << ",\"unit\":" << texts_.unitWire
            << ",\"data\":" << texts_.dataWire << ",\"raw_unit\":" << texts_.rawUnit.size() + 1
            << ",\"raw_data\":" << texts_.rawData.size() + 1 << "},\"batch\":" << batch_ << ",\"refused\":" << refused_
            << ",\"lost\":" << lost_ << ",\"throughput\":{";
        const std::pair<const char*, const std::vector<double>*> series[] = {
            {"raw_unit", &rawUnit_}, {"unit", &unit_},        {"raw_unit_title", &rawUnitByTitle_},
            {"raw_data", &rawData_}, {"late", &lateBound_},   {"raw_data2", &rawData2_},
            {"early", &earlyBound_}};
        for (std::size_t i = 0; i < std::size(series); ++i) {
            out << (i ? "," : "") << '"' << series[i].first << "\":";
            writeList(out, *series[i].second);
        }
        out << "},\"latency\":{\"raw\":";
        writeRounds(out, rawTrips_);
        out << ",\"kvos\":";
        writeRounds(out, kvosTrips_);
        out << "}}";
        return out.str();
    }

    static void writeRounds(std::ostringstream& out, const std::vector<std::vector<long>>& rounds) {
        out << '[';
        for (std::size_t i = 0; i < rounds.size(); ++i) {
            out << (i ? "," : "");
            writeList(out, rounds[i]);
        }
        out << ']';
    }

    SendingPeer peer_;
    long rounds_, batch_, wire_, trips_, latencyRounds_;
    Texts texts_;
    long refused_ = 0;
    long lost_ = 0;
    std::vector<double> rawUnit_, unit_, rawUnitByTitle_, rawData_, lateBound_, rawData2_, earlyBound_;
    std::vector<std::vector<long>> rawTrips_, kvosTrips_;
};

}  // namespace

int runSender(const Options& options) {
    Sender sender(options);
    sender.run();
    return 0;
}

}  // namespace kvos::bench
