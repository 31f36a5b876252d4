/*
 * Keeps each record in two places: a map for lookup by id and a vector that holds the insertion
 * order. Add and Remove change both, so they describe the same set of records. Pointers are
 * shared, so a record outlives its removal while a caller still holds it.
 */
#include "connection/clsConnections.h"

#include <algorithm>
#include <exception>

#include "connection/connection_context.h"
#include "connection/heartbeat.h"
#include "platform/error.h"

namespace kvos {

std::shared_ptr<clsConnection> clsConnections::Add(std::int32_t ConId) {
    if (byId_.contains(ConId)) throw Error::duplicateKey();
    auto record = std::make_shared<clsConnection>();
    record->LocalConId = ConId;
    byId_.emplace(ConId, record);
    order_.push_back(record);
    return record;
}

bool clsConnections::Exist(std::int32_t ConId) const { return byId_.contains(ConId); }

std::shared_ptr<clsConnection> clsConnections::Item(std::int32_t ConId) const {
    const auto found = byId_.find(ConId);
    if (found == byId_.end()) throw Error::noSuchKey();
    return found->second;
}

std::shared_ptr<clsConnection> clsConnections::RemoteConId(std::int32_t ConId) const {
    // A linear search that gives null, not an error, when nothing matches. RemoteConId starts at
    // 0, so a search for 0 can return a record whose peer id is not yet known.
    for (const auto& record : order_)
        if (record->RemoteConId == ConId) return record;
    return nullptr;
}

void clsConnections::Remove(std::int32_t ConId) {
    const auto found = byId_.find(ConId);
    if (found == byId_.end()) throw Error::noSuchKey();
    // Needs the pointer in the map entry, so that entry is erased last.
    order_.erase(std::find(order_.begin(), order_.end(), found->second));
    byId_.erase(found);
}

void clsConnections::HeartBeat(const ConnectionContext& context) {
    // By position: host code run from connectionClosed may add records.
    for (std::size_t index = 0; index < order_.size(); ++index) {
        // Copies the pointer: an append during the pass may reallocate the vector, which would
        // leave a reference dangling.
        const auto con = order_[index];
        try {
            superviseConnection(context, *con);
        } catch (const std::exception& failure) {
            context.trace.traceDropped(u"heartbeat pass for connection " + decimal(con->LocalConId),
                                       describeFailure(failure));
        }
    }
}

}  // namespace kvos
