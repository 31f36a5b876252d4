#include "bridgeproc/window_courier.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "message/message_types.h"

namespace kvos::bridgeproc {

namespace {

using Clock = std::chrono::steady_clock;

// How soon a lane looks again for a title no window bears, or whose window
// went while the text was sent to it.
constexpr std::chrono::milliseconds lookAgain{50};
// How long a lane goes on sending to the window it found before it asks
// again whether that window still bears the title: finding a window by its
// title costs the window system a look at every window's text, which would
// cost more than the send itself, text after text.
constexpr std::chrono::milliseconds titleTrusted{10};
// While a lane has more to deliver, the bridge is told of what is done so
// many texts at a time (it also looks whenever the broker brings more): a
// message per text would cost its thread a wake per text.
constexpr std::size_t toldTogether = 32;

}  // namespace

struct WindowCourier::Shared {
    struct Item {
        Parcel parcel;
        // On the heap, where a send given up leaves it: a receiver may still
        // read it after the sender stopped waiting.
        std::unique_ptr<std::string> payload;
        std::size_t size = 0;
        Clock::time_point deadline;
    };

    struct Lane {
        // The bridge's thread adds at the back; the lane's thread takes the
        // front once it is done with it.
        std::deque<Item> queue;
        std::thread thread;
    };

    Shared(std::size_t lanes, HWND window, UINT message, std::chrono::milliseconds wait, std::size_t bound, Mark marker)
        : lanes(lanes), bridgeWindow(window), doneMessage(message), hold(wait), boundBytes(bound), mark(std::move(marker)) {}

    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> stopping{false};
    std::vector<Lane> lanes;
    std::size_t waitingBytes = 0;
    std::vector<Done> done;  // not yet told
    bool donePosted = false;
    std::vector<std::unique_ptr<std::string>> givenUp;
    const HWND bridgeWindow;
    const UINT doneMessage;
    const std::chrono::milliseconds hold;
    const std::size_t boundBytes;
    const Mark mark;
};

namespace {

struct Result {
    WindowCourier::Outcome outcome;
    std::intptr_t answer = 0;
};

// The window a lane sends to: the one found last, while it bears the title.
class FoundWindow {
public:
    HWND find(const std::string& ansiTitle) {
        const auto now = Clock::now();
        if (window_ && ansiTitle == title_ && (now - confirmed_ < titleTrusted || stillTitled())) {
            confirmed_ = now;
            return window_;
        }
        window_ = FindWindowA(nullptr, ansiTitle.c_str());
        title_ = ansiTitle;
        confirmed_ = now;
        return window_;
    }
    void forget() { window_ = nullptr; }

private:
    // As FindWindowA compares: the title in the page, ignoring case. The
    // text the window system keeps is read, with no message to the window.
    bool stillTitled() const {
        std::wstring wanted(title_.size() + 1, L'\0');
        wanted.resize(static_cast<std::size_t>(
            MultiByteToWideChar(CP_ACP, 0, title_.data(), static_cast<int>(title_.size()), wanted.data(),
                                static_cast<int>(wanted.size()))));
        std::wstring text(wanted.size() + 2, L'\0');
        const int length = InternalGetWindowText(window_, text.data(), static_cast<int>(text.size()));
        return length > 0 && CompareStringOrdinal(text.data(), length, wanted.data(), static_cast<int>(wanted.size()),
                                                  TRUE) == CSTR_EQUAL;
    }

    HWND window_ = nullptr;
    std::string title_;
    Clock::time_point confirmed_{};
};

void pause(const std::atomic<bool>& stopping, Clock::duration longest) {
    if (!stopping) std::this_thread::sleep_for(std::min<Clock::duration>(longest, lookAgain));
}

// Sent as a local sendUnitData sends it, from the bridge's window, but with
// no SMTO_ABORTIFHUNG: a program busy for a while is waited for.
template <typename Item>
Result deliverOne(const std::atomic<bool>& stopping, HWND bridgeWindow, FoundWindow& found, const Item& item) {
    const std::string& payload = *item.payload;
    COPYDATASTRUCT copyData{};
    copyData.dwData = static_cast<ULONG_PTR>(msgUnitData);
    copyData.cbData = static_cast<DWORD>(payload.size());
    copyData.lpData = const_cast<char*>(payload.data());
    while (!stopping) {
        const auto left = item.deadline - Clock::now();
        const HWND window = found.find(item.parcel.ansiTitle);
        if (!window) {
            if (left <= Clock::duration::zero()) return {WindowCourier::Outcome::noWindow};
            pause(stopping, left);
            continue;
        }
        if (left <= Clock::duration::zero()) return {WindowCourier::Outcome::notAnswered};
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
        DWORD_PTR answer = 0;
        if (SendMessageTimeoutA(window, WM_COPYDATA, reinterpret_cast<WPARAM>(bridgeWindow),
                                reinterpret_cast<LPARAM>(&copyData), SMTO_NORMAL, static_cast<UINT>(wait), &answer))
            return {WindowCourier::Outcome::delivered, static_cast<std::intptr_t>(answer)};
        // Before the hold is out, a send fails only for a window that went
        // without taking it.
        found.forget();
        if (Clock::now() >= item.deadline) return {WindowCourier::Outcome::notAnswered};
        pause(stopping, left);
    }
    return {WindowCourier::Outcome::notAnswered};
}

// The text is marked done with before the lane takes the next; the bridge
// is told once a lane has nothing left or toldTogether are done.
void runLane(const std::shared_ptr<WindowCourier::Shared>& shared, std::size_t index) {
    auto& lane = shared->lanes[index];
    FoundWindow found;
    std::unique_lock lock(shared->mutex);
    for (;;) {
        shared->changed.wait(lock, [&] { return shared->stopping || !lane.queue.empty(); });
        if (shared->stopping) return;
        auto& item = lane.queue.front();
        lock.unlock();
        const Result result = deliverOne(shared->stopping, shared->bridgeWindow, found, item);
        // Marked under the lock: once the courier is stopping no mark
        // starts, and its end waits for one under way, so no lane reaches
        // a journal that has gone.
        lock.lock();
        if (shared->stopping) return;
        shared->mark(item.parcel);
        if (result.outcome == WindowCourier::Outcome::notAnswered) shared->givenUp.push_back(std::move(item.payload));
        shared->waitingBytes -= item.size;
        shared->done.push_back({std::move(item.parcel), result.outcome, result.answer});
        lane.queue.pop_front();
        const bool due = lane.queue.empty() || shared->done.size() >= toldTogether;
        if (due && !std::exchange(shared->donePosted, true)) PostMessageW(shared->bridgeWindow, shared->doneMessage, 0, 0);
    }
}

}  // namespace

WindowCourier::WindowCourier(std::size_t lanes, HWND bridgeWindow, UINT doneMessage, std::chrono::milliseconds hold,
                             std::size_t boundBytes, Mark mark)
    : shared_(std::make_shared<Shared>(lanes, bridgeWindow, doneMessage, hold, boundBytes, std::move(mark))) {}

WindowCourier::~WindowCourier() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
    }
    shared_->changed.notify_all();
    for (auto& lane : shared_->lanes)
        if (lane.thread.joinable()) lane.thread.detach();
}

bool WindowCourier::take(std::size_t index, Parcel parcel) {
    {
        std::lock_guard lock(shared_->mutex);
        const std::size_t size = parcel.payload.size();
        if (shared_->waitingBytes > 0 && shared_->waitingBytes + size > shared_->boundBytes) return false;
        auto& lane = shared_->lanes.at(index);
        auto payload = std::make_unique<std::string>(std::move(parcel.payload));
        lane.queue.push_back({std::move(parcel), std::move(payload), size, Clock::now() + shared_->hold});
        shared_->waitingBytes += size;
        if (!lane.thread.joinable()) lane.thread = std::thread(runLane, shared_, index);
    }
    shared_->changed.notify_all();
    return true;
}

void WindowCourier::finishDone(const std::function<void(const Done&)>& record) {
    std::vector<Done> done;
    {
        std::lock_guard lock(shared_->mutex);
        done.swap(shared_->done);
        shared_->donePosted = false;
    }
    for (const Done& each : done) record(each);
}

}  // namespace kvos::bridgeproc
