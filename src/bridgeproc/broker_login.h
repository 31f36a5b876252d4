// How a desk meets its broker, as its configuration says: the endpoints,
// the login, and the paths the file names beside it. The bridge, its check
// and `kvos status` all log in this way; the last two as short visits
// beside the running bridge (BrokerVisit).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/config.h"
#include "mqtt/client.h"

namespace kvos::bridgeproc {

std::optional<std::string> readWholeFile(const std::filesystem::path& path);
// A path of the file as written: relative ones are the configuration's folder's.
std::filesystem::path besideConfig(const std::filesystem::path& folder, const std::string& written);
std::vector<mqtt::Endpoint> endpointsOf(const bridge::BridgeConfig& config, const std::filesystem::path& folder);
// The bridge's own session: its client id, its will. Reads the password
// file (throws std::runtime_error naming it).
mqtt::SessionOptions sessionOf(const bridge::BridgeConfig& config, const std::filesystem::path& folder);
// "mqtt://HOST:PORT, mqtts://..." as the configuration lists them.
std::string brokerText(const bridge::BridgeConfig& config);

struct LoadedConfig {
    bridge::BridgeConfig config;
    std::filesystem::path folder;
};
// The configuration, or nothing once `say` was told why not (the file's
// line and the reason).
std::optional<LoadedConfig> loadConfig(const std::filesystem::path& file,
                                       const std::function<void(const std::string&)>& say);

// A short visit to the broker as a desk, beside its running bridge: a
// client id of its own (`role` names the visitor in it, with a random part,
// so that two visits do not take each other's session), a clean session
// and no will, so the bridge's session, presence and will are left as they
// are. Everything runs on the caller's thread.
class BrokerVisit final : private mqtt::SessionEvents {
public:
    BrokerVisit(const bridge::BridgeConfig& config, const std::filesystem::path& folder, std::string_view role);

    // Until the broker accepted the login: nothing, or why not once every
    // endpoint was tried, the broker refused for good or `limit` passed.
    std::optional<std::string> logIn(std::chrono::milliseconds limit);
    // Until every filter is granted: nothing, or why not.
    std::optional<std::string> subscribe(std::vector<std::string> filters, std::chrono::milliseconds limit);
    // At QoS 1, until the broker acknowledged it: whether it did.
    bool publish(const std::string& topic, const std::string& payload, std::chrono::milliseconds limit);
    // Hands over what arrives until `done` holds or `limit` passes; whether
    // `done` held.
    bool listen(std::chrono::milliseconds limit, const std::function<bool()>& done);
    void leave();

    // What arrived since the last call.
    struct Arrival {
        std::string topic;
        std::string payload;
    };
    std::vector<Arrival> takeArrivals() { return std::exchange(arrivals_, {}); }
    std::string endpointText() const;
    // Why the link is gone, if it went.
    const std::optional<std::string>& lost() const { return lost_; }

private:
    void connected(bool sessionPresent) override;
    void message(const mqtt::Publish& publish) override;
    void published(std::uint16_t packetId) override;
    void subscribed(std::uint16_t packetId, const std::vector<std::uint8_t>& returnCodes) override;
    void connectionLost(const mqtt::Problem& problem) override;
    void stopped(const mqtt::Problem& problem) override;

    std::vector<std::string> urls_;
    std::size_t endpoints_;
    mqtt::Client client_;
    bool linked_ = false;
    std::size_t failedAttempts_ = 0;
    std::optional<std::string> stopped_;
    std::optional<std::string> lost_;
    std::vector<std::uint16_t> acknowledged_;
    std::vector<std::uint16_t> granted_;
    std::vector<Arrival> arrivals_;
};

}  // namespace kvos::bridgeproc
