#include "bridgeproc/connection_relay.h"

#include <utility>
#include <vector>

#include "bridge/titles.h"
#include "bridge/utf8.h"
#include "proxy/stand_in.h"
#include "win32/hwnd_value.h"
#include "winutil/text.h"

namespace kvos::bridgeproc {

namespace {

using bridge::CrossConnection;
using bridge::Envelope;
using bridge::EnvelopeKind;

constexpr wchar_t standInWindowClass[] = L"kvos.BridgeStandIn";
// A close with this reason travels as connectionLost; one with another reason travels as
// disconnectRequest.
constexpr std::int32_t reasonLost = 3;

std::string titled(std::u16string_view text) { return "\"" + winutil::toUtf8(text) + "\""; }

}  // namespace

// One far program as seen from here: a window of this bridge with a proxy end on it. standIns_
// owns it under the window's title, so a program that opens several connections is served by the
// same one.
struct ConnectionRelay::StandIn {
    std::string desk;
    hosting::HostWindow window;
    // After the window: the proxy end gives it back as it goes.
    std::unique_ptr<ProxyEnd> end;
};

// The table is seeded with firstLink, which the caller chooses.
ConnectionRelay::ConnectionRelay(Platform& platform, const bridge::BridgeConfig& config, FarSide& standInsFarSide,
                                 Bridge bridge, std::int32_t firstLink)
    : platform_(platform), config_(config), standInsFarSide_(standInsFarSide), bridge_(std::move(bridge)),
      table_(firstLink) {}

ConnectionRelay::~ConnectionRelay() = default;

// ---- what the proxy ends here offer ----------------------------------------

FarAnswer ConnectionRelay::offer(const FarMessage& message) {
    // Unit data does not travel through here, so it falls out of the switch and is answered as
    // unreachable.
    switch (message.kind) {
        case FarMessageKind::connectRequest: return request(message);
        case FarMessageKind::connected: return relay(message, EnvelopeKind::connectConfirm);
        case FarMessageKind::data: return relay(message, EnvelopeKind::data);
        case FarMessageKind::closed: return closed(message);
        case FarMessageKind::unitData: break;
    }
    return FarAnswer::unreachable;
}

// Builds the envelope from this side's view: the source link is this bridge's own, the destination
// link the far bridge's. On arrival the far bridge therefore finds its own link in
// destinationConId.
Envelope ConnectionRelay::about(EnvelopeKind kind, const FarMessage& message, const CrossConnection& connection) {
    // The titles say who talks to whom on the sending desk; the receiver
    // goes by the links, except for a request.
    Envelope envelope;
    envelope.kind = kind;
    envelope.sourceTitle = message.peerTitle;
    envelope.destinationTitle = message.proxyTitle;
    envelope.sourceConId = connection.link;
    envelope.destinationConId = connection.farLink;
    envelope.text = message.data;
    return envelope;
}

FarAnswer ConnectionRelay::request(const FarMessage& message) {
    // A stand-in serves the one far program it stands for; nothing here can
    // open a connection through it.
    const auto* imported = config_.importOf(message.proxyTitle);
    if (!imported) return FarAnswer::unreachable;
    // The entry comes before the send because the envelope carries its link. If the send is not
    // accepted the entry is taken out again, or the table would keep a connection the far desk has
    // not heard of.
    const CrossConnection connection = table_.add(imported->desk, message.proxyTitle, message.conId);
    const FarAnswer answer = bridge_.send(imported->desk, about(EnvelopeKind::connectRequest, message, connection));
    if (answer != FarAnswer::accepted) table_.remove(connection.link);
    return answer;
}

FarAnswer ConnectionRelay::relay(const FarMessage& message, EnvelopeKind kind) {
    const CrossConnection* connection = table_.byLocal(message.proxyTitle, message.conId);
    if (!connection) return FarAnswer::unreachable;
    // Copied so that the desk and links stay good whatever happens to the table entry during the
    // send.
    const CrossConnection known = *connection;
    return bridge_.send(known.farDesk, about(kind, message, known));
}

// Closing a connection the table no longer holds is accepted without sending: it was already ended
// from the far side or lost, and there is nobody left to tell. Otherwise the entry goes first, so
// the connection is over here whatever the send answers.
FarAnswer ConnectionRelay::closed(const FarMessage& message) {
    const CrossConnection* connection = table_.byLocal(message.proxyTitle, message.conId);
    if (!connection) return FarAnswer::accepted;
    const CrossConnection known = *connection;
    table_.remove(known.link);
    const EnvelopeKind kind =
        message.reason == reasonLost ? EnvelopeKind::connectionLost : EnvelopeKind::disconnectRequest;
    return bridge_.send(known.farDesk, about(kind, message, known));
}

// ---- what the far desks send -------------------------------------------------

void ConnectionRelay::arrived(const std::string& fromDesk, const Envelope& envelope) {
    // Measured in UTF-8 bytes, not UTF-16 units, and checked before the kind is looked at. With a
    // max_text of 1000, a text of 1000 bytes passes and one of 1001 goes to tooLong().
    if (const std::size_t length = bridge::utf8Length(envelope.text); length > config_.desk.maxText)
        return tooLong(fromDesk, envelope, length);
    if (envelope.kind == EnvelopeKind::connectRequest) return openHere(fromDesk, envelope);
    if (envelope.kind == EnvelopeKind::disconnectConfirm) return;  // no bridge sends one: each end confirms locally
    CrossConnection* found = table_.byEnvelope(fromDesk, envelope.destinationConId, envelope.sourceConId);
    if (!found) {
        // A connection this bridge no longer knows (lost here, or of an
        // earlier run): the far end is told, unless it is closing anyway.
        if (envelope.kind == EnvelopeKind::connectConfirm || envelope.kind == EnvelopeKind::data)
            answerLost(fromDesk, envelope);
        return;
    }
    // The far link is learned from the confirmation of a request made here; about() puts it in the
    // envelopes that follow.
    if (envelope.kind == EnvelopeKind::connectConfirm) found->farLink = envelope.sourceConId;
    // Copied: the proxy end's calls may end the connection, and its entry.
    const CrossConnection connection = *found;
    // Removed before the proxy end is told: if the end reports the close back through offer(),
    // closed() finds no entry and sends nothing to the far desk.
    if (envelope.kind == EnvelopeKind::disconnectRequest || envelope.kind == EnvelopeKind::connectionLost)
        table_.remove(connection.link);
    ProxyEnd* end = endOf(connection.localEnd);
    if (!end) return;
    switch (envelope.kind) {
        case EnvelopeKind::connectConfirm: end->farAccept(connection.localConId, envelope.text); break;
        case EnvelopeKind::data:
            // The program's window is gone: it is lost now, not at the end
            // of its supervision, which a stream of data would put off.
            if (end->farData(connection.localConId, envelope.text) == resNoDestination) loseHere(connection);
            break;
        case EnvelopeKind::disconnectRequest: end->farClose(connection.localConId, envelope.text); break;
        case EnvelopeKind::connectionLost: end->farLost(connection.localConId); break;
        default: break;
    }
}

// A text this desk does not take cannot be played, and a connection that
// lost a piece of its data is no longer the one its programs made: it is
// lost, on both sides, and the stream goes on.
void ConnectionRelay::tooLong(const std::string& fromDesk, const Envelope& envelope, std::size_t length) {
    const std::string why = std::to_string(length) + " bytes is longer than this desk's max_text of " +
                            std::to_string(config_.desk.maxText);
    // A request has no entry yet, so it is refused rather than lost.
    if (envelope.kind == EnvelopeKind::connectRequest) return refuse(fromDesk, envelope, "whose text of " + why);
    CrossConnection* found = table_.byEnvelope(fromDesk, envelope.destinationConId, envelope.sourceConId);
    if (!found) return;
    // loseHere() removes the entry and goes on reading its argument, so it must be given a copy,
    // not a reference into the table.
    const CrossConnection connection = *found;
    bridge_.say("lost a connection from " + fromDesk + " to " + titled(envelope.destinationTitle) + ": its " +
                std::string(bridge::findEnvelopeKind(static_cast<std::uint8_t>(envelope.kind))->name) + " of " + why);
    loseHere(connection);
}

void ConnectionRelay::openHere(const std::string& fromDesk, const Envelope& request) {
    const std::u16string& title = request.destinationTitle;
    if (!bridge_.exported(title)) return refuse(fromDesk, request, "which this desk does not export");
    if (platform_.findWindow(title) == 0) return refuse(fromDesk, request, "which no window here bears");
    std::string whyNot;
    ProxyEnd* standIn = standInFor(fromDesk, request.sourceTitle, whyNot);
    if (!standIn) return refuse(fromDesk, request, whyNot);
    const std::int32_t link =
        table_.add(fromDesk, standIn->title(), standIn->nextOutgoingId(), request.sourceConId).link;
    const ProxyEnd::Opened opened = standIn->farOpen(title, request.text);
    if (opened.result != resOk) {
        table_.remove(link);
        return refuse(fromDesk, request, "which did not take the request (" + std::to_string(opened.result) + ")");
    }
}

ProxyEnd* ConnectionRelay::standInFor(const std::string& fromDesk, std::u16string_view program, std::string& whyNot) {
    const auto title = standInTitle(platform_, program, winutil::fromUtf8(fromDesk));
    if (!title) {
        whyNot = "for a program whose title " + titled(program) + " cannot name a stand-in here";
        return nullptr;
    }
    if (const auto found = standIns_.find(*title); found != standIns_.end()) return found->second->end.get();
    if (platform_.findWindow(*title) != 0) {
        whyNot = "since a window here bears the stand-in's title " + titled(*title) + " already";
        return nullptr;
    }
    auto standIn = std::make_unique<StandIn>();
    standIn->desk = fromDesk;
    if (!standIn->window.create(standInWindowClass, std::wstring(winutil::wideView(*title)))) {
        whyNot = "since the stand-in " + titled(*title) + " could not be made";
        return nullptr;
    }
    standIn->end = std::make_unique<ProxyEnd>(platform_, win32::fromHwnd(standIn->window.hwnd()), *title,
                                              standInsFarSide_);
    if (!standIn->end->hooked()) {
        whyNot = "since the stand-in " + titled(*title) + " could not be taken over";
        return nullptr;
    }
    // Taken before the move empties standIn; the proxy end stays at its address on the heap.
    ProxyEnd* end = standIn->end.get();
    standIns_.emplace(*title, std::move(standIn));
    return end;
}

// The titles are swapped, since the answer travels the other way. Only the requester's link is
// filled in: no link stands for the connection here.
void ConnectionRelay::refuse(const std::string& fromDesk, const Envelope& request, const std::string& why) {
    bridge_.say("refused a connection from " + fromDesk + " to " + titled(request.destinationTitle) + ", " + why);
    Envelope refusal;
    refusal.kind = EnvelopeKind::disconnectRequest;
    refusal.sourceTitle = request.destinationTitle;
    refusal.destinationTitle = request.sourceTitle;
    refusal.destinationConId = request.sourceConId;
    bridge_.send(fromDesk, std::move(refusal));
}

// Titles and links are swapped for the way back: data that came with source 7 and destination 12
// is answered with source 12 and destination 7.
void ConnectionRelay::answerLost(const std::string& fromDesk, const Envelope& envelope) {
    Envelope lost;
    lost.kind = EnvelopeKind::connectionLost;
    lost.sourceTitle = envelope.destinationTitle;
    lost.destinationTitle = envelope.sourceTitle;
    // The links as the far bridge knows them, so that it finds its entry.
    lost.sourceConId = envelope.destinationConId;
    lost.destinationConId = envelope.sourceConId;
    bridge_.send(fromDesk, std::move(lost));
}

// ---- losses and stand-ins ------------------------------------------------------

void ConnectionRelay::loseHere(const CrossConnection& connection) {
    table_.remove(connection.link);
    if (ProxyEnd* end = endOf(connection.localEnd)) end->farLost(connection.localConId);
    Envelope lost;
    lost.kind = EnvelopeKind::connectionLost;
    lost.destinationTitle = connection.localEnd;
    lost.sourceConId = connection.link;
    lost.destinationConId = connection.farLink;
    bridge_.send(connection.farDesk, std::move(lost));
}

// Tells the local program only; no envelope goes to the far desk. The callers have already taken
// the entry out of the table.
void ConnectionRelay::lose(const CrossConnection& connection) {
    if (ProxyEnd* end = endOf(connection.localEnd)) end->farLost(connection.localConId);
}

void ConnectionRelay::loseDesk(const std::string& desk) {
    const auto lost = table_.removeDesk(desk);
    if (!lost.empty()) bridge_.say("lost " + std::to_string(lost.size()) + " connection(s) to desk " + desk);
    for (const auto& connection : lost) lose(connection);
}

void ConnectionRelay::loseAll() {
    for (const auto& connection : table_.removeAll()) lose(connection);
}

ProxyEnd* ConnectionRelay::endOf(std::u16string_view localEnd) {
    if (const auto found = standIns_.find(std::u16string(localEnd)); found != standIns_.end())
        return found->second->end.get();
    return bridge_.importedEnd(localEnd);
}

void ConnectionRelay::tick() {
    std::vector<std::u16string> unused;
    for (const auto& [title, standIn] : standIns_)
        if (!table_.usesLocalEnd(title) && !standIn->end->inUse()) unused.push_back(title);
    // Erased in a second pass, because erasing inside the loop above would invalidate its
    // iterator.
    for (const auto& title : unused) standIns_.erase(title);
}

}  // namespace kvos::bridgeproc
