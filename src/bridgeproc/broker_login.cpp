/*
 * Turns a parsed configuration into what the MQTT client needs, and runs short visits to the
 * broker with it. loadConfig() yields the configuration and its folder; endpointsOf() and
 * sessionOf() resolve relative file names against that folder. A BrokerVisit alters that session
 * so it can stand beside the bridge's. Its calls poll the client until a condition holds, and the
 * client's callbacks record in plain members what those conditions read. logIn() comes first, then
 * subscribing, publishing or listening, then leave().
 */
#include "bridgeproc/broker_login.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <utility>

#include "bridge/topics.h"
#include "bridgeproc/password_file.h"
#include "mqtt/codec.h"
#include "winutil/text.h"

namespace kvos::bridgeproc {

using bridge::BridgeConfig;

namespace {

std::wstring wide(std::u16string_view text) { return std::wstring(winutil::wideView(text)); }

// No configured path means no password at all, which differs from an empty one. The text is wiped
// once its bytes are copied out.
std::optional<mqtt::Bytes> passwordOf(const BridgeConfig& config, const std::filesystem::path& folder) {
    bridge::PasswordFile file = config.broker.password;
    if (file.path.empty()) return std::nullopt;
    const std::filesystem::path path = besideConfig(folder, file.path);
    std::string password;
    if (file.protection == bridge::PasswordProtection::dpapi) {
        password = readProtectedPassword(path);
    } else {
        // Works on a copy of the setting, so the configuration keeps the path as written while the
        // reader gets the resolved one.
        file.path = path.string();
        password = bridge::readPlainPassword(file);
    }
    mqtt::Bytes bytes(password.begin(), password.end());
    wipe(password);
    return bytes;
}

std::string randomPart() {
    std::random_device random;
    // Eight hex digits and the terminating zero: 0x2f is written as 0000002f.
    char text[9];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(random()));
    return text;
}

}  // namespace

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
    // Binary mode keeps line ends as they are in the file. An empty file gives an empty string;
    // nothing is returned only when it cannot be opened.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A path of the file as written: relative ones are the configuration's folder's.
std::filesystem::path besideConfig(const std::filesystem::path& folder, const std::string& written) {
    // Goes from UTF-8 through UTF-16, since a path made from a narrow string would be read in the
    // process's code page.
    const std::filesystem::path path(wide(winutil::fromUtf8(written)));
    return path.is_absolute() ? path : folder / path;
}

// Keeps the order of the configured URLs, on which BrokerVisit::endpointText() relies to turn an
// index back into a URL.
std::vector<mqtt::Endpoint> endpointsOf(const BridgeConfig& config, const std::filesystem::path& folder) {
    std::vector<mqtt::Endpoint> endpoints;
    for (const auto& url : config.broker.urls) {
        mqtt::Endpoint& endpoint = endpoints.emplace_back();
        endpoint.host = url.host;
        endpoint.port = url.port;
        if (url.tls) {
            mqtt::TlsOptions tls;
            if (!config.broker.caFile.empty()) tls.caFile = besideConfig(folder, config.broker.caFile).string();
            endpoint.tls = tls;
        }
    }
    return endpoints;
}

mqtt::SessionOptions sessionOf(const BridgeConfig& config, const std::filesystem::path& folder) {
    mqtt::SessionOptions options;
    options.clientId = config.clientId();
    options.userName = config.broker.user;
    options.password = passwordOf(config, folder);
    const std::string offline(bridge::presenceOffline);
    // The broker publishes this will when the link ends without a DISCONNECT. At QoS 1 and
    // retained, it also reaches desks that subscribe later.
    options.will = mqtt::Will{bridge::presenceTopic(config.desk.id), mqtt::Bytes(offline.begin(), offline.end()), 1, true};
    options.keepAlive = config.broker.keepAlive;
    options.answerTopic = bridge::answerTopic(config.desk.id);
    // As long as the longest envelope a far desk may publish.
    options.maxIncomingPacket = mqtt::maxRemainingLength + 5;
    return options;
}

std::string brokerText(const BridgeConfig& config) {
    std::string text;
    for (const auto& url : config.broker.urls) text += (text.empty() ? "" : ", ") + url.text();
    return text;
}

std::optional<LoadedConfig> loadConfig(const std::filesystem::path& file,
                                       const std::function<void(const std::string&)>& say) {
    const auto text = readWholeFile(file);
    if (!text) {
        say("cannot read the configuration file " + file.string());
        return std::nullopt;
    }
    LoadedConfig loaded;
    // Only errors of the configuration itself are caught and told through `say`; other exceptions
    // pass to the caller.
    try {
        loaded.config = bridge::parseBridgeConfig(*text);
    } catch (const bridge::BridgeConfigError& error) {
        say(file.filename().string() + ": " + error.what());
        return std::nullopt;
    }
    // With an error code, absolute() does not throw. Making the path absolute first gives a bare
    // file name a folder too: the current directory.
    std::error_code ignored;
    loaded.folder = std::filesystem::absolute(file, ignored).parent_path();
    return loaded;
}

// ---- a visit ------------------------------------------------------------------

namespace {

mqtt::SessionOptions visitorSession(const BridgeConfig& config, const std::filesystem::path& folder,
                                    std::string_view role) {
    mqtt::SessionOptions options = sessionOf(config, folder);
    // A broker ends the link of a client whose id connects again, so the bridge's id cannot be
    // reused. Role "status" on desk "a1" gives kvos-status-a1- and eight hex digits.
    options.clientId = "kvos-" + std::string(role) + "-" + config.desk.id + "-" + randomPart();
    // sessionOf() set the bridge's will; left in place, a visit cut short would announce the desk
    // offline while its bridge still runs.
    options.will.reset();
    options.cleanSession = true;
    return options;
}

}  // namespace

BrokerVisit::BrokerVisit(const BridgeConfig& config, const std::filesystem::path& folder, std::string_view role)
    : endpoints_(config.broker.urls.size()),
      client_(endpointsOf(config, folder), visitorSession(config, folder, role), *this) {
    for (const auto& url : config.broker.urls) urls_.push_back(url.text());
}

std::string BrokerVisit::endpointText() const { return urls_[std::min(client_.endpointInUse(), urls_.size() - 1)]; }

std::optional<std::string> BrokerVisit::logIn(std::chrono::milliseconds limit) {
    // With two endpoints, the second failed attempt in a row without a link makes 2 >= 2 and ends
    // the wait before `limit`.
    client_.pollUntil([this] { return linked_ || stopped_ || failedAttempts_ >= endpoints_; }, limit);
    if (linked_) return std::nullopt;
    if (stopped_) return stopped_;
    // The reason of the latest failed attempt, given also when `limit` passed before every
    // endpoint was tried.
    if (lost_) return lost_;
    return "no answer from the broker within " + std::to_string(limit.count() / 1000) + " s";
}

std::optional<std::string> BrokerVisit::subscribe(std::vector<std::string> filters, std::chrono::milliseconds limit) {
    std::vector<mqtt::TopicFilter> requested;
    for (auto& filter : filters) requested.push_back({std::move(filter), 1});
    const auto id = client_.subscribe(std::move(requested));
    if (!id) return "no packet id is free";
    // The packet id ties the SUBACK to this request; subscribed() notes the ids as they come.
    const auto granted = [this, id] { return std::find(granted_.begin(), granted_.end(), *id) != granted_.end(); };
    client_.pollUntil([&] { return granted() || stopped_ || lost_; }, limit);
    // Looked at before the failures, so a SUBACK that came just before the link went still counts.
    if (granted()) return std::nullopt;
    if (stopped_) return stopped_;
    if (lost_) return lost_;
    return "no SUBACK within " + std::to_string(limit.count() / 1000) + " s";
}

bool BrokerVisit::publish(const std::string& topic, const std::string& payload, std::chrono::milliseconds limit) {
    const auto id = client_.publish(topic, mqtt::Bytes(payload.begin(), payload.end()), 1);
    if (!id) return false;
    // Unlike subscribe(), the condition looks at the acknowledgement alone, so a lost link does
    // not fulfil it.
    return client_.pollUntil(
        [this, id] { return std::find(acknowledged_.begin(), acknowledged_.end(), *id) != acknowledged_.end(); },
        limit);
}

bool BrokerVisit::listen(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    // A client that stopped for good ends the wait too, and the answer is then false even if
    // `done` holds.
    return client_.pollUntil([&] { return done() || stopped_.has_value(); }, limit) && !stopped_;
}

void BrokerVisit::leave() { client_.disconnect(); }

void BrokerVisit::connected(bool) {
    linked_ = true;
    // An earlier failure no longer matters once linked; left set, it would end the wait in
    // subscribe() at once.
    lost_.reset();
}

void BrokerVisit::message(const mqtt::Publish& publish) {
    arrivals_.push_back({publish.topic, std::string(publish.payload.begin(), publish.payload.end())});
}

void BrokerVisit::published(std::uint16_t packetId) { acknowledged_.push_back(packetId); }

void BrokerVisit::subscribed(std::uint16_t packetId, const std::vector<std::uint8_t>&) { granted_.push_back(packetId); }

void BrokerVisit::connectionLost(const mqtt::Problem& problem) {
    // Must come before linked_ is cleared: only attempts that never reached a link count towards
    // the limit in logIn(), not the loss of an established one.
    if (!linked_) ++failedAttempts_;
    linked_ = false;
    lost_ = problem.text();
}

void BrokerVisit::stopped(const mqtt::Problem& problem) {
    linked_ = false;
    stopped_ = problem.text();
}

}  // namespace kvos::bridgeproc
