/*
 * Waits here run the message loop until state changed by the window callbacks satisfies a
 * condition. The control's events maintain the set of open connections and the kvos echo count,
 * the raw window counts its own echoes, and input lines queue up in lines_. Everything that
 * blocks, from finding the peer to reading a line, therefore keeps this process's windows
 * answering.
 */
#include "sending_peer.h"

#include <memory>

#include "bench_texts.h"

namespace kvos::bench {

HWND findWindow(const std::wstring& title, double timeoutSeconds) {
    HWND found = nullptr;
    // The lookup is repeated at each check, so the peer may be started after this process.
    pumpUntil([&] { return (found = FindWindowW(nullptr, title.c_str())) != nullptr; }, timeoutSeconds);
    if (!found) fail("no window titled " + narrow(title));
    return found;
}

SendingPeer::SendingPeer(const std::wstring& title, const std::wstring& peer)
    : title_(title),
      peer_(peer),
      control_(title, [this](const ControlEvent& event) { onEvent(event); },
               [this](UINT message, WPARAM, LPARAM lParam, LRESULT&) {
                   if (message == WM_BENCH_LINE) {
                       // The message carries ownership of a heap string; the unique_ptr frees it
                       // once the line is copied into the queue.
                       const std::unique_ptr<std::string> line(reinterpret_cast<std::string*>(lParam));
                       lines_.push_back(*line);
                       return true;
                   }
                   // Queued behind the lines already read, so a caller of nextLine gets those
                   // first.
                   if (message == WM_BENCH_INPUT_END) lines_.push_back("quit");
                   return false;
               }),
      raw_(rawTitle(title), [this](UINT message, WPARAM, LPARAM lParam, LRESULT& result) {
          result = 0;
          return onRawMessage(message, lParam);
      }) {
    // Started in the body, when lines_ and the other members exist for the callbacks to use.
    startInputReader(control_.hwnd());
    findWindow(peer_);
    peerRaw_ = findWindow(rawTitle(peer_));
    peerRawTitle_ = narrow(rawTitle(peer_));
}

void SendingPeer::connect(LONG ConId, double timeoutSeconds) {
    const LONG result = control_.openConnection(ConId, peer_);
    if (result != 0) fail("openConnection " + std::to_string(ConId) + " gave " + std::to_string(result));
    // A result of 0 does not yet mean connected; that comes with the idConnected event, handled
    // while pumping.
    if (!pumpUntil([&] { return connected(ConId); }, timeoutSeconds))
        fail("connection " + std::to_string(ConId) + " not accepted");
}

void SendingPeer::close(LONG ConId) {
    control_.closeConnection(ConId);
    // The outcome is ignored, so after two seconds this returns even if the connection is still
    // listed.
    pumpUntil([&] { return !connected(ConId); }, 2);
}

std::string SendingPeer::nextLine(double timeoutSeconds) {
    if (!pumpUntil([&] { return !lines_.empty(); }, timeoutSeconds)) return {};
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

LRESULT SendingPeer::sendRaw(const std::string& text) const {
    return sendCopyData(peerRaw_, raw_.hwnd(), rawDataType, text);
}

LRESULT SendingPeer::sendRawByTitle(const std::string& text) const {
    const HWND window = FindWindowA(nullptr, peerRawTitle_.c_str());
    // A missing window gives 1, which a caller counting nonzero results as refusals treats like a
    // refused text.
    return window ? sendCopyData(window, raw_.hwnd(), rawDataType, text) : 1;
}

void SendingPeer::onEvent(const ControlEvent& event) {
    switch (event.id) {
        case idConnected: connected_.insert(event.ConId); break;
        case idConnectionClosed: connected_.erase(event.ConId); break;
        case idDataArrival:
            if (!event.data.empty() && event.data[0] == echoMark) {
                // Stamped on arrival, so the time the waiting caller needs to notice the echo
                // stays out of the latency.
                kvosEchoAt_ = now();
                ++kvosEchoes_;
            }
            break;
        default: break;
    }
}

bool SendingPeer::onRawMessage(UINT message, LPARAM lParam) {
    if (message != WM_COPYDATA) return false;
    const std::string_view text = copyDataText(lParam);
    if (!text.empty() && text[0] == echoMark) {
        rawEchoAt_ = now();
        ++rawEchoes_;
    }
    return true;
}

}  // namespace kvos::bench
