// The per-thread registry of connection records, keyed by this side's
// connection id and enumerated in the order the ids were first used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "connection/clsConnection.h"

namespace kvos {

struct ConnectionContext;

class clsConnections {
public:
    // Error 457 when the id already has a record.
    std::shared_ptr<clsConnection> Add(std::int32_t ConId);
    bool Exist(std::int32_t ConId) const;
    // Error 5 when the id has no record.
    std::shared_ptr<clsConnection> Item(std::int32_t ConId) const;
    // The first record, in insertion order, whose RemoteConId equals the id.
    std::shared_ptr<clsConnection> RemoteConId(std::int32_t ConId) const;
    std::int32_t Count() const { return static_cast<std::int32_t>(order_.size()); }
    void Remove(std::int32_t ConId);

    // One heartbeat pass over every record, sending and raising events
    // through `context` (whose registry is this one). A record whose part of
    // the pass fails is traced and the pass goes on.
    void HeartBeat(const ConnectionContext& context);

    // Enumeration by position: a visit that runs host code may see records
    // appended behind it, which it then visits too.
    std::size_t size() const { return order_.size(); }
    const std::shared_ptr<clsConnection>& at(std::size_t index) const { return order_[index]; }
    std::vector<std::shared_ptr<clsConnection>> snapshot() const { return order_; }

private:
    std::unordered_map<std::int32_t, std::shared_ptr<clsConnection>> byId_;
    std::vector<std::shared_ptr<clsConnection>> order_;
};

}  // namespace kvos
