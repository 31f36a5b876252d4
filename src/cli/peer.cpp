// The peer's life: its control host started, and the end.
#include "cli/peer.h"

#include <utility>

namespace kvos::cli {

Peer::~Peer() { shutDown(); }

std::optional<Peer::StartFailure> Peer::start(const std::wstring& title, EventSink::Handler onEvent,
                                              EventSink::ErrorHandler onEventError) {
    return host_.start(title, std::move(onEvent), std::move(onEventError),
                       [this](UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
                           // The handler holds a raw `this`, which stays good because a Peer can
                           // be neither copied nor moved.
                           return onWindowMessage(message, wParam, lParam, result);
                       });
}

// releaseInterrupts() recognises its registration by comparing hwnd(), so it comes before the host
// is stopped.
void Peer::shutDown() {
    releaseInterrupts();
    host_.stop();
}

}  // namespace kvos::cli
