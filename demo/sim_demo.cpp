// Two hosts on a simulated desktop, each on its own thread with a titled
// window and a control, talking through kvos. Prints every call with its
// result and every event as the hosts see them.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "connection/connection_state.h"
#include "host/result_codes.h"
#include "control/uctrlKVOS.h"
#include "sim/sim_desktop.h"

namespace {

using kvos::Hwnd;

std::string narrow(std::u16string_view text) {
    std::string out;
    // Works per UTF-16 unit: anything outside ASCII becomes '?', so a character stored as a
    // surrogate pair prints as two.
    for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

std::string quoted(std::u16string_view text) { return "\"" + narrow(text) + "\""; }

std::string describeResult(std::int32_t code) {
    // Null for a code without an entry, in which case the bare number is printed.
    const auto* entry = kvos::findResultCode(code);
    return std::to_string(code) + (entry ? " (" + std::string(entry->name) + ")" : "");
}

// Milliseconds of simulated time, advanced by timer ticks of 10 ms.
std::int64_t now = 0;

void say(std::string_view who, const std::string& line) {
    // The view is copied into a string because %s needs a terminating zero. The time is shown in
    // seconds: now = 3060 prints as 3.06s.
    std::printf("%6.2fs  %-6s %s\n", static_cast<double>(now) / 1000.0, std::string(who).c_str(), line.c_str());
}

void heading(const char* title) { std::printf("\n-- %s\n", title); }

// One simulated application: a thread, a titled window on it and a control that reports back
// through raise. main calls the control directly and prints the results through report, while
// events print themselves, indented, as they are delivered.
class Host : public kvos::uctrlKVOSEvents {
public:
    // The initializers depend on the order of the fields: label_ is made from name_, since the
    // parameter has been moved from by then, the window needs the thread, and the control is
    // created last with this host as its listener.
    Host(kvos::sim::SimDesktop& desktop, std::u16string name)
        : name_(std::move(name)),
          label_(narrow(name_)),
          thread_(desktop.createThread(label_)),
          hwnd_(thread_.createWindow(name_)),
          control_(kvos::uctrlKVOS::create(thread_, this)) {}

    kvos::uctrlKVOS& control() { return *control_; }
    kvos::sim::SimThread& thread() { return thread_; }
    Hwnd hwnd() const { return hwnd_; }
    const std::string& label() const { return label_; }

    void init(bool noHeartBeat = false) {
        control_->init(name_, hwnd_, noHeartBeat);
        say(label_, "init(" + quoted(name_) + ", window " + std::to_string(hwnd_) +
                        (noHeartBeat ? ", NoHeartBeat true" : "") + ")");
    }

    // The result is an argument, so the call has finished before this line prints. Events raised
    // during the call therefore appear above it.
    void report(const std::string& call, std::int32_t result) { say(label_, call + " -> " + describeResult(result)); }

    // Accept every offered connection from inside the event, as a host may.
    bool acceptRequests = true;

    void raise(const kvos::Event& event) override {
        switch (event.id) {
            case kvos::idUnitDataArrival: say(label_, "  event UnitDataArrival(" + quoted(event.data) + ")"); break;
            case kvos::idConnectionRequest:
                say(label_, "  event ConnectionRequest(ConId " + std::to_string(event.ConId) + ", " + quoted(event.data) + ")");
                // With acceptRequests false the offer is only printed and stays unanswered. Accept
                // runs before report prints, still inside the event.
                if (acceptRequests)
                    report("  Accept(" + std::to_string(event.ConId) + ", \"welcome\")", control_->Accept(event.ConId, u"welcome"));
                break;
            case kvos::idConnected:
                say(label_, "  event Connected(ConId " + std::to_string(event.ConId) + ", " + quoted(event.data) + ")");
                break;
            case kvos::idConnectionClosed:
                say(label_, "  event connectionClosed(ConId " + std::to_string(event.ConId) + ", Reason " +
                                std::to_string(event.Reason) + " " + std::string(kvos::closeReasonName(event.Reason)) +
                                ", " + quoted(event.data) + ")");
                break;
            case kvos::idDataArrival:
                say(label_, "  event DataArrival(ConId " + std::to_string(event.ConId) + ", " + quoted(event.data) + ")");
                break;
        }
    }

private:
    std::u16string name_;
    std::string label_;
    // Only a reference: main declares the desktop before the hosts, so it is destroyed after them.
    kvos::sim::SimThread& thread_;
    Hwnd hwnd_;
    std::shared_ptr<kvos::uctrlKVOS> control_;
};

// The desktop's clock follows simulated time from 09:05:07.
kvos::LocalTime clockAt(std::int64_t ms) {
    // Whole seconds only: ms = 61000 gives 32707 + 61 = 32768, which is 09:06:08. The date is
    // fixed and the hours do not wrap at midnight, which is enough for a run of some eleven
    // seconds.
    const std::int64_t seconds = 9 * 3600 + 5 * 60 + 7 + ms / 1000;
    return {2024, 1, 5, static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
            static_cast<int>(seconds % 60)};
}

// Both threads run their timers side by side for `ms` milliseconds.
void run(kvos::sim::SimDesktop& desktop, Host& a, Host& b, std::int64_t ms) {
    // One pass is one tick, so 20 ms fires each thread's timers twice, a before b. Time and clock
    // move first, so whatever the timers cause is printed with the time of its own tick.
    for (std::int64_t elapsed = 0; elapsed < ms; elapsed += 10) {
        now += 10;
        desktop.setClock(clockAt(now));
        a.thread().fireTimers();
        b.thread().fireTimers();
    }
}

void printTraceLog(const kvos::sim::SimDesktop& desktop) {
    for (const auto& [name, bytes] : desktop.files()) {
        std::printf("\n-- trace log %s\n", narrow(name).c_str());
        // Written by length, because the bytes need not end in a zero or be free of one.
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    }
}

}  // namespace

int main() {
    kvos::sim::SimDesktop desktop;
    Host alpha(desktop, u"Alpha");
    Host beta(desktop, u"Beta");
    std::printf("Two hosts on a simulated desktop, each on its own thread; one timer tick is 10 ms.\n");

    heading("start");
    alpha.init();
    beta.init();

    heading("unit data");
    std::u16string greeting = u"Hello, Beta!";
    alpha.report("sendUnitData(\"Beta\", " + quoted(greeting) + ")", alpha.control().sendUnitData(u"Beta", greeting));
    std::u16string nobody = u"anyone there?";
    // No window on this desktop is titled Gamma, so this shows the result for a recipient that
    // does not exist.
    alpha.report("sendUnitData(\"Gamma\", " + quoted(nobody) + ")", alpha.control().sendUnitData(u"Gamma", nobody));
    run(desktop, alpha, beta, 10);

    heading("a connection opened, used both ways and closed");
    alpha.report("openConnection(1, \"Beta\", \"may I?\")", alpha.control().openConnection(1, u"Beta", u"may I?"));
    run(desktop, alpha, beta, 20);
    alpha.report("sendData(1, \"ping | with a bar\")", alpha.control().sendData(1, u"ping | with a bar"));
    beta.report("sendData(99, \"pong\")", beta.control().sendData(99, u"pong"));
    run(desktop, alpha, beta, 10);
    alpha.report("closeConnection(1, \"done\")", alpha.control().closeConnection(1, u"done"));
    run(desktop, alpha, beta, 20);
    // Connection 1 was closed above and both hosts have run two ticks since; the repeated call
    // shows what closing it again returns.
    alpha.report("closeConnection(1)", alpha.control().closeConnection(1));

    heading("a quiet connection kept alive by heartbeats, then lost");
    // Switched on only here, after the earlier sections have run.
    alpha.control().Trace(1);
    say(alpha.label(), "Trace(true)");
    alpha.report("openConnection(2, \"Beta\")", alpha.control().openConnection(2, u"Beta"));
    run(desktop, alpha, beta, 3000);
    say("", "three quiet seconds: heartbeats both ways, no event");
    say(beta.label(), "stops its timer (a host that no longer runs its message loop)");
    // The same name and window are registered again, this time with NoHeartBeat true. run still
    // fires Beta's timers, so the silence comes from this call and not from the loop.
    beta.init(true);
    // 800 ticks, from 3.06 s to 11.06 s, leave Alpha time to notice that Beta has gone quiet.
    run(desktop, alpha, beta, 8000);

    heading("quit");
    alpha.control().quit();
    say(alpha.label(), "quit()");
    beta.control().quit();
    say(beta.label(), "quit()");

    // Printed after both hosts have quit and while the desktop, which holds the files in memory,
    // still exists.
    printTraceLog(desktop);
    return 0;
}
