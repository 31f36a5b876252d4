/*
 * Keeps each crossing connection in one map, keyed by this bridge's own link. An entry comes in
 * through add, which draws the link from newLink; the lookups hand out pointers into the map, good
 * until that entry is removed, and the remove methods move entries out to the caller. Only a
 * search by own link uses the key; those by local end, far link or desk walk the map.
 */
#include "bridge/connection_table.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

namespace kvos::bridge {

namespace {

// Brings a start value to 1 or above: 5 stays 5, -5 becomes 5, 0 becomes 1. The smallest int32 has
// no positive counterpart, so negating it would overflow; it becomes 1 too.
std::int32_t positive(std::int32_t link) {
    if (link > 0) return link;
    if (link == 0 || link == std::numeric_limits<std::int32_t>::min()) return 1;
    return -link;
}

}  // namespace

ConnectionTable::ConnectionTable(std::int32_t firstLink, std::int32_t largestLink)
    : largest_(largestLink), next_(std::min(positive(firstLink), largestLink)) {}

// Needs a free number from 1 to largest_, as the search ends only at one. next_ moves past the
// link handed out, so a removed link comes round again only after a full turn.
std::int32_t ConnectionTable::newLink() {
    while (byLink_.count(next_) != 0) next_ = next_ == largest_ ? 1 : next_ + 1;
    const std::int32_t link = next_;
    next_ = next_ == largest_ ? 1 : next_ + 1;
    return link;
}

const CrossConnection& ConnectionTable::add(std::string farDesk, std::u16string localEnd, std::int32_t localConId,
                                            std::int32_t farLink) {
    if (const CrossConnection* stale = byLocal(localEnd, localConId)) byLink_.erase(stale->link);
    CrossConnection entry{newLink(), farLink, std::move(farDesk), std::move(localEnd), localConId};
    return byLink_.emplace(entry.link, std::move(entry)).first->second;
}

CrossConnection* ConnectionTable::byLocal(std::u16string_view localEnd, std::int32_t localConId) {
    for (auto& [link, entry] : byLink_)
        if (entry.localConId == localConId && entry.localEnd == localEnd) return &entry;
    return nullptr;
}

CrossConnection* ConnectionTable::byEnvelope(std::string_view fromDesk, std::int32_t link, std::int32_t farLink) {
    if (link != 0) {
        const auto found = byLink_.find(link);
        if (found == byLink_.end() || found->second.farDesk != fromDesk) return nullptr;
        CrossConnection& entry = found->second;
        // A far link of 0 is still open and matches whatever the envelope carries; a known 9
        // matches only 9.
        return entry.farLink == 0 || entry.farLink == farLink ? &entry : nullptr;
    }
    // Two zeros name nothing; the scan would otherwise match an entry still waiting for its far
    // link.
    if (farLink == 0) return nullptr;
    for (auto& [ours, entry] : byLink_)
        if (entry.farLink == farLink && entry.farDesk == fromDesk) return &entry;
    return nullptr;
}

std::optional<CrossConnection> ConnectionTable::remove(std::int32_t link) {
    const auto found = byLink_.find(link);
    if (found == byLink_.end()) return std::nullopt;
    CrossConnection entry = std::move(found->second);
    byLink_.erase(found);
    return entry;
}

std::vector<CrossConnection> ConnectionTable::removeDesk(std::string_view farDesk) {
    std::vector<CrossConnection> removed;
    for (auto it = byLink_.begin(); it != byLink_.end();) {
        if (it->second.farDesk == farDesk) {
            removed.push_back(std::move(it->second));
            it = byLink_.erase(it);
        } else {
            ++it;
        }
    }
    return removed;
}

std::vector<CrossConnection> ConnectionTable::removeAll() {
    std::vector<CrossConnection> removed;
    for (auto& [link, entry] : byLink_) removed.push_back(std::move(entry));
    byLink_.clear();
    return removed;
}

bool ConnectionTable::usesLocalEnd(std::u16string_view localEnd) const {
    for (const auto& [link, entry] : byLink_)
        if (entry.localEnd == localEnd) return true;
    return false;
}

}  // namespace kvos::bridge
