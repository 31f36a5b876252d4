// The peer's message loop: input lines that wait are taken before any wait.
#include "cli/peer.h"

namespace kvos::cli {

void Peer::pump(std::optional<Clock::time_point> deadline) {
    if (lines_.empty())
        loop_.pump(deadline);
    else
        loop_.dispatchPending();
}

void Peer::pumpUntil(Clock::time_point deadline) { loop_.pumpUntil(deadline); }

}  // namespace kvos::cli
