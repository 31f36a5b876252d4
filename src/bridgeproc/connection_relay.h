// Connections across the bridge: what the proxy ends here offer of them
// goes to the far desk as envelopes on the ordered stream to it, and the
// envelopes from far desks are played on the proxy ends here.
//
// A program here opens a connection to an imported title: the proxy window
// of that title offers the request, and the far bridge makes (or reuses) a
// stand-in "PROGRAM@DESK" of the program there, whose proxy end opens the
// connection to the exported window. The far program's confirm, data and
// close come back and are played on the proxy window's end; the program
// here sees a peer that answers as a local one does. Heartbeats stay on
// each desk: every proxy end supervises the program it serves.
//
// A connection ends with reason 3 at the program here when the far program
// is lost (its proxy end there sends that), when the far bridge is lost
// (its will), or when the broker has been out of reach for longer than
// the bridge's bound (the bridge calls loseAll); on both desks when a text
// of the connection is longer than the receiving desk's max_text.
//
// A request to a title the far desk does not export, or that no window
// there bears, or whose stand-in's title a window there bears already, is
// closed as a program that refuses a request closes it: reason 2 here.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/config.h"
#include "bridge/connection_table.h"
#include "bridge/envelope.h"
#include "hosting/host_window.h"
#include "platform/platform.h"
#include "proxy/far_side.h"
#include "proxy/proxy_end.h"

namespace kvos::bridgeproc {

class ConnectionRelay {
public:
    // What the relay needs of its bridge.
    struct Bridge {
        // Puts the envelope on the stream to the desk; the answer as for
        // unit data (accepted once journalled).
        std::function<FarAnswer(const std::string& desk, bridge::Envelope envelope)> send;
        // The proxy end of an imported title, or none.
        std::function<ProxyEnd*(std::u16string_view title)> importedEnd;
        // Whether a title a far desk names is one this desk exports.
        std::function<bool(std::u16string_view title)> exported;
        std::function<void(const std::string&)> say;
    };

    ConnectionRelay(Platform& platform, const bridge::BridgeConfig& config, FarSide& standInsFarSide, Bridge bridge,
                    std::int32_t firstLink);
    ~ConnectionRelay();
    ConnectionRelay(const ConnectionRelay&) = delete;
    ConnectionRelay& operator=(const ConnectionRelay&) = delete;

    // A connection message that a proxy end here offers.
    FarAnswer offer(const FarMessage& message);
    // A connection envelope from the far desk's stream.
    void arrived(const std::string& fromDesk, const bridge::Envelope& envelope);

    // The far desk's bridge is gone, or the broker has been out of reach
    // too long: the connections to that desk, or to every one, are lost.
    void loseDesk(const std::string& desk);
    void loseAll();
    std::size_t connections() const { return table_.size(); }

    // Stand-ins whose last connection ended go.
    void tick();

private:
    struct StandIn;

    FarAnswer request(const FarMessage& message);
    FarAnswer relay(const FarMessage& message, bridge::EnvelopeKind kind);
    FarAnswer closed(const FarMessage& message);

    void tooLong(const std::string& fromDesk, const bridge::Envelope& envelope, std::size_t length);
    void openHere(const std::string& fromDesk, const bridge::Envelope& request);
    ProxyEnd* standInFor(const std::string& fromDesk, std::u16string_view program, std::string& whyNot);
    void refuse(const std::string& fromDesk, const bridge::Envelope& request, const std::string& why);
    void answerLost(const std::string& fromDesk, const bridge::Envelope& envelope);
    void lose(const bridge::CrossConnection& connection);
    // The program here is gone: its end forgets the connection and the far
    // end is told.
    void loseHere(const bridge::CrossConnection& connection);
    ProxyEnd* endOf(std::u16string_view localEnd);
    static bridge::Envelope about(bridge::EnvelopeKind kind, const FarMessage& message,
                                  const bridge::CrossConnection& connection);

    Platform& platform_;
    const bridge::BridgeConfig& config_;
    FarSide& standInsFarSide_;
    Bridge bridge_;
    bridge::ConnectionTable table_;
    std::map<std::u16string, std::unique_ptr<StandIn>> standIns_;
};

}  // namespace kvos::bridgeproc
