// Which of the titles this desk exports a window here bears, looked up on a
// thread of its own.
//
// Wine tells no other process of a window renamed or destroyed, so the
// bridge asks, again and again. Finding a window by its title costs the
// window system a look at every window's text: on a desk of many windows,
// titles that no window bears held the bridge's thread for milliseconds at
// each look, and the texts it carried waited that long. Here the bridge's
// thread only hears of a change.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "winutil/windows_headers.h"

namespace kvos::bridgeproc {

class TitleWatch {
public:
    // Whether a window bears each title, in the order given.
    using Borne = std::vector<bool>;

    // Looks every `period`, first at once; posts `changedMessage` to
    // `bridgeWindow` whenever what is borne is not what it was.
    TitleWatch(std::vector<std::string> ansiTitles, std::chrono::milliseconds period, HWND bridgeWindow,
               UINT changedMessage);
    // The thread ends at its next wait.
    ~TitleWatch();
    TitleWatch(const TitleWatch&) = delete;
    TitleWatch& operator=(const TitleWatch&) = delete;

    // At the last look.
    Borne borne() const;
    // Looks now, on the calling thread, as the watch does.
    Borne lookNow() const;

private:
    void run();

    const std::vector<std::string> titles_;
    const std::chrono::milliseconds period_;
    const HWND bridgeWindow_;
    const UINT changedMessage_;
    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    Borne borne_;
    std::thread thread_;
};

}  // namespace kvos::bridgeproc
