/*
 * Compares a connection registry with what it held at the previous check and aborts the process at
 * the first broken rule. RegistryWatch::check tests the count, the keys, the order and then the
 * values of each record, and only after that stores the snapshot and counters as the baseline for
 * the next call. A counter reset has to be announced through allowCounterReset before the check
 * that would see it, and the permission ends with that check.
 */
#include "invariants.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace kvos::fuzz {

void fail(std::string_view invariant, std::string_view detail) {
    // A string_view need not end in a zero, so each length is passed as the precision, which
    // printf expects as an int.
    std::fprintf(stderr, "\n==== INVARIANT BROKEN: %.*s\n==== %.*s\n", static_cast<int>(invariant.size()),
                 invariant.data(), static_cast<int>(detail.size()), detail.data());
    // An abort cannot be caught, whereas an exception thrown here could be swallowed by a handler
    // in a target.
    std::abort();
}

bool isConnectionState(std::int32_t state) {
    switch (state) {
        case stateIdle:
        case stateConnectSent:
        case stateConnectReceived:
        case stateConnected:
        case stateDiscSent: return true;
        default: return false;
    }
}

void RegistryWatch::fail(std::string_view invariant, const std::string& detail) const {
    // The qualifier is needed: a plain fail would find this member again.
    fuzz::fail(invariant, owner_ + ": " + detail);
}

void RegistryWatch::check(const clsConnections& connections) {
    const auto order = connections.snapshot();
    if (connections.Count() != static_cast<std::int32_t>(order.size()))
        fail("Count equals the order's size",
             "Count " + std::to_string(connections.Count()) + ", order " + std::to_string(order.size()));
    checkKeys(connections);
    checkOrder(order);
    // Built anew each time, so the counters of records that have left the registry are dropped.
    std::map<const clsConnection*, Counters> seen;
    for (const auto& record : order) seen[record.get()] = checkRecord(*record);
    counters_ = std::move(seen);
    resettable_.clear();
    // Replaced only after counters_, so the old records stay alive for as long as their addresses
    // serve as keys there.
    previous_ = order;
}

void RegistryWatch::checkKeys(const clsConnections& connections) const {
    std::set<std::int32_t> seen;
    for (std::size_t i = 0; i < connections.size(); ++i) {
        const auto& record = connections.at(i);
        const std::string where = "record " + std::to_string(i) + " (LocalConId " + std::to_string(record->LocalConId) + ")";
        if (!seen.insert(record->LocalConId).second) fail("every record's key is its LocalConId", where + " twice");
        // Exist comes first so that Item is asked only for an id that is present.
        if (!connections.Exist(record->LocalConId) || connections.Item(record->LocalConId) != record)
            fail("every record's key is its LocalConId", where + " is not the record under its id");
    }
}

// The records that were there last time keep their relative order and come
// before every record added since.
void RegistryWatch::checkOrder(const std::vector<std::shared_ptr<clsConnection>>& order) const {
    // The index in previous_ after the last old record matched. With A, B, C before and A, C, D
    // now, A moves it to 1 and C to 3, and D counts as new; the removal of B is no fault.
    std::size_t nextOld = 0;
    bool newSeen = false;
    for (const auto& record : order) {
        const auto old = std::find(previous_.begin() + static_cast<std::ptrdiff_t>(nextOld), previous_.end(), record);
        if (old == previous_.end()) {
            // Missing from the remaining part but present in the whole list means out of order:
            // after A, B, the order B, A fails at A.
            if (std::find(previous_.begin(), previous_.end(), record) != previous_.end())
                fail("insertion order kept", "record " + std::to_string(record->LocalConId) + " moved forward");
            newSeen = true;
            continue;
        }
        if (newSeen)
            fail("insertion order kept", "record " + std::to_string(record->LocalConId) + " now behind a newer one");
        nextOld = static_cast<std::size_t>(old - previous_.begin()) + 1;
    }
}

RegistryWatch::Counters RegistryWatch::checkRecord(const clsConnection& record) const {
    const std::string id = "connection " + std::to_string(record.LocalConId);
    if (!isConnectionState(record.State)) fail("a connection's state is in the table", id + " in state " + std::to_string(record.State));
    const struct {
        const char* name;
        std::int32_t value;
    } counters[] = {{"MsgSend", record.MsgSend},   {"MsgReceived", record.MsgReceived}, {"HBmsgSend", record.HBmsgSend},
                    {"HBmsgRec", record.HBmsgRec}, {"HBticks", record.HBticks}};
    for (const auto& counter : counters)
        if (counter.value < 0) fail("counters never go negative", id + " has " + counter.name + " " + std::to_string(counter.value));

    const Counters now{record.MsgSend, record.MsgReceived};
    const auto before = counters_.find(&record);
    // A record seen for the first time has no baseline. An announced reset skips only this
    // comparison; the test for negative values above still applies.
    if (before != counters_.end() && !resettable_.contains(record.LocalConId)) {
        if (now.MsgSend < before->second.MsgSend || now.MsgReceived < before->second.MsgReceived)
            fail("counters never run backwards (never wrap)",
                 id + ": MsgSend " + std::to_string(before->second.MsgSend) + " -> " + std::to_string(now.MsgSend) +
                     ", MsgReceived " + std::to_string(before->second.MsgReceived) + " -> " + std::to_string(now.MsgReceived));
    }
    return now;
}

}  // namespace kvos::fuzz
