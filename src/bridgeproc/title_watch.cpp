/*
 * A thread looks up the titles each period and keeps the latest result under a mutex. A change
 * posts a message without data, and the receiver reads the result through borne().
 */
#include "bridgeproc/title_watch.h"

#include <utility>

#include "winutil/window_search.h"

namespace kvos::bridgeproc {

// All titles start as not borne, so the first look posts only if it finds one. The thread is the
// last member, started once the others are ready.
TitleWatch::TitleWatch(std::vector<std::string> ansiTitles, std::chrono::milliseconds period, HWND bridgeWindow,
                       UINT changedMessage)
    : titles_(std::move(ansiTitles)), period_(period), bridgeWindow_(bridgeWindow), changedMessage_(changedMessage),
      borne_(titles_.size(), false), thread_([this] { run(); }) {}

TitleWatch::~TitleWatch() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopped_.notify_all();
    thread_.join();
}

TitleWatch::Borne TitleWatch::borne() const {
    std::lock_guard lock(mutex_);
    return borne_;
}

TitleWatch::Borne TitleWatch::lookNow() const {
    Borne borne;
    for (const auto& title : titles_) borne.push_back(winutil::findTopLevelWindow(title) != nullptr);
    return borne;
}

void TitleWatch::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // Searched without the lock, so borne() never waits for a search.
        lock.unlock();
        Borne now = lookNow();
        lock.lock();
        if (now != borne_) {
            borne_ = std::move(now);
            PostMessageW(bridgeWindow_, changedMessage_, 0, 0);
        }
        // The destructor's notice cuts this wait short.
        stopped_.wait_for(lock, period_, [this] { return stopping_; });
    }
}

}  // namespace kvos::bridgeproc
