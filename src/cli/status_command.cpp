#include "cli/status_command.h"

#include <chrono>
#include <exception>
#include <map>
#include <optional>

#include "bridge/status.h"
#include "bridge/topics.h"
#include "bridgeproc/broker_login.h"
#include "cli/console_text.h"
#include "winutil/windows_headers.h"

namespace kvos::cli {

namespace {

using namespace std::chrono_literals;
using bridge::DeskReport;

constexpr std::chrono::milliseconds loginWait = 16s;
constexpr std::chrono::milliseconds subscribeWait = 10s;
// The broker hands every retained status and presence right after the
// SUBACK: they are all in once it has been quiet this long.
constexpr std::chrono::milliseconds quietAfterRetained = 500ms;
constexpr std::chrono::milliseconds retainedWait = 5s;
constexpr std::chrono::milliseconds redrawPeriod = 1s;

class StatusReader {
public:
    explicit StatusReader(bridgeproc::BrokerVisit& visit) : visit_(visit) {}

    // Whether anything came.
    bool take() {
        auto arrivals = visit_.takeArrivals();
        for (const auto& arrival : arrivals) takeOne(arrival);
        return !arrivals.empty();
    }

    void awaitRetained() {
        const auto end = std::chrono::steady_clock::now() + retainedWait;
        auto quietSince = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < end) {
            visit_.listen(50ms, [] { return false; });
            if (take()) quietSince = std::chrono::steady_clock::now();
            if (std::chrono::steady_clock::now() - quietSince >= quietAfterRetained) return;
        }
    }

    std::vector<DeskReport> reports() const {
        std::vector<DeskReport> all;
        for (const auto& [desk, report] : reports_) all.push_back(report);
        return all;
    }

private:
    // An empty retained payload clears the topic: the desk said nothing.
    void takeOne(const bridgeproc::BrokerVisit::Arrival& arrival) {
        const auto topic = bridge::parseTopic(arrival.topic);
        if (!topic) return;
        DeskReport& report = reports_[topic->toDesk];
        report.desk = topic->toDesk;
        if (topic->kind == bridge::TopicKind::presence) {
            report.presence = bridge::parsePresence(arrival.payload);
        } else if (topic->kind == bridge::TopicKind::status) {
            report.status = bridge::parseStatus(arrival.payload);
            report.statusText = arrival.payload.empty() ? std::nullopt : std::optional(arrival.payload);
        }
        if (!report.presence && !report.statusText) reports_.erase(topic->toDesk);
    }

    bridgeproc::BrokerVisit& visit_;
    std::map<std::string, DeskReport> reports_;
};

bool consoleClears() {
    static const bool clears = [] {
        const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        DWORD mode = 0;
        if (!GetConsoleMode(out, &mode)) return false;
        return SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
    }();
    return clears;
}

void show(const StatusReader& reader, bool json, bool redraw) {
    std::string text = json ? bridge::statusJson(reader.reports()) : bridge::statusTable(reader.reports());
    if (text.ends_with('\n')) text.pop_back();
    // A console that takes terminal sequences is cleared; elsewhere each
    // drawing follows the last after a blank line.
    if (redraw) writeLine(consoleClears() ? "\x1b[H\x1b[2J" + text : "\n" + text);
    else writeLine(text);
}

}  // namespace

StatusOutcome showStatus(const std::wstring& configFile, bool watch, bool json,
                         const std::function<void(const std::string&)>& complain) {
    const auto loaded = bridgeproc::loadConfig(configFile, complain);
    if (!loaded) return StatusOutcome::configRefused;
    const auto& config = loaded->config;
    std::optional<bridgeproc::BrokerVisit> visit;
    try {
        visit.emplace(config, loaded->folder, "status");
    } catch (const std::exception& error) {
        complain(error.what());
        return StatusOutcome::failed;
    }
    const auto waited = loginWait * static_cast<long>(config.broker.urls.size());
    if (const auto why = visit->logIn(waited)) {
        complain("cannot log in to " + bridgeproc::brokerText(config) + " as " + config.broker.user + ": " + *why);
        return StatusOutcome::failed;
    }
    if (const auto why = visit->subscribe(bridge::statusSubscriptions(), subscribeWait)) {
        complain("cannot read the desks' status: " + *why);
        visit->leave();
        return StatusOutcome::failed;
    }
    StatusReader reader(*visit);
    reader.awaitRetained();
    show(reader, json, watch);
    // Until Ctrl+C, which ends the process: the visit leaves no will.
    while (watch) {
        visit->listen(redrawPeriod, [] { return false; });
        reader.take();
        show(reader, json, true);
    }
    visit->leave();
    return StatusOutcome::shown;
}

}  // namespace kvos::cli
