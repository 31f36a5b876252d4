/*
 * Keeps one connection's record: counts its messages, takes the peer's identity from a received
 * request, builds outgoing messages and tests whether an incoming one belongs to the peer. The
 * peer's id that setFromMsg stores goes into later messages, and isFromPeer demands it from then
 * on.
 */
#include "connection/clsConnection.h"

#include <limits>

#include "platform/error.h"

namespace kvos {

namespace {

// Adds one to both counters of a pair without wrapping.
void countMessage(std::int32_t& total, std::int16_t& sincePass) {
    if (total == std::numeric_limits<std::int32_t>::max()) throw Error::overflow();
    ++total;
    if (sincePass == std::numeric_limits<std::int16_t>::max()) throw Error::overflow();
    ++sincePass;
}

}  // namespace

// Resets LocalConId and State too, so a caller that keeps using the record has to fill in its
// identity again.
void clsConnection::clear() { *this = clsConnection{}; }

void clsConnection::incMsgSend() { countMessage(MsgSend, HBmsgSend); }

void clsConnection::incMsgRec() { countMessage(MsgReceived, HBmsgRec); }

// Tells beforehand whether incMsgRec would throw: with HBmsgRec at 32767 it is false even if
// MsgReceived has room.
bool clsConnection::canCountReceived() const {
    return MsgReceived < std::numeric_limits<std::int32_t>::max() && HBmsgRec < std::numeric_limits<std::int16_t>::max();
}

void clsConnection::setFromMsg(const clsMsg& msg) {
    LocalName = msg.LocalName;
    LocalHwnd = msg.LocalHwnd;
    RemoteName = msg.RemoteName;
    RemoteHwnd = msg.RemoteHwnd;
    RemoteConId = msg.RemoteConId;
    remoteConIdKnown = true;
}

clsMsg clsConnection::message(std::int32_t type, std::u16string_view data) const {
    clsMsg msg;
    msg.LocalName = LocalName;
    msg.LocalHwnd = LocalHwnd;
    msg.LocalConId = LocalConId;
    msg.RemoteName = RemoteName;
    msg.RemoteHwnd = RemoteHwnd;
    msg.RemoteConId = RemoteConId;
    msg.DataType = type;
    msg.data = std::u16string(data);
    return msg;
}

bool clsConnection::isFromPeer(const clsMsg& msg) const {
    return msg.RemoteHwnd == RemoteHwnd && (!remoteConIdKnown || msg.RemoteConId == RemoteConId);
}

}  // namespace kvos
