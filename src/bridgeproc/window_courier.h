// Unit data from far desks, taken to the windows here that bear its title.
//
// The far program was told 0 when its bridge journalled the text, so a
// window that is gone for a moment (its program restarting) or slow (busy
// for a while) must still get it, and get it once. Each exported title has
// a lane: a thread of its own that delivers that title's texts one by one,
// in the order taken, so only that title's texts wait. A lane finds the
// window by its title, as a local send does, waiting for one to bear it,
// and sends without giving up on a window that is slow to answer, since a
// send given up may still be handled later and a second one would then
// deliver twice. A send fails only when the window went before taking it
// (it was not delivered to: the lane looks for the title again). All this
// within the hold: a text no window took by then is dropped, and the one in
// the send is given up then, never sent again.
//
// A lane marks each text done with in the journal itself (the `mark` it is
// given, called on its thread) before the next to that title goes, so that
// a bridge killed meanwhile gives at most the one text in delivery again;
// the bridge hears of what is done afterwards, many texts at a time
// (finishDone), with no hand-over between the texts of a lane.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "winutil/windows_headers.h"

namespace kvos::bridgeproc {

class WindowCourier {
public:
    struct Parcel {
        std::string fromDesk;
        std::uint64_t epoch = 0;
        std::uint64_t sequence = 0;
        std::u16string title;    // as the far desk named it, for what is said
        std::string ansiTitle;   // what the window is found by
        std::string payload;     // the text in this desk's ANSI page, and its zero byte
    };

    enum class Outcome {
        delivered,    // the window answered `answer`
        noWindow,     // no window bore the title within the hold
        notAnswered,  // the window did not take it within the hold
    };

    struct Done {
        Parcel parcel;
        Outcome outcome;
        std::intptr_t answer;
    };

    // Called on a lane's thread with each text done with, before the next.
    using Mark = std::function<void(const Parcel&)>;

    // `doneMessage` is posted to `bridgeWindow` when texts done with wait to
    // be told (finishDone): once a lane has delivered all it was given, or
    // many are done. A parcel is refused while what waits passes
    // `boundBytes` (unless nothing waits), so a far desk cannot fill this
    // one's memory.
    WindowCourier(std::size_t lanes, HWND bridgeWindow, UINT doneMessage, std::chrono::milliseconds hold,
                  std::size_t boundBytes, Mark mark);
    // Lanes still in a send are left to end on their own.
    ~WindowCourier();
    WindowCourier(const WindowCourier&) = delete;
    WindowCourier& operator=(const WindowCourier&) = delete;

    // False, taking nothing, while too much waits: the caller tries later.
    bool take(std::size_t lane, Parcel parcel);
    // Tells `record` of every text done with since the last call, in the
    // order each lane did them.
    void finishDone(const std::function<void(const Done&)>& record);

    // What the lanes share; a lane's thread holds it as long as it runs.
    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace kvos::bridgeproc
