// kvos-stress-peer: a host of the control for the stress tests, driven line
// by line on standard input, that sends in bulk and keeps tallies instead of
// printing a line per message.
//
//   kvos-stress-peer.exe TITLE [--accept-all]
//
// Prints "ready HWND" once the control is up, then follows these commands:
//
//   send TITLE COUNT TAG [PACE_MS]  sendUnitData "TAG 1" .. "TAG COUNT", PACE_MS
//                                   apart (messages keep flowing meanwhile)
//   data ID COUNT TAG               sendData likewise on connection ID; stops
//                                   100 sends after the connection has closed
//   open FIRST COUNT TITLE          openConnection FIRST .. FIRST+COUNT-1
//   await COUNTER N                 "reached COUNTER N" once COUNTER >= N
//   count COUNTER                   "count COUNTER VALUE"
//   tally TAG                       what arrived under TAG (unit or connection data)
//   stall AFTER ANSWER_MS SILENT_MS inside the event of unit number AFTER: answer
//                                   sent messages only for ANSWER_MS (they queue
//                                   up in the control), then sleep for SILENT_MS
//   memory                          this process's working set, now and at its peak
//   busy SECONDS                    work for SECONDS, looking at the message loop
//                                   ten times a second and taking one message
//                                   each time; then "idle after N looks"
//   exit
//
// A flood ends with one line: "sent TAG TRIED results CODE:COUNT...
// refused N... longest MS slow N:CODE:MS@TICK...", the refused numbers and
// the sends over a second listed up to a limit ("+N" more).
//
// Counters: unit, data, request, accepted, connected, closed1, closed2,
// closed3, closedIds (the connections closed, each counted once), and each
// tag's arrivals under the tag. --accept-all accepts every connection
// request inside its event.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control_calls.h"
#include "hosting/control_host.h"
#include "hosting/message_loop.h"

#include <psapi.h>

namespace kvos::stress {

namespace {

using Clock = hosting::Clock;

constexpr wchar_t windowClassName[] = L"kvos.StressPeer";

// Posted to the window by the input reader: lParam owns a std::string.
constexpr UINT WM_INPUT_LINE = WM_APP + 1;
constexpr UINT WM_INPUT_END = WM_APP + 2;

// A connection flood goes on for this many sends after its connection closed.
constexpr long sendsAfterClose = 100;
// Numbers listed in a report before the rest are only counted.
constexpr std::size_t listedAtMost = 200;

void writeLine(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string narrow(const std::wstring& text) {
    if (text.empty()) return {};
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string result(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), length, nullptr,
                        nullptr);
    return result;
}

std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), length);
    return result;
}

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> result;
    for (std::string word; in >> word;) result.push_back(word);
    return result;
}

bool number(const std::string& word, long& out) {
    char* end = nullptr;
    out = std::strtol(word.c_str(), &end, 10);
    return !word.empty() && *end == '\0';
}

std::string listed(const std::vector<long>& numbers) {
    std::string text;
    for (std::size_t i = 0; i < numbers.size() && i < listedAtMost; ++i) text += " " + std::to_string(numbers[i]);
    if (numbers.size() > listedAtMost) text += " +" + std::to_string(numbers.size() - listedAtMost);
    return text;
}

// What arrived under one tag: texts "TAG n", expected as n = 1, 2, 3, ...
struct Tally {
    long count = 0;
    long last = 0;
    long faults = 0;  // arrivals out of order or twice
    std::vector<long> missing;

    void arrived(long n) {
        ++count;
        if (n <= last) {
            ++faults;
            return;
        }
        for (long skipped = last + 1; skipped < n; ++skipped) missing.push_back(skipped);
        last = n;
    }
};

// What the calls of one flood answered.
struct Results {
    std::map<LONG, long> byCode;
    std::vector<long> refused;  // the numbers that were not answered 0
    Clock::duration longest{};
    // Sends that took over a second: number, result, milliseconds taken and
    // the system tick count at their start, which other processes share.
    std::vector<std::string> slow;

    void record(long n, LONG result, Clock::duration took) {
        ++byCode[result];
        if (result != 0) refused.push_back(n);
        longest = std::max(longest, took);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
        if (ms > 1000 && slow.size() < listedAtMost)
            slow.push_back(std::to_string(n) + ":" + std::to_string(result) + ":" + std::to_string(ms) + "@" +
                           std::to_string(GetTickCount64() - static_cast<ULONGLONG>(ms)));
    }
    std::string text() const {
        long tried = 0;
        std::string codes;
        for (const auto& [code, count] : byCode) {
            tried += count;
            codes += " " + std::to_string(code) + ":" + std::to_string(count);
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(longest).count();
        std::string slowSends;
        for (const auto& send : slow) slowSends += " " + send;
        return std::to_string(tried) + " results" + codes + " refused" + listed(refused) + " longest " +
               std::to_string(ms) + " slow" + slowSends;
    }
};

struct Stall {
    long after = 0;
    DWORD answerMs = 0;
    DWORD silentMs = 0;
};

class StressPeer {
public:
    StressPeer(std::wstring title, bool acceptAll)
        : title_(std::move(title)), acceptAll_(acceptAll), host_(windowClassName) {}

    int run() {
        if (const auto failure = start()) {
            writeLine("error: " + *failure);
            return 1;
        }
        writeLine("ready " + std::to_string(host_.windowNumber()));
        startInput();
        loop();
        return 0;
    }

private:
    // ---- the control --------------------------------------------------

    // The failing step's description when one fails.
    std::optional<std::string> start() {
        static constexpr struct {
            hosting::ControlHost::Step step;
            const char* what;
        } stepTexts[] = {
            {hosting::ControlHost::Step::window, "cannot create the window"},
            {hosting::ControlHost::Step::com, "cannot start COM"},
            {hosting::ControlHost::Step::control, "cannot create the control"},
            {hosting::ControlHost::Step::sink, "cannot advise the event sink"},
            {hosting::ControlHost::Step::init, "init failed"},
        };
        // An event the sink cannot decode is a fault of the control's.
        const auto failure = host_.start(
            title_, [this](const Event& event) { onEvent(event); },
            [](const std::string& why) { std::fprintf(stderr, "kvos-stress-peer: %s\n", why.c_str()); },
            [this](UINT message, WPARAM, LPARAM lParam, LRESULT& result) {
                result = 0;
                return onWindowMessage(message, lParam);
            });
        if (!failure) return std::nullopt;
        for (const auto& entry : stepTexts)
            if (entry.step == failure->step) return entry.what;
        return "cannot start";
    }

    _uctrlKVOS& control() const { return *host_.control(); }
    bool finished() const { return finished_ || loop_.stopped(); }

    // ---- messages and input -------------------------------------------

    void startInput() {
        const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
        const HWND window = host_.window().hwnd();
        // A pipe cannot be waited on with the window's messages.
        std::thread([input, window] {
            std::string partial;
            char buffer[4096];
            DWORD got = 0;
            const auto post = [window](std::string line) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                auto* owned = new std::string(std::move(line));
                if (!PostMessageW(window, WM_INPUT_LINE, 0, reinterpret_cast<LPARAM>(owned))) delete owned;
            };
            while (ReadFile(input, buffer, sizeof buffer, &got, nullptr) && got > 0) {
                for (DWORD i = 0; i < got; ++i) {
                    if (buffer[i] != '\n') {
                        partial += buffer[i];
                        continue;
                    }
                    post(std::move(partial));
                    partial.clear();
                }
            }
            if (!partial.empty()) post(std::move(partial));
            PostMessageW(window, WM_INPUT_END, 0, 0);
        }).detach();
    }

    void loop() {
        while (!finished()) {
            loop_.dispatchPending();
            if (!lines_.empty()) {
                const std::string line = std::move(lines_.front());
                lines_.pop_front();
                execute(line);
                continue;
            }
            if (inputEnded_ || finished()) break;
            reportDrain();
            loop_.pump();
        }
    }

    bool onWindowMessage(UINT message, LPARAM lParam) {
        if (message == WM_INPUT_LINE) {
            std::unique_ptr<std::string> line(reinterpret_cast<std::string*>(lParam));
            lines_.push_back(std::move(*line));
            return true;
        }
        if (message == WM_INPUT_END) {
            inputEnded_ = true;
            return true;
        }
        return false;
    }

    // A host busy with work of its own that looks at its message loop ten
    // times a second and takes one message each time (answering what is sent
    // to it meanwhile).
    void busy(long seconds) {
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        long looks = 0;
        for (; Clock::now() < end && !finished(); ++looks) {
            Sleep(90);
            loop_.dispatchOne();
        }
        writeLine("idle after " + std::to_string(looks) + " looks");
    }

    // ---- commands -----------------------------------------------------

    void execute(const std::string& line) {
        const auto w = words(line);
        if (w.empty()) return;
        long a = 0, b = 0, c = 0;
        const std::string& verb = w[0];
        if (verb == "send" && (w.size() == 4 || w.size() == 5) && number(w[2], a) && (w.size() == 4 || number(w[4], b)))
            return sendUnits(widen(w[1]), a, w[3], static_cast<DWORD>(b));
        if (verb == "data" && w.size() == 4 && number(w[1], a) && number(w[2], b)) return sendData(a, b, w[3]);
        if (verb == "open" && w.size() == 4 && number(w[1], a) && number(w[2], b)) return open(a, b, widen(w[3]));
        if (verb == "await" && w.size() == 3 && number(w[2], a)) {
            awaits_.emplace_back(w[1], a);
            return checkAwaits();
        }
        if (verb == "count" && w.size() == 2) return writeLine("count " + w[1] + " " + std::to_string(counters_[w[1]]));
        if (verb == "tally" && w.size() == 2) return reportTally(w[1]);
        if (verb == "stall" && w.size() == 4 && number(w[1], a) && number(w[2], b) && number(w[3], c)) {
            stall_ = Stall{a, static_cast<DWORD>(b), static_cast<DWORD>(c)};
            return writeLine("stall armed");
        }
        if (verb == "memory" && w.size() == 1) return reportMemory();
        if (verb == "busy" && w.size() == 2 && number(w[1], a)) return busy(a);
        if (verb == "exit" && w.size() == 1) {
            finished_ = true;
            return;
        }
        writeLine("error: cannot read `" + line + "`");
    }

    void sendUnits(const std::wstring& title, long count, const std::string& tag, DWORD paceMs) {
        Results results;
        const std::wstring prefix = widen(tag) + L" ";
        for (long n = 1; n <= count && !finished(); ++n) {
            const auto start = Clock::now();
            const LONG result = stress::sendUnitData(control(), title, prefix + std::to_wstring(n));
            results.record(n, result, Clock::now() - start);
            loop_.dispatchPending();
            if (paceMs) loop_.pumpFor(std::chrono::milliseconds(paceMs));
        }
        writeLine("sent " + tag + " " + results.text());
    }

    void sendData(LONG ConId, long count, const std::string& tag) {
        Results results;
        const std::wstring prefix = widen(tag) + L" ";
        long afterClose = 0;
        for (long n = 1; n <= count && !finished() && afterClose < sendsAfterClose; ++n) {
            const auto start = Clock::now();
            const LONG result = stress::sendData(control(), ConId, prefix + std::to_wstring(n));
            results.record(n, result, Clock::now() - start);
            loop_.dispatchPending();
            if (closedIds_.count(ConId)) ++afterClose;
        }
        writeLine("sent " + tag + " " + results.text());
    }

    void open(LONG first, long count, const std::wstring& title) {
        Results results;
        for (long i = 0; i < count; ++i) {
            const auto start = Clock::now();
            results.record(first + i, stress::openConnection(control(), first + i, title), Clock::now() - start);
            loop_.dispatchPending();
        }
        writeLine("opened " + std::to_string(first) + " " + results.text());
    }

    void reportTally(const std::string& tag) {
        const Tally& tally = tallies_[tag];
        writeLine("tally " + tag + " count " + std::to_string(tally.count) + " last " + std::to_string(tally.last) +
                  " faults " + std::to_string(tally.faults) + " missing" + listed(tally.missing));
    }

    void reportMemory() {
        PROCESS_MEMORY_COUNTERS counters{};
        counters.cb = sizeof counters;
        if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters))
            return writeLine("error: GetProcessMemoryInfo failed");
        writeLine("memory workingSet " + std::to_string(counters.WorkingSetSize) + " peak " +
                  std::to_string(counters.PeakWorkingSetSize));
    }

    void checkAwaits() {
        for (auto it = awaits_.begin(); it != awaits_.end();) {
            if (counters_[it->first] >= it->second) {
                writeLine("reached " + it->first + " " + std::to_string(it->second));
                it = awaits_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // ---- events -------------------------------------------------------

    void onEvent(const Event& event) {
        switch (event.id) {
            case idUnitDataArrival:
                ++counters_["unit"];
                tallyText(std::wstring(event.data.begin(), event.data.end()));
                if (stall_ && counters_["unit"] == stall_->after) stallHere();
                break;
            case idDataArrival:
                ++counters_["data"];
                tallyText(std::wstring(event.data.begin(), event.data.end()));
                break;
            case idConnectionRequest:
                ++counters_["request"];
                if (acceptAll_) acceptHere(event.ConId);
                break;
            case idConnected: ++counters_["connected"]; break;
            case idConnectionClosed:
                ++counters_["closed" + std::to_string(event.Reason)];
                closedIds_.insert(event.ConId);
                counters_["closedIds"] = static_cast<long>(closedIds_.size());
                break;
        }
        checkAwaits();
    }

    void tallyText(const std::wstring& text) {
        const std::string utf8 = narrow(text);
        const auto space = utf8.rfind(' ');
        long n = 0;
        if (space == std::string::npos || !number(utf8.substr(space + 1), n)) {
            ++tallies_[utf8].faults;
            return;
        }
        const std::string tag = utf8.substr(0, space);
        tallies_[tag].arrived(n);
        ++counters_[tag];
    }

    void acceptHere(LONG ConId) {
        const LONG result = stress::accept(control(), ConId);
        if (result == 0)
            ++counters_["accepted"];
        else
            writeLine("Accept(" + std::to_string(ConId) + ") -> " + std::to_string(result));
    }

    // A busy handler: first only sent messages are answered, so that what
    // arrives queues up in the control without being handled, then nothing.
    void stallHere() {
        const Stall stall = *stall_;
        stall_.reset();
        writeLine("stalling at " + std::to_string(GetTickCount64()));
        const auto deadline = Clock::now() + std::chrono::milliseconds(stall.answerMs);
        for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left), QS_SENDMESSAGE, 0);
            MSG msg;
            PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
        }
        writeLine("silent at " + std::to_string(GetTickCount64()));
        Sleep(stall.silentMs);
        writeLine("stalled at " + std::to_string(GetTickCount64()));
        drainFrom_ = counters_["unit"];
    }

    // How many units were handled from the end of a stall until the loop
    // next had nothing to do: those that had queued up meanwhile.
    void reportDrain() {
        if (!drainFrom_) return;
        writeLine("drained " + std::to_string(counters_["unit"] - *drainFrom_));
        drainFrom_.reset();
    }

    std::wstring title_;
    bool acceptAll_;
    hosting::ControlHost host_;
    hosting::MessageLoop loop_;
    std::deque<std::string> lines_;
    bool inputEnded_ = false;
    bool finished_ = false;
    std::map<std::string, long> counters_;
    std::map<std::string, Tally> tallies_;
    std::set<LONG> closedIds_;
    std::vector<std::pair<std::string, long>> awaits_;
    std::optional<Stall> stall_;
    std::optional<long> drainFrom_;
};

}  // namespace

}  // namespace kvos::stress

int wmain(int argc, wchar_t** argv) {
    const bool acceptAll = argc == 3 && std::wstring_view(argv[2]) == L"--accept-all";
    if (argc < 2 || argc > 3 || (argc == 3 && !acceptAll)) {
        std::fputs("usage: kvos-stress-peer.exe TITLE [--accept-all]\n", stderr);
        return 2;
    }
    return kvos::stress::StressPeer(argv[1], acceptAll).run();
}
