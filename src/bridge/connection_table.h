// The connections that cross from this desk to others, as one bridge knows
// them.
//
// Each end of a crossing connection is a proxy end's connection on its own
// desk: on the desk of the program that opened it, the proxy window of the
// imported title; on the other, the stand-in of that program. A proxy end's
// connection ids are its own and repeat across windows, so the two bridges
// name a connection to each other by links: ids that each bridge gives out
// once per connection. Every connection envelope carries the sender's link
// as its source id and the receiver's as its destination id, 0 while the
// receiver's is not yet known (from the connect request to its confirm).
//
// Links start from a value the bridge picks when it starts (the clock), so
// envelopes of an earlier run that its journal sends again name no link of
// this one.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvos::bridge {

struct CrossConnection {
    std::int32_t link = 0;      // this bridge's link
    std::int32_t farLink = 0;   // the far bridge's, 0 until known
    std::string farDesk;
    std::u16string localEnd;    // the title of the proxy end's window here
    std::int32_t localConId = 0;  // that proxy end's id of the connection
};

class ConnectionTable {
public:
    // `firstLink` is made positive; links go up from it, past `largestLink`
    // back to 1, and skip those in use. A bridge's links use the whole
    // range; a smaller one makes a full turn short enough to test.
    explicit ConnectionTable(std::int32_t firstLink = 1,
                             std::int32_t largestLink = std::numeric_limits<std::int32_t>::max());

    // A new connection with a new link. An entry for the same local end and
    // id is stale (its close was never heard) and is replaced.
    const CrossConnection& add(std::string farDesk, std::u16string localEnd, std::int32_t localConId,
                               std::int32_t farLink = 0);

    CrossConnection* byLocal(std::u16string_view localEnd, std::int32_t localConId);
    // The connection that an envelope from `fromDesk` names: by this
    // bridge's link when it carries one, otherwise by the far bridge's. A
    // link of another desk's connection names nothing.
    CrossConnection* byEnvelope(std::string_view fromDesk, std::int32_t link, std::int32_t farLink);

    std::optional<CrossConnection> remove(std::int32_t link);
    // Takes out every connection to `farDesk`, or to every desk.
    std::vector<CrossConnection> removeDesk(std::string_view farDesk);
    std::vector<CrossConnection> removeAll();

    bool usesLocalEnd(std::u16string_view localEnd) const;
    std::size_t size() const { return byLink_.size(); }

private:
    std::int32_t newLink();

    std::map<std::int32_t, CrossConnection> byLink_;
    std::int32_t largest_;
    std::int32_t next_;
};

}  // namespace kvos::bridge
