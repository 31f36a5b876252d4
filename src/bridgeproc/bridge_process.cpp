#include "bridgeproc/bridge_process.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "bridge/config.h"
#include "bridge/envelope.h"
#include "bridge/journal.h"
#include "bridge/streams.h"
#include "bridge/topics.h"
#include "bridgeproc/broker_link.h"
#include "hosting/host_window.h"
#include "hosting/message_loop.h"
#include "mqtt/codec.h"
#include "proxy/far_side.h"
#include "proxy/proxy_end.h"
#include "proxy/unit_data_delivery.h"
#include "win32/hwnd_value.h"
#include "win32/win32_platform.h"
#include "winutil/text.h"
#include "winutil/windows_headers.h"

#include <wincrypt.h>

namespace kvos::bridgeproc {

namespace {

using namespace std::chrono_literals;
using bridge::BridgeConfig;
using bridge::Envelope;
using bridge::EnvelopeKind;
using bridge::StreamClock;

constexpr wchar_t bridgeWindowClass[] = L"kvos.Bridge";
constexpr wchar_t proxyWindowClass[] = L"kvos.BridgeProxy";
// Posted to the bridge's window by the console's handler, on another thread.
constexpr UINT interruptMessage = WM_APP + 0x4C;
constexpr std::chrono::milliseconds streamTick{100};

std::wstring wide(std::u16string_view text) { return std::wstring(winutil::wideView(text)); }
std::string titled(std::u16string_view text) { return "\"" + winutil::toUtf8(text) + "\""; }

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A path of the file as written: relative ones are the configuration's folder's.
std::filesystem::path besideConfig(const std::filesystem::path& folder, const std::string& written) {
    const std::filesystem::path path(wide(winutil::fromUtf8(written)));
    return path.is_absolute() ? path : folder / path;
}

// The password protected for this Windows user (CryptProtectData).
std::string unprotectPassword(const std::filesystem::path& file) {
    const auto bytes = readWholeFile(file);
    if (!bytes) throw std::runtime_error("cannot read the password file " + file.string());
    DATA_BLOB in{static_cast<DWORD>(bytes->size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes->data()))};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        throw std::runtime_error("the password file " + file.string() + " is not protected for this Windows user");
    std::string password(reinterpret_cast<const char*>(out.pbData), out.cbData);
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return password;
}

std::optional<mqtt::Bytes> passwordOf(const BridgeConfig& config, const std::filesystem::path& folder) {
    bridge::PasswordFile file = config.broker.password;
    if (file.path.empty()) return std::nullopt;
    const std::filesystem::path path = besideConfig(folder, file.path);
    std::string password;
    if (file.protection == bridge::PasswordProtection::dpapi) {
        password = unprotectPassword(path);
    } else {
        file.path = path.string();
        password = bridge::readPlainPassword(file);
    }
    return mqtt::Bytes(password.begin(), password.end());
}

mqtt::Endpoint endpointOf(const BridgeConfig& config, const std::filesystem::path& folder) {
    mqtt::Endpoint endpoint;
    endpoint.host = config.broker.url.host;
    endpoint.port = config.broker.url.port;
    if (config.broker.url.tls) {
        mqtt::TlsOptions tls;
        if (!config.broker.caFile.empty()) tls.caFile = besideConfig(folder, config.broker.caFile).string();
        endpoint.tls = tls;
    }
    return endpoint;
}

mqtt::SessionOptions sessionOf(const BridgeConfig& config, const std::filesystem::path& folder) {
    mqtt::SessionOptions options;
    options.clientId = config.clientId();
    options.userName = config.broker.user;
    options.password = passwordOf(config, folder);
    const std::string offline(bridge::presenceOffline);
    options.will = mqtt::Will{bridge::presenceTopic(config.desk.id), mqtt::Bytes(offline.begin(), offline.end()), 1, true};
    options.keepAlive = config.broker.keepAlive;
    // As long as the longest envelope a far desk may publish.
    options.maxIncomingPacket = mqtt::maxRemainingLength + 5;
    return options;
}

std::string brokerText(const BridgeConfig& config) {
    const auto& url = config.broker.url;
    return std::string(url.tls ? "mqtts://" : "mqtt://") + url.host + ":" + std::to_string(url.port);
}

// What this bridge last heard of another desk's bridge.
enum class Presence { unknown, online, offline };

HWND consoleTarget = nullptr;

BOOL WINAPI onConsoleSignal(DWORD signal) {
    if (!consoleTarget) return FALSE;
    PostMessageW(consoleTarget, interruptMessage, 0, 0);
    // Closing the console ends the process once this returns: the bridge
    // gets a moment to say it is going.
    if (signal == CTRL_CLOSE_EVENT || signal == CTRL_LOGOFF_EVENT || signal == CTRL_SHUTDOWN_EVENT) Sleep(3000);
    return TRUE;
}

class Bridge final : public FarSide, public BrokerEvents {
public:
    Bridge(BridgeConfig config, std::filesystem::path folder, const Say& say)
        : config_(std::move(config)), folder_(std::move(folder)), say_(say),
          platform_(win32::Win32Platform::forCurrentThread()) {}

    ~Bridge() override {
        SetConsoleCtrlHandler(&onConsoleSignal, FALSE);
        consoleTarget = nullptr;
    }

    BridgeEnd run() {
        if (const auto borne = importedTitleInUse()) {
            say("the imported title " + titled(*borne) + " is borne by a window on this desktop already");
            return BridgeEnd::titleInUse;
        }
        try {
            openJournal();
            createBridgeWindow();
            createProxyEnds();
            connect();
        } catch (const std::exception& failure) {
            say(failure.what());
            return BridgeEnd::failed;
        }
        catchInterrupts();
        loop_.run();
        return end_;
    }

private:
    struct FarDesk {
        Presence presence = Presence::unknown;
        std::unique_ptr<bridge::OutboundStream> outbound;
        std::unique_ptr<bridge::InboundStream> inbound;
    };

    void say(const std::string& line) const { say_("bridge " + config_.desk.id + ": " + line); }

    // ---- start -------------------------------------------------------------

    std::optional<std::u16string> importedTitleInUse() const {
        for (const auto& imported : config_.imports)
            if (FindWindowW(nullptr, wide(imported.title).c_str())) return imported.title;
        return std::nullopt;
    }

    void openJournal() {
        const auto folder = besideConfig(folder_, config_.desk.journal);
        try {
            journal_ = std::make_unique<bridge::Journal>(folder, config_.desk.journalLimit);
        } catch (const bridge::JournalError& error) {
            throw std::runtime_error("cannot open the journal in " + folder.string() + ": " + error.what());
        }
        settings_.maxTextBytes = config_.desk.maxText;
        for (const auto& desk : journal_->outboundDesks()) {
            outboundTo(desk);
            if (const auto held = journal_->unacknowledged(desk).size())
                say("the journal holds " + std::to_string(held) + (held == 1 ? " text" : " texts") + " for desk " +
                    desk + " not yet acknowledged");
        }
        for (const auto& imported : config_.imports) outboundTo(imported.desk);
    }

    void createBridgeWindow() {
        const std::wstring title = L"kvos bridge " + wide(winutil::fromUtf8(config_.desk.id));
        const bool made = window_.create(bridgeWindowClass, title, [this](UINT message, WPARAM, LPARAM, LRESULT& result) {
            return onBridgeWindowMessage(message, result);
        });
        if (!made) throw std::runtime_error("cannot create the bridge's window");
        delivery_ = std::make_unique<UnitDataDelivery>(platform_, win32::fromHwnd(window_.hwnd()),
                                                       winutil::utf16(title));
    }

    void createProxyEnds() {
        for (const auto& imported : config_.imports) {
            auto& window = *proxyWindows_.emplace_back(std::make_unique<hosting::HostWindow>());
            if (!window.create(proxyWindowClass, wide(imported.title)))
                throw std::runtime_error("cannot create the window " + titled(imported.title));
            auto& proxy = *proxies_.emplace_back(
                std::make_unique<ProxyEnd>(platform_, win32::fromHwnd(window.hwnd()), imported.title, *this));
            if (!proxy.hooked()) throw std::runtime_error("cannot take over the window " + titled(imported.title));
        }
        streamTimer_ = platform_.createTimer(streamTick, true, [this] { tickStreams(); });
    }

    void connect() {
        link_ = std::make_unique<BrokerLink>(endpointOf(config_, folder_), sessionOf(config_, folder_), window_.hwnd(),
                                             *this);
        std::vector<mqtt::TopicFilter> filters;
        for (const auto& topic : bridge::subscriptionsOf(config_.desk.id)) filters.push_back({topic, 1});
        say("connecting to " + brokerText(config_) + " with " + std::to_string(config_.imports.size()) +
            " imported and " + std::to_string(config_.exports.size()) + " exported titles");
        link_->start(std::move(filters));
    }

    void catchInterrupts() {
        consoleTarget = window_.hwnd();
        SetConsoleCtrlHandler(&onConsoleSignal, TRUE);
    }

    bool onBridgeWindowMessage(UINT message, LRESULT& result) {
        if (message == BrokerLink::handOverMessage) {
            if (link_) link_->runHandedOver();
        } else if (message == interruptMessage) {
            stopCleanly();
        } else {
            return false;
        }
        result = 0;
        return true;
    }

    // A clean end says the desk is offline itself: the broker drops the will.
    void stopCleanly() {
        if (loop_.stopped()) return;
        say("stopping");
        link_->publish(bridge::presenceTopic(config_.desk.id), std::string(bridge::presenceOffline), true);
        link_->disconnect();
        end_ = BridgeEnd::interrupted;
        loop_.stop();
        PostQuitMessage(0);
    }

    // ---- the streams -------------------------------------------------------

    bridge::Publish publisher() {
        return [this](const std::string& topic, const std::string& payload) { link_->publish(topic, payload); };
    }

    FarDesk& farDesk(const std::string& id) { return desks_[id]; }

    bridge::OutboundStream& outboundTo(const std::string& desk) {
        FarDesk& remote = farDesk(desk);
        if (!remote.outbound) {
            remote.outbound = std::make_unique<bridge::OutboundStream>(*journal_, config_.desk.id, desk, publisher(), settings_);
            if (linkUp_) remote.outbound->linkUp(StreamClock::now());
        }
        return *remote.outbound;
    }

    bridge::InboundStream& inboundFrom(const std::string& desk) {
        FarDesk& remote = farDesk(desk);
        if (!remote.inbound) {
            remote.inbound = std::make_unique<bridge::InboundStream>(
                *journal_, config_.desk.id, desk, [this, desk](const Envelope& envelope) { return deliver(desk, envelope); },
                publisher(), settings_);
        }
        return *remote.inbound;
    }

    void tickStreams() {
        const auto now = StreamClock::now();
        const bool resendsDue = link_ && link_->keepingUp();
        for (auto& [id, remote] : desks_) {
            if (remote.outbound && resendsDue) remote.outbound->tick(now);
            if (remote.inbound) remote.inbound->tick(now);
        }
    }

    // Done with in every case: a title not exported, or one no window here
    // bears, gets nothing, as a local send to it would reach nothing.
    bool deliver(const std::string& fromDesk, const Envelope& envelope) {
        if (envelope.kind != EnvelopeKind::unitData) return true;
        if (!config_.isExported(envelope.destinationTitle)) {
            say("dropped unit data from " + fromDesk + " to " + titled(envelope.destinationTitle) +
                ", which this desk does not export");
            return true;
        }
        const std::int32_t result = delivery_->deliver(envelope.destinationTitle, envelope.text);
        if (result != resOk)
            say("unit data from " + fromDesk + " to " + titled(envelope.destinationTitle) + " answered " +
                std::to_string(result));
        return true;
    }

    // ---- what the proxy ends offer ----------------------------------------

    FarAnswer offer(const FarMessage& message) override {
        if (message.kind != FarMessageKind::unitData) return connections(message);
        const auto* imported = config_.importOf(message.proxyTitle);
        if (!imported) return FarAnswer::unreachable;
        // Out of the broker's reach, what was heard last may be over: a broker
        // that stops publishes every client's will, the far bridge's too.
        if (linkUp_ && farDesk(imported->desk).presence == Presence::offline) return FarAnswer::unreachable;
        Envelope envelope;
        envelope.kind = EnvelopeKind::unitData;
        envelope.sourceTitle = message.peerTitle;
        envelope.destinationTitle = imported->title;
        envelope.text = message.data;
        try {
            return outboundTo(imported->desk).accept(std::move(envelope), StreamClock::now()) ==
                           bridge::Acceptance::accepted
                       ? FarAnswer::accepted
                       : FarAnswer::refused;
        } catch (const bridge::JournalError& error) {
            say(std::string("the journal refused a text: ") + error.what());
            return FarAnswer::refused;
        }
    }

    // Connections do not travel yet: a program here that opens one to an
    // imported title finds no one there.
    FarAnswer connections(const FarMessage&) { return FarAnswer::unreachable; }

    // ---- what the broker says -----------------------------------------------

    void linkUp(bool sessionPresent) override {
        linkUp_ = true;
        say(std::string("connected to the broker") + (sessionPresent ? " (session resumed)" : ""));
        link_->publish(bridge::presenceTopic(config_.desk.id), std::string(bridge::presenceOnline), true);
        const auto now = StreamClock::now();
        for (auto& [id, remote] : desks_)
            if (remote.outbound) remote.outbound->linkUp(now);
    }

    void subscribed() override {
        if (!announced_) say("online");
        announced_ = true;
    }

    void linkDown(const std::string& why) override {
        if (linkUp_) say("lost the broker: " + why);
        linkUp_ = false;
        for (auto& [id, remote] : desks_)
            if (remote.outbound) remote.outbound->linkDown();
    }

    void stopped(const std::string& why) override {
        say("the broker cannot be used: " + why);
        end_ = BridgeEnd::failed;
        loop_.stop();
        PostQuitMessage(0);
    }

    void arrived(const std::string& topic, const std::string& payload) override {
        const auto parsed = bridge::parseTopic(topic);
        if (!parsed) return;
        if (parsed->kind == bridge::TopicKind::presence) return presenceOf(parsed->toDesk, payload);
        if (parsed->toDesk != config_.desk.id || parsed->fromDesk == config_.desk.id) return;
        // max_text bounds what this desk's programs send; a far desk may take
        // longer texts, which its sends were answered 0 for.
        const auto decoded = bridge::decodeEnvelope(payload);
        if (!decoded.envelope) {
            say("refused an envelope from " + parsed->fromDesk + ": " + std::string(decoded.refusal));
            return;
        }
        const auto now = StreamClock::now();
        if (parsed->kind == bridge::TopicKind::acknowledgements)
            outboundTo(parsed->fromDesk).acknowledged(*decoded.envelope, now);
        else
            inboundFrom(parsed->fromDesk).arrived(std::move(*decoded.envelope), now);
    }

    void presenceOf(const std::string& desk, const std::string& payload) {
        if (desk == config_.desk.id) return;
        const Presence now = payload == bridge::presenceOnline    ? Presence::online
                             : payload == bridge::presenceOffline ? Presence::offline
                                                                  : Presence::unknown;
        FarDesk& remote = farDesk(desk);
        if (remote.presence != now && now != Presence::unknown)
            say("desk " + desk + " is " + payload);
        remote.presence = now;
    }

    BridgeConfig config_;
    std::filesystem::path folder_;
    const Say& say_;
    Platform& platform_;
    bridge::StreamSettings settings_;
    std::unique_ptr<bridge::Journal> journal_;
    std::map<std::string, FarDesk> desks_;

    hosting::MessageLoop loop_;
    hosting::HostWindow window_;
    std::unique_ptr<UnitDataDelivery> delivery_;
    std::vector<std::unique_ptr<hosting::HostWindow>> proxyWindows_;
    // After the windows: a proxy end gives its window back as it goes.
    std::vector<std::unique_ptr<ProxyEnd>> proxies_;
    std::unique_ptr<Timer> streamTimer_;
    // Last: its thread ends before anything it hands calls to goes.
    std::unique_ptr<BrokerLink> link_;
    bool linkUp_ = false;
    bool announced_ = false;
    BridgeEnd end_ = BridgeEnd::interrupted;
};

}  // namespace

BridgeEnd runBridge(const std::wstring& configPath, const Say& say) {
    const std::filesystem::path configFile(configPath);
    const auto text = readWholeFile(configFile);
    if (!text) {
        say("cannot read the configuration file " + configFile.string());
        return BridgeEnd::configRefused;
    }
    BridgeConfig config;
    try {
        config = bridge::parseBridgeConfig(*text);
    } catch (const bridge::BridgeConfigError& error) {
        say(configFile.filename().string() + ": " + error.what());
        return BridgeEnd::configRefused;
    }
    std::error_code ignored;
    const auto folder = std::filesystem::absolute(configFile, ignored).parent_path();
    Bridge bridge(std::move(config), folder, say);
    return bridge.run();
}

}  // namespace kvos::bridgeproc
