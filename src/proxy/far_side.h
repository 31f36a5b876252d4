// What a proxy end hands to the far side of the bridge, and the far side's
// answer. A proxy end is the local peer of programs that address a title
// whose program runs on another desk; everything those programs send that
// must travel reaches the far side as one FarMessage, in the order sent.
#pragma once

#include <cstdint>
#include <string>

#include "host/result_codes.h"
#include "platform/platform.h"

namespace kvos {

enum class FarMessageKind {
    unitData,        // a text sent to the proxy's title
    connectRequest,  // a local program opens a connection to the proxy's title
    connected,       // a local program accepted a connection the far side opened
    data,            // a text on a connection
    closed,          // the local end of a connection is gone (reason 2 or 3)
};

// The far side's answer, as the sender's window answer: a local send to the
// proxy's title gets what it would get from a local peer that took the
// message (0), refused it (999) or did not exist (101). sendUnitData passes
// the answer on unchanged; a connection send turns any non-zero one into 999.
enum class FarAnswer : std::int32_t {
    accepted = resOk,
    refused = resRejected,      // e.g. the journal is full, or the text too long
    unreachable = resNoDestination,  // no far bridge, or no such far window
};

struct FarMessage {
    FarMessageKind kind = FarMessageKind::unitData;
    // The proxy window's title: the destination of unit data, and the end
    // that the far side's program knows a connection by.
    std::u16string proxyTitle;
    // The proxy's own id of the connection; the far side names the
    // connection by it in its calls back (ProxyEnd::farAccept, ...).
    std::int32_t conId = 0;
    // The local program: its window, title and id of the connection as the
    // connection's record holds them. For unit data, the window the sender
    // named as its own (0 when it named none) and that window's title; the
    // id is 0.
    Hwnd peerWindow = 0;
    std::u16string peerTitle;
    std::int32_t peerConId = 0;
    // For closed: 2 when the local program closed, 3 when it was lost.
    std::int32_t reason = 0;
    std::u16string data;

    bool operator==(const FarMessage&) const = default;
};

class FarSide {
public:
    virtual ~FarSide() = default;
    // Called on the proxy's thread, for most messages inside the proxy
    // window's procedure while the local sender waits: whatever must hold
    // before the sender is told 0 (the journal written) happens here, and
    // nothing here may wait long. The far side may call the proxy end back;
    // what that sends locally goes out once the thread's loop runs. Answers
    // to messages that no local sender waits for (a close found by heartbeat
    // supervision) are not used.
    virtual FarAnswer offer(const FarMessage& message) = 0;
};

}  // namespace kvos
