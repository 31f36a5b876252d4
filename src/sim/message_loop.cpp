// What a thread's message loop takes besides timer messages: posted
// callbacks; and the thread's steady clock, which the loop's rounds advance.
#include "sim/sim_desktop.h"

namespace kvos::sim {

std::size_t SimThread::pumpMessages() {
    std::size_t ran = 0;
    while (!posted_.empty()) {
        const auto callback = std::move(posted_.front());
        posted_.pop_front();
        callback();
        ++ran;
    }
    return ran;
}

bool SimThread::postToThread(std::function<void()> callback) {
    if (!acceptPosts_) return false;
    posted_.push_back(std::move(callback));
    return true;
}

void SimThread::advanceClock(std::chrono::milliseconds elapsed) { steadyClock_ += elapsed; }

std::chrono::milliseconds SimThread::steadyClock() { return steadyClock_; }

}  // namespace kvos::sim
