#include "bridgeproc/bridge_check.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "bridge/journal.h"
#include "bridge/topics.h"
#include "bridgeproc/broker_login.h"
#include "bridgeproc/password_file.h"

namespace kvos::bridgeproc {

namespace {

using namespace std::chrono_literals;

// As long as the bridge waits for its own presence before it warns.
constexpr std::chrono::milliseconds roundTripWait = 5s;
constexpr std::chrono::milliseconds subscribeWait = 10s;
// Per endpoint: its connect and TLS bound, then the CONNACK's.
constexpr std::chrono::milliseconds loginWait = 16s;

std::string plural(std::size_t count, const char* one) {
    return std::to_string(count) + " " + one + (count == 1 ? "" : "s");
}

class Check {
public:
    Check(const bridge::BridgeConfig& config, std::filesystem::path folder, const CheckLines& lines)
        : config_(config), folder_(std::move(folder)), lines_(lines) {}

    CheckEnd run() {
        if (!readJournal() || !logIn() || !subscribe() || !roundTrip()) return CheckEnd::failed;
        tellPresence();
        visit_->leave();
        lines_.passed("passed: a bridge of " + config_.desk.id + " can run with this configuration");
        return CheckEnd::passed;
    }

private:
    bool fail(const std::string& line) {
        lines_.failed(line);
        if (visit_) visit_->leave();
        return false;
    }

    // Read as the running bridge leaves it: its lock is not taken.
    bool readJournal() {
        const auto folder = besideConfig(folder_, config_.desk.journal);
        const std::string where = "journal " + pathText(folder);
        if (!std::filesystem::exists(folder / "journal")) {
            lines_.passed(where + ": none yet; the bridge makes it at its first start");
            return true;
        }
        try {
            const bridge::Journal journal(folder, bridge::Journal::ReadOnly{});
            const auto desks = journal.outboundDesks();
            std::string held;
            for (const auto& desk : desks) {
                const auto texts = journal.unacknowledged(desk).size();
                if (texts == 0) continue;
                held += (held.empty() ? "" : ", ") + plural(texts, "text") + " (" +
                        std::to_string(journal.unacknowledgedBytes(desk)) + " bytes) for desk " + desk;
            }
            lines_.passed(where + ": " + std::to_string(journal.sizeOnDisk()) + " of " +
                          std::to_string(config_.desk.journalLimit) + " bytes (journal_limit); " +
                          (held.empty() ? "nothing" : held) + " not yet acknowledged");
            return true;
        } catch (const bridge::JournalError& error) {
            return fail(where + ": cannot be read: " + error.what());
        }
    }

    bool logIn() {
        try {
            visit_.emplace(config_, folder_, "check");
        } catch (const std::exception& error) {
            return fail(std::string("login: ") + error.what());
        }
        const auto waited = loginWait * static_cast<long>(config_.broker.urls.size());
        if (const auto why = visit_->logIn(waited))
            return fail("broker " + brokerText(config_) + ": cannot log in as " + config_.broker.user + ": " + *why);
        lines_.passed("broker " + visit_->endpointText() + ": reached, logged in as " + config_.broker.user);
        return true;
    }

    bool subscribe() {
        if (const auto why = visit_->subscribe({bridge::checkTopic(config_.desk.id), bridge::presenceTopic(config_.desk.id)},
                                               subscribeWait))
            return fail("subscribe: " + *why);
        lines_.passed("subscribe: granted");
        return true;
    }

    // A broker whose ACL gives the user other topics than the desk's takes
    // every publication and passes none on: only a round trip shows it.
    bool roundTrip() {
        const std::string topic = bridge::checkTopic(config_.desk.id);
        const std::string payload = "kvos check " + std::to_string(std::random_device{}());
        if (!visit_->publish(topic, payload, roundTripWait))
            return fail("round trip: the broker did not acknowledge a publication to " + topic);
        const bool back = visit_->listen(roundTripWait, [&] {
            for (auto& arrival : visit_->takeArrivals()) {
                if (arrival.topic == topic && arrival.payload == payload) return true;
                arrived_.push_back(std::move(arrival));
            }
            return false;
        });
        if (!back)
            return fail("round trip: the broker did not pass back what this desk wrote to " + topic + " within " +
                        std::to_string(roundTripWait.count() / 1000) + " s: does its ACL give the user " +
                        config_.broker.user + " the topics of desk " + config_.desk.id + "?");
        lines_.passed("round trip: the broker passed back what this desk wrote to " + topic);
        return true;
    }

    // What the broker keeps, as far desks see it; none is no fault (no
    // bridge of the desk has run yet, or the broker keeps nothing).
    void tellPresence() {
        for (auto& arrival : visit_->takeArrivals()) arrived_.push_back(std::move(arrival));
        std::optional<bridge::PresenceNotice> presence;
        for (const auto& arrival : arrived_)
            if (arrival.topic == bridge::presenceTopic(config_.desk.id)) presence = bridge::parsePresence(arrival.payload);
        const std::string desk = "presence: desk " + config_.desk.id;
        if (!presence)
            lines_.passed(desk + " has none on the broker: no bridge of it runs or has run");
        else if (presence->online)
            lines_.passed(desk + " is online: its bridge runs" + (presence->run.empty() ? "" : " (run " + presence->run + ")"));
        else
            lines_.passed(desk + " is offline: its bridge is not running");
    }

    const bridge::BridgeConfig& config_;
    std::filesystem::path folder_;
    const CheckLines& lines_;
    std::optional<BrokerVisit> visit_;
    std::vector<BrokerVisit::Arrival> arrived_;
};

}  // namespace

CheckEnd checkBridge(const std::wstring& configPath, const CheckLines& lines) {
    const std::filesystem::path configFile(configPath);
    const auto loaded = loadConfig(configFile, [&](const std::string& line) { lines.failed("configuration: " + line); });
    if (!loaded) return CheckEnd::configRefused;
    const auto& config = loaded->config;
    lines.passed("configuration " + configFile.filename().string() + ": desk " + config.desk.id + ", " +
                 plural(config.imports.size(), "imported title") + ", " +
                 plural(config.exports.size(), "exported title"));
    return Check(config, loaded->folder, lines).run();
}

}  // namespace kvos::bridgeproc
