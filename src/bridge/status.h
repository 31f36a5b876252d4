// What a desk's bridge says of itself on the broker for people to read
// (kvos/v1/DESK/status, retained), and what `kvos status` makes of it.
//
// The payload is a JSON object with a "version" field. A reader takes the
// fields it knows and leaves the rest, so a bridge of a later kvos may add
// fields without a new version; a new version changes what a known field
// means. Times are UTC (ISO 8601 to the millisecond, "Z"): desks may be in
// different zones.
//
// A bridge that is killed, or loses its network, leaves its last status
// saying it runs: the broker gives out one will, on its presence. A reader
// takes a desk as running only when its presence says online in the run its
// status names (isRunning).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/topics.h"

namespace kvos::bridge {

class Journal;

inline constexpr int statusVersion = 1;
inline constexpr std::string_view statusRunning = "running";
inline constexpr std::string_view statusStopped = "stopped";

std::string isoTimeUtc(std::chrono::system_clock::time_point time);

struct FarDeskStatus {
    std::string desk;
    bool online = false;  // as its presence last said to this bridge
    std::uint64_t heldTexts = 0;  // in the journal, not yet acknowledged by it
    std::uint64_t heldBytes = 0;
    std::uint64_t sent = 0;       // taken for it since the bridge started
    std::uint64_t delivered = 0;  // acknowledged by it since the bridge started
    std::string problem;          // the last, empty for none
    std::string problemAt;
    bool operator==(const FarDeskStatus&) const = default;
};

struct ImportStatus {
    std::string title;  // UTF-8
    std::string desk;
    bool operator==(const ImportStatus&) const = default;
};

struct DeskStatus {
    int version = statusVersion;
    std::string desk;
    std::string kvos;   // its version
    std::string run;    // as its presence names it
    std::string state;  // statusRunning or statusStopped
    std::string started;
    std::string stopped;  // when state is statusStopped
    std::string said;     // when it was published
    std::string broker;   // the broker node it is on; empty while it is on none
    std::vector<std::string> exports;  // UTF-8
    std::vector<ImportStatus> imports;
    std::vector<FarDeskStatus> farDesks;
    bool operator==(const DeskStatus&) const = default;
};

std::string statusPayload(const DeskStatus& status);
// Nullopt for anything that is not a JSON object with a version, a desk
// and a state.
std::optional<DeskStatus> parseStatus(std::string_view payload);

// What a bridge keeps for its status: what it sent since its start, the
// last problem with each far desk, and when a status is due. One thread.
class StatusKeeper {
public:
    using Clock = std::chrono::steady_clock;
    // A status changed is published at most this often.
    static constexpr std::chrono::seconds period{2};

    StatusKeeper(DeskStatus identity, const Journal& journal);

    void sent(const std::string& desk);
    void problem(const std::string& desk, std::string what);
    // The far desks it knows of, and whether each is online.
    void farDesks(std::vector<std::pair<std::string, bool>> desks);
    void linked(std::string brokerNode);
    void unlinked();
    // Everything is due again at the next due(): a broker that was away may
    // have lost what it kept.
    void sayAgain() { saidPayload_.reset(); }

    // The payload to publish now, or nothing: it changed since it was last
    // said, and `period` has passed since then (or it was never said).
    std::optional<std::string> due(Clock::time_point now);
    // The last status, marked stopped.
    std::string stopping();

    DeskStatus current() const;

private:
    struct Counts {
        std::string desk;
        bool online = false;
        std::uint64_t acknowledgedAtStart = 0;
        std::uint64_t sent = 0;
        std::string problem;
        std::string problemAt;
    };
    Counts& countsOf(const std::string& desk);

    DeskStatus identity_;
    const Journal& journal_;
    std::vector<Counts> counts_;
    // What was said, without its time, and when.
    std::optional<std::string> saidPayload_;
    Clock::time_point saidAt_{};
};

// What `kvos status` heard of one desk: its status and its presence, either
// of which may be missing.
struct DeskReport {
    std::string desk;
    std::optional<std::string> statusText;  // the payload as it came
    std::optional<DeskStatus> status;
    std::optional<PresenceNotice> presence;
};

// Its presence says online, in the run its status names.
bool isRunning(const DeskReport& report);

// One table, a row per desk and further rows for its far desks beyond the
// first; desks in the order of their ids.
std::string statusTable(std::vector<DeskReport> reports);
// A JSON array of {"desk", "presence", "running", "status"}, the status as
// the desk published it.
std::string statusJson(std::vector<DeskReport> reports);

}  // namespace kvos::bridge
