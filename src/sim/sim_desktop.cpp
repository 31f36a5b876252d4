#include "sim/sim_desktop.h"

#include <iconv.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace kvos::sim {

namespace detail {

struct Window {
    struct Hook {
        WindowHook* hook;
        std::uint64_t id;  // unique per installation, so a reinstalled hook is a new entry
    };

    Hwnd handle = 0;
    SimThread* owner = nullptr;
    std::u16string title;
    std::shared_ptr<const HostProc> proc;
    std::vector<Hook> hooks;  // bottom first
    bool hung = false;
    bool live = true;
    bool destroying = false;

    bool holds(std::uint64_t hookId) const {
        return std::any_of(hooks.begin(), hooks.end(), [&](const Hook& h) { return h.id == hookId; });
    }
    std::vector<Hook>::iterator find(const WindowHook& hook) {
        return std::find_if(hooks.begin(), hooks.end(), [&](const Hook& h) { return h.hook == &hook; });
    }
};

struct TimerSlot {
    bool enabled = false;
    bool live = true;
    std::function<void()> onTick;
};

struct TimerList {
    std::vector<std::shared_ptr<TimerSlot>> slots;  // creation order
};

namespace {

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The five bytes of 1252 that name no character; Windows maps them to the
// code points of the same value, glibc leaves them undefined.
bool isUnassigned1252(char32_t value) {
    return value == 0x81 || value == 0x8D || value == 0x8F || value == 0x90 || value == 0x9D;
}

bool isLeadByte932(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
bool isTrailByte932(unsigned char b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }

const char* iconvName(int codePage) {
    switch (codePage) {
    case 1252: return "CP1252";
    case 932: return "CP932";
    default: throw std::invalid_argument("unsupported ANSI code page " + std::to_string(codePage));
    }
}

class IconvHandle {
public:
    IconvHandle(const char* to, const char* from) : cd_(iconv_open(to, from)) {
        if (cd_ == reinterpret_cast<iconv_t>(-1))
            throw std::system_error(errno, std::generic_category(),
                                    std::string("iconv_open ") + from + " -> " + to);
    }
    ~IconvHandle() { iconv_close(cd_); }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;

    void reset() { iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

    // Converts as far as it can; false when it stopped at a sequence it
    // cannot convert (or one cut off at the end), with `in` pointing at it.
    bool convert(char*& in, std::size_t& inLeft, char*& out, std::size_t& outLeft) {
        if (iconv(cd_, &in, &inLeft, &out, &outLeft) != static_cast<std::size_t>(-1)) return true;
        if (errno == EILSEQ || errno == EINVAL) return false;
        throw std::system_error(errno, std::generic_category(), "iconv");
    }

private:
    iconv_t cd_;
};

}  // namespace

class TextCodec {
public:
    explicit TextCodec(int codePage)
        : codePage_(codePage), toAnsi_(iconvName(codePage), "UTF-16LE"),
          fromAnsi_("UTF-16LE", iconvName(codePage)) {}

    std::string toAnsi(std::u16string_view text) {
        // No page here takes more than two bytes for one UTF-16 unit.
        std::string out(text.size() * 2, '\0');
        char* in = reinterpret_cast<char*>(const_cast<char16_t*>(text.data()));
        std::size_t inLeft = text.size() * sizeof(char16_t);
        char* outPos = out.data();
        std::size_t outLeft = out.size();
        toAnsi_.reset();
        while (!toAnsi_.convert(in, inLeft, outPos, outLeft)) {
            std::size_t at = text.size() - inLeft / sizeof(char16_t);
            *outPos++ = substituteUnit(text[at]);
            --outLeft;
            in += sizeof(char16_t);
            inLeft -= sizeof(char16_t);
            toAnsi_.reset();
        }
        out.resize(static_cast<std::size_t>(outPos - out.data()));
        return out;
    }

    std::u16string fromAnsi(std::string_view bytes) {
        // Both pages give at most one UTF-16 unit per byte.
        std::u16string out(bytes.size(), u'\0');
        char* in = const_cast<char*>(bytes.data());
        std::size_t inLeft = bytes.size();
        char* outStart = reinterpret_cast<char*>(out.data());
        char* outPos = outStart;
        std::size_t outLeft = out.size() * sizeof(char16_t);
        fromAnsi_.reset();
        while (!fromAnsi_.convert(in, inLeft, outPos, outLeft)) {
            std::size_t at = bytes.size() - inLeft;
            char16_t unit = 0;
            std::size_t taken = substituteBytes(bytes, at, unit);
            std::copy_n(reinterpret_cast<const char*>(&unit), sizeof unit, outPos);
            outPos += sizeof unit;
            outLeft -= sizeof unit;
            in += taken;
            inLeft -= taken;
            fromAnsi_.reset();
        }
        out.resize(static_cast<std::size_t>(outPos - outStart) / sizeof(char16_t));
        return out;
    }

private:
    // What stands for a unit the page lacks. Neither page has anything
    // beyond the BMP, so each half of a surrogate pair fails on its own and
    // becomes its own "?".
    char substituteUnit(char16_t unit) const {
        return codePage_ == 1252 && isUnassigned1252(unit) ? static_cast<char>(unit) : '?';
    }

    // Sets `unit` to what stands for the byte sequence at `at` that the page
    // does not define; returns how many bytes that covered.
    std::size_t substituteBytes(std::string_view bytes, std::size_t at, char16_t& unit) const {
        auto b = static_cast<unsigned char>(bytes[at]);
        if (codePage_ == 1252 && isUnassigned1252(b)) {
            unit = b;
            return 1;
        }
        unit = u'?';
        bool pair = codePage_ == 932 && isLeadByte932(b) && at + 1 < bytes.size() &&
                    isTrailByte932(static_cast<unsigned char>(bytes[at + 1]));
        return pair ? 2 : 1;
    }

    int codePage_;
    IconvHandle toAnsi_;
    IconvHandle fromAnsi_;
};

class CaseFolder {
public:
    CaseFolder() : locale_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {
        if (locale_ == static_cast<locale_t>(nullptr))
            throw std::system_error(errno, std::generic_category(), "newlocale C.UTF-8");
    }
    ~CaseFolder() { freelocale(locale_); }
    CaseFolder(const CaseFolder&) = delete;
    CaseFolder& operator=(const CaseFolder&) = delete;

    bool equal(std::u16string_view a, std::u16string_view b) const {
        std::size_t i = 0, j = 0;
        while (i < a.size() && j < b.size()) {
            if (fold(nextCodePoint(a, i)) != fold(nextCodePoint(b, j))) return false;
        }
        return i == a.size() && j == b.size();
    }

private:
    // An unpaired surrogate stands for itself.
    static char32_t nextCodePoint(std::u16string_view s, std::size_t& i) {
        char16_t unit = s[i++];
        if (isHighSurrogate(unit) && i < s.size() && isLowSurrogate(s[i])) {
            char16_t low = s[i++];
            return 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (low - 0xDC00);
        }
        return unit;
    }

    char32_t fold(char32_t c) const { return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale_)); }

    locale_t locale_;
};

}  // namespace detail

namespace {

// One delivery through a window's chain, over the hooks as they stood when
// it began. A hook removed meanwhile is skipped; one added meanwhile sees
// only later messages.
class ChainCall {
public:
    ChainCall(std::shared_ptr<detail::Window> window, const WindowMessage& message)
        : window_(std::move(window)), hooks_(window_->hooks), proc_(window_->proc), message_(message) {}

    LResult run() const { return callBelow(hooks_.size()); }

private:
    LResult callBelow(std::size_t level) const {
        for (std::size_t i = level; i-- > 0;) {
            const auto& entry = hooks_[i];
            if (!window_->holds(entry.id)) continue;
            PassOn passOn = [this, i] { return callBelow(i); };
            return entry.hook->windowProc(message_, passOn);
        }
        return callHostProc();
    }

    LResult callHostProc() const {
        if (!window_->live || !proc_ || !*proc_) return 0;
        return (*proc_)(message_);
    }

    std::shared_ptr<detail::Window> window_;  // keeps the window while it is being destroyed
    std::vector<detail::Window::Hook> hooks_;
    std::shared_ptr<const HostProc> proc_;  // keeps a procedure replaced during its own call
    const WindowMessage& message_;
};

std::u16string widenAscii(const char* text, int length) {
    return std::u16string(text, text + std::max(length, 0));
}

}  // namespace

// ---- SimDesktop ------------------------------------------------------------

SimDesktop::SimDesktop(int codePage)
    : codePage_(codePage), codec_(std::make_unique<detail::TextCodec>(codePage)),
      caseFolder_(std::make_unique<detail::CaseFolder>()) {}

SimDesktop::~SimDesktop() { releaseThreadStates(); }

// The core's per-thread state may still unhook windows and destroy timers
// as it goes, so it is released while every window and thread is there.
void SimDesktop::releaseThreadStates() {
    for (auto& thread : threads_) {
        auto state = std::move(thread->state_);
        state.reset();
    }
}

SimThread& SimDesktop::createThread(std::string name) {
    threads_.push_back(std::unique_ptr<SimThread>(new SimThread(*this, std::move(name))));
    return *threads_.back();
}

int SimDesktop::codePage() const { return codePage_; }

void SimDesktop::setClock(const LocalTime& time) { clock_ = time; }
LocalTime SimDesktop::clock() const { return clock_; }
void SimDesktop::setTimeFormat(TimeFormat format) { timeFormat_ = format; }

std::u16string SimDesktop::formatTime(const LocalTime& t) const {
    char text[32];
    int length = 0;
    if (timeFormat_ == TimeFormat::h24) {
        length = std::snprintf(text, sizeof text, "%02d:%02d:%02d", t.hour, t.minute, t.second);
    } else {
        int hour = t.hour % 12 == 0 ? 12 : t.hour % 12;
        length = std::snprintf(text, sizeof text, "%d:%02d:%02d %s", hour, t.minute, t.second,
                               t.hour < 12 ? "AM" : "PM");
    }
    return widenAscii(text, length);
}

const std::map<std::u16string, std::string>& SimDesktop::files() const { return files_; }
void SimDesktop::setFilesWritable(bool writable) { filesWritable_ = writable; }

bool SimDesktop::appendToFile(std::u16string_view fileName, std::string_view bytes) {
    if (!filesWritable_) return false;
    auto existing = std::find_if(files_.begin(), files_.end(),
                                 [&](const auto& file) { return caseFolder_->equal(file.first, fileName); });
    if (existing == files_.end()) existing = files_.emplace(std::u16string(fileName), std::string()).first;
    existing->second.append(bytes);
    return true;
}

std::shared_ptr<detail::Window> SimDesktop::liveWindow(Hwnd window) const {
    auto found = std::find_if(windows_.begin(), windows_.end(), [&](const auto& w) { return w->handle == window; });
    return found == windows_.end() ? nullptr : *found;
}

std::shared_ptr<detail::Window> SimDesktop::requireLiveWindow(Hwnd window) const {
    auto found = liveWindow(window);
    if (!found) throw std::invalid_argument("no live window " + std::to_string(window));
    return found;
}

Hwnd SimDesktop::findWindow(std::u16string_view title) const {
    for (const auto& window : windows_)
        if (caseFolder_->equal(window->title, title)) return window->handle;
    return 0;
}

bool SimDesktop::isWindow(Hwnd window) const { return liveWindow(window) != nullptr; }

void SimDesktop::destroyWindow(Hwnd handle) {
    auto window = liveWindow(handle);
    if (!window || window->destroying) return;
    window->destroying = true;
    passThroughChain(window, WindowMessage{handle, WM_DESTROY_MESSAGE, 0, 0, nullptr});
    passThroughChain(window, WindowMessage{handle, WM_NCDESTROY_MESSAGE, 0, 0, nullptr});
    window->live = false;
    window->hooks.clear();
    std::erase(windows_, window);
}

void SimDesktop::setHung(Hwnd window, bool hung) { requireLiveWindow(window)->hung = hung; }
void SimDesktop::setTitle(Hwnd window, std::u16string title) { requireLiveWindow(window)->title = std::move(title); }

void SimDesktop::setNextHandle(Hwnd next) { nextHandle_ = next; }

Hwnd SimDesktop::issueHandle() {
    // Counting in unsigned arithmetic wraps past the top bit without overflow.
    auto next = static_cast<std::uint32_t>(nextHandle_);
    while (next == 0 || issuedHandles_.count(static_cast<Hwnd>(next))) ++next;
    auto handle = static_cast<Hwnd>(next);
    issuedHandles_.insert(handle);
    nextHandle_ = static_cast<Hwnd>(next + 1);
    return handle;
}

Hwnd SimDesktop::createWindow(SimThread& owner, std::u16string title, HostProc proc) {
    auto window = std::make_shared<detail::Window>();
    window->handle = issueHandle();
    window->owner = &owner;
    window->title = std::move(title);
    window->proc = std::make_shared<const HostProc>(std::move(proc));
    windows_.push_back(window);
    return window->handle;
}

const std::vector<SimDesktop::Envelope>& SimDesktop::deliveredCopyData() const { return deliveredCopyData_; }
void SimDesktop::clearDeliveredCopyData() { deliveredCopyData_.clear(); }

void SimDesktop::recordCopyData(Hwnd destination, std::uintptr_t wParam, const CopyDataView* copyData) {
    Envelope envelope{destination, static_cast<Hwnd>(static_cast<std::uint32_t>(wParam)), 0, {}};
    if (copyData) {
        envelope.dwData = copyData->dwData;
        if (copyData->lpData)
            envelope.bytes.assign(static_cast<const char*>(copyData->lpData), copyData->cbData);
    }
    deliveredCopyData_.push_back(std::move(envelope));
}

LResult SimDesktop::passThroughChain(const std::shared_ptr<detail::Window>& window, const WindowMessage& message) {
    return ChainCall(window, message).run();
}

Delivery SimDesktop::deliver(Hwnd destination, std::uint32_t message, std::uintptr_t wParam,
                             const CopyDataView* copyData) {
    auto window = liveWindow(destination);
    if (!window) return {DeliveryOutcome::noSuchWindow, 0};
    if (window->hung) return {DeliveryOutcome::timedOut, 0};
    bool isCopyData = message == WM_COPYDATA_MESSAGE;
    if (isCopyData) recordCopyData(destination, wParam, copyData);
    WindowMessage windowMessage{destination, message, wParam, reinterpret_cast<std::intptr_t>(copyData),
                                isCopyData ? copyData : nullptr};
    return {DeliveryOutcome::answered, passThroughChain(window, windowMessage)};
}

// ---- SimTimer --------------------------------------------------------------

SimTimer::SimTimer(std::chrono::milliseconds interval, std::shared_ptr<detail::TimerSlot> slot,
                   std::weak_ptr<detail::TimerList> list)
    : interval_(interval), slot_(std::move(slot)), list_(std::move(list)) {}

SimTimer::~SimTimer() {
    slot_->live = false;
    if (auto list = list_.lock()) std::erase(list->slots, slot_);
}

void SimTimer::setEnabled(bool enabled) { slot_->enabled = enabled; }
bool SimTimer::enabled() const { return slot_->enabled; }
std::chrono::milliseconds SimTimer::interval() const { return interval_; }

// ---- SimThread -------------------------------------------------------------

SimThread::SimThread(SimDesktop& desktop, std::string name)
    : desktop_(desktop), name_(std::move(name)), timers_(std::make_shared<detail::TimerList>()) {}

SimThread::~SimThread() = default;

const std::string& SimThread::name() const { return name_; }
SimDesktop& SimThread::desktop() const { return desktop_; }

Hwnd SimThread::createWindow(std::u16string title, HostProc proc) {
    return desktop_.createWindow(*this, std::move(title), std::move(proc));
}

void SimThread::setWindowProc(Hwnd window, HostProc proc) {
    auto target = desktop_.requireLiveWindow(window);
    if (target->owner != this) throw std::invalid_argument("window belongs to another thread");
    target->proc = std::make_shared<const HostProc>(std::move(proc));
}

bool SimThread::isHooked(Hwnd window) const {
    auto target = desktop_.liveWindow(window);
    return target && !target->hooks.empty();
}

void SimThread::fireTimers(int ticks) {
    for (int tick = 0; tick < ticks; ++tick) fireRound();
}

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

void SimThread::advanceClock(std::chrono::milliseconds elapsed) { steadyClock_ += elapsed; }

bool SimThread::postToThread(std::function<void()> callback) {
    if (!acceptPosts_) return false;
    posted_.push_back(std::move(callback));
    return true;
}

std::chrono::milliseconds SimThread::steadyClock() { return steadyClock_; }

void SimThread::fireRound() {
    // A round is one look of the thread's loop, 10 ms after the last:
    // posted messages first, then the timers.
    advanceClock(roundLength);
    pumpMessages();
    // The copy keeps each slot, and so its callback, alive through the
    // round even if the callback destroys its own timer.
    auto round = timers_->slots;
    for (const auto& slot : round) {
        if (slot->live && slot->enabled && slot->onTick) slot->onTick();
    }
}

std::size_t SimThread::timerCount() const { return timers_->slots.size(); }

const std::vector<SimThread::MessageBoxRecord>& SimThread::messageBoxes() const { return messageBoxes_; }

void SimThread::onMessageBox(std::function<void(const MessageBoxRecord&)> whileOpen) {
    whileBoxOpen_ = std::move(whileOpen);
}

std::shared_ptr<ModWM>& SimThread::threadStateSlot() { return state_; }

Hwnd SimThread::findWindow(std::u16string_view title) { return desktop_.findWindow(title); }

Delivery SimThread::sendCopyData(const CopyDataSend& send, std::chrono::milliseconds /*boundedWait*/) {
    CopyDataView view{send.dwData, static_cast<std::uint32_t>(send.payload.size()), send.payload.data()};
    auto wParam = static_cast<std::uintptr_t>(static_cast<std::uint32_t>(send.wParam));
    return desktop_.deliver(send.destination, WM_COPYDATA_MESSAGE, wParam, &view);
}

bool SimThread::hookWindow(Hwnd window, WindowHook& hook) {
    auto target = desktop_.liveWindow(window);
    if (!target || target->owner != this || target->find(hook) != target->hooks.end()) return false;
    target->hooks.push_back({&hook, desktop_.nextHookId_++});
    return true;
}

void SimThread::unhookWindow(Hwnd window, WindowHook& hook) {
    auto target = desktop_.liveWindow(window);
    if (!target) return;
    auto found = target->find(hook);
    if (found != target->hooks.end()) target->hooks.erase(found);
}

void SimThread::appendToAnsi(std::string& bytes, std::u16string_view text) { bytes += desktop_.codec_->toAnsi(text); }
void SimThread::appendFromAnsi(std::u16string& text, std::string_view bytes) {
    text += desktop_.codec_->fromAnsi(bytes);
}

std::unique_ptr<Timer> SimThread::createTimer(std::chrono::milliseconds interval, bool enabled,
                                              std::function<void()> onTick) {
    auto slot = std::make_shared<detail::TimerSlot>();
    slot->enabled = enabled;
    slot->onTick = std::move(onTick);
    timers_->slots.push_back(slot);
    return std::unique_ptr<Timer>(new SimTimer(interval, std::move(slot), timers_));
}

void SimThread::messageBox(std::u16string_view text, std::u16string_view caption) {
    MessageBoxRecord record{std::u16string(text), std::u16string(caption)};
    messageBoxes_.push_back(record);
    auto whileOpen = whileBoxOpen_;  // the handler may replace itself while the box is open
    if (whileOpen) whileOpen(record);
}

LocalTime SimThread::localTime() { return desktop_.clock(); }
std::u16string SimThread::formatTime(const LocalTime& time) { return desktop_.formatTime(time); }

bool SimThread::appendToFile(std::u16string_view fileName, std::string_view bytes) {
    return desktop_.appendToFile(fileName, bytes);
}

}  // namespace kvos::sim
