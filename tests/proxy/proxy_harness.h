// A bridge's window on the simulated desktop: a thread of its own, a window
// with the imported (or stand-in) title and a proxy end over it, whose far
// side records what it is offered and answers as the test says.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "proxy/far_side.h"
#include "proxy/proxy_end.h"

namespace kvos::testing {

inline std::ostream& operator<<(std::ostream& out, const FarMessage& m) {
    static const char* const kinds[] = {"unitData", "connectRequest", "connected", "data", "closed"};
    const auto narrow = [](const std::u16string& text) {
        std::string bytes;
        for (char16_t c : text) bytes += c < 0x80 ? static_cast<char>(c) : '?';
        return bytes;
    };
    return out << kinds[static_cast<int>(m.kind)] << "{" << narrow(m.proxyTitle) << " con " << m.conId << " peer "
               << m.peerWindow << " " << narrow(m.peerTitle) << " " << m.peerConId << " reason " << m.reason << " \""
               << narrow(m.data) << "\"}";
}

class RecordingFarSide : public FarSide {
public:
    std::vector<FarMessage> offered;
    FarAnswer answer = FarAnswer::accepted;
    // Runs after recording, inside the proxy's window procedure for what a
    // local program sent.
    std::function<void(const FarMessage&)> onOffer;

    std::vector<FarMessage> take() { return std::exchange(offered, {}); }

    FarAnswer offer(const FarMessage& message) override {
        offered.push_back(message);
        if (onOffer) onOffer(message);
        return answer;
    }
};

struct ProxyHost {
    ProxyHost(sim::SimDesktop& desktop, std::u16string title)
        : thread(desktop.createThread("bridge " + std::string(title.begin(), title.end()))),
          hwnd(thread.createWindow(title)),
          end(std::make_unique<ProxyEnd>(thread, hwnd, title, far)) {}

    // One look of the bridge thread's loop: posted sends, then its timer.
    void tick(int ticks = 1) { thread.fireTimers(ticks); }
    clsConnection& record(std::int32_t id) { return *end->connections().Item(id); }

    sim::SimThread& thread;
    Hwnd hwnd;
    RecordingFarSide far;
    std::unique_ptr<ProxyEnd> end;
};

// What the far side is offered, as a test expects it.
inline FarMessage farUnitData(std::u16string proxyTitle, Hwnd from, std::u16string fromTitle, std::u16string text) {
    FarMessage m;
    m.kind = FarMessageKind::unitData;
    m.proxyTitle = std::move(proxyTitle);
    m.peerWindow = from;
    m.peerTitle = std::move(fromTitle);
    m.data = std::move(text);
    return m;
}

inline FarMessage farAbout(FarMessageKind kind, const ProxyHost& proxy, std::int32_t conId, const Host& peer,
                           std::int32_t peerConId, std::u16string data = {}, std::int32_t reason = 0) {
    FarMessage m;
    m.kind = kind;
    m.proxyTitle = proxy.end->title();
    m.conId = conId;
    m.peerWindow = peer.hwnd;
    m.peerTitle = peer.name;
    m.peerConId = peerConId;
    m.reason = reason;
    m.data = std::move(data);
    return m;
}

// How many WM_COPYDATA messages of `type` (any type when unset) reached the
// window.
inline std::size_t copyDataTo(const sim::SimDesktop& desktop, Hwnd window, std::optional<std::uint64_t> type = {}) {
    std::size_t n = 0;
    for (const auto& envelope : desktop.deliveredCopyData())
        if (envelope.destination == window && (!type || envelope.dwData == *type)) ++n;
    return n;
}

// The local program opens `id` to the proxy and the far side accepts;
// returns the proxy's id, or -1 when a step went otherwise.
inline std::int32_t openThroughProxy(Host& local, std::int32_t id, ProxyHost& proxy) {
    if (local.control->openConnection(id, proxy.end->title()) != resOk) return -1;
    const auto offered = proxy.far.take();
    if (offered.size() != 1 || offered[0].kind != FarMessageKind::connectRequest) return -1;
    if (proxy.end->farAccept(offered[0].conId) != resOk) return -1;
    local.tick();
    if (local.sink.take() != std::vector<Event>{connected(id)}) return -1;
    return offered[0].conId;
}

}  // namespace kvos::testing
