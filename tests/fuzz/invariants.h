// What every fuzz target checks after each step. A broken invariant aborts
// with a message naming it, so libFuzzer keeps the input as a finding.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "connection/clsConnections.h"

namespace kvos::fuzz {

[[noreturn]] void fail(std::string_view invariant, std::string_view detail);

// Runs `step`; anything that escapes it is a finding.
template <typename Step>
void mustNotThrow(std::string_view where, Step&& step) {
    try {
        step();
    } catch (const std::exception& escaped) {
        fail(std::string("nothing escapes ") + std::string(where), escaped.what());
    } catch (...) {
        fail(std::string("nothing escapes ") + std::string(where), "an exception of unknown type");
    }
}

bool isConnectionState(std::int32_t state);

// Watches one thread's registry from step to step: every record under its
// own LocalConId, enumeration in insertion order, Count equal to the
// order's size, states from the table, counters that never go negative and
// never run backwards (so never wrap).
class RegistryWatch {
public:
    explicit RegistryWatch(std::string owner) : owner_(std::move(owner)) {}

    // openConnection clears the record it reuses: its counters start again.
    void allowCounterReset(std::int32_t ConId) { resettable_.insert(ConId); }
    void check(const clsConnections& connections);

private:
    struct Counters {
        std::int32_t MsgSend;
        std::int32_t MsgReceived;
    };

    void checkKeys(const clsConnections& connections) const;
    void checkOrder(const std::vector<std::shared_ptr<clsConnection>>& order) const;
    Counters checkRecord(const clsConnection& record) const;
    [[noreturn]] void fail(std::string_view invariant, const std::string& detail) const;

    std::string owner_;
    std::vector<std::shared_ptr<clsConnection>> previous_;  // held, so no address is reused
    std::map<const clsConnection*, Counters> counters_;
    std::set<std::int32_t> resettable_;
};

}  // namespace kvos::fuzz
