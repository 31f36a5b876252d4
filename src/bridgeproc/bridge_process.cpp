#include "bridgeproc/bridge_process.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "bridge/config.h"
#include "bridge/envelope.h"
#include "bridge/journal.h"
#include "bridge/lines.h"
#include "bridge/status.h"
#include "bridge/streams.h"
#include "bridge/titles.h"
#include "bridge/topics.h"
#include "bridge/utf8.h"
#include "bridgeproc/bridge_claims.h"
#include "bridgeproc/broker_link.h"
#include "bridgeproc/broker_login.h"
#include "bridgeproc/connection_relay.h"
#include "bridgeproc/password_file.h"
#include "bridgeproc/title_watch.h"
#include "bridgeproc/window_courier.h"
#include "hosting/host_window.h"
#include "hosting/message_loop.h"
#include "mqtt/codec.h"
#include "proxy/far_side.h"
#include "proxy/proxy_end.h"
#include "win32/hwnd_value.h"
#include "win32/win32_platform.h"
#include "winutil/text.h"
#include "winutil/windows_headers.h"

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
// Posted to the bridge's window by a lane of the courier with a text done.
constexpr UINT deliveredMessage = WM_APP + 0x4D;
// Posted to the bridge's window by the title watch when what is borne changed.
constexpr UINT titlesChangedMessage = WM_APP + 0x4E;
// What far texts may hold of this desk's memory while they wait for their
// windows; past it, a stream waits to hand over more.
constexpr std::size_t waitingTextsBound = 64 * 1024 * 1024;
constexpr std::chrono::milliseconds streamTick{100};
// How long the bridge waits for its own presence to come back from the
// broker before it warns that the broker drops what it writes.
constexpr std::chrono::seconds ownPresenceWait{5};
// How long the broker may be out of reach before the connections across it
// are given up, each program here told reason 3. A far program or bridge
// lost meanwhile must still reach the program here within 10 s: this bound,
// then the program's supervision, which ends the connection at its next
// pass when it is quiet (a second) but only at its sixth silent pass when it
// sends on every pass (7 s). A restarted broker is back, and the client
// with it, within a second or so, which cuts nothing; a network blip is not
// even seen until the keep-alive finds the broker silent.
constexpr std::chrono::milliseconds brokerLossBound{3000};
// A broker that stops publishes every client's will as it goes, so a far
// desk's "offline" comes just before this bridge loses its own link, or
// comes again from the broker's store once the link is back. An offline is
// taken as the far desk's end only once this long has passed with the link
// up; one heard with a loss of the link is doubted until the link has been
// back for brokerLossBound, the time the far bridge has to come back too
// and say it is online in the same run.
constexpr std::chrono::milliseconds offlineSettle{1000};
// A flood of envelopes refused is told in one line so often, with the count.
constexpr std::chrono::seconds refusalLinesApart{10};
// How often the bridge looks which exported titles a window bears
// (TitleWatch). The far desk's window of a title goes within this and a trip
// through the broker of the program's end, so a send there gets 101 within
// a second.
constexpr std::chrono::milliseconds titlesLookupPeriod{250};
// The journal is said to be filling at this share of its bound, and to be
// back once under the lower one: a journal that hovers at one share is not
// a line per text.
constexpr std::uint64_t journalHighPercent = 80;
constexpr std::uint64_t journalBackPercent = 70;
// Every line of `kvos bridge` is the program's: the console shows which.
constexpr char programPrefix[] = "kvos: ";

std::wstring wide(std::u16string_view text) { return std::wstring(winutil::wideView(text)); }

// What was refused since its line was last said, said at most every
// refusalLinesApart: a flood is one line so often, with its count.
struct RefusalTally {
    std::size_t count = 0;
    std::uint64_t bytes = 0;
    std::optional<StreamClock::time_point> said;

    bool due(StreamClock::time_point now) const {
        return count > 0 && (!said || now - *said >= refusalLinesApart);
    }
    // The count and bytes to say now, starting the next tally.
    std::pair<std::size_t, std::uint64_t> take(StreamClock::time_point now) {
        said = now;
        return {std::exchange(count, 0), std::exchange(bytes, 0)};
    }
};

// What another desk's ANSI page makes of a title, as its windows are found
// by it: a character the page lacks is its "?" (the platform's rule for this
// desk's own page). A page this one cannot convert to leaves it as it is.
std::u16string inCodePage(UINT page, std::u16string_view title) {
    if (title.empty()) return {};
    const DWORD flags = page == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
    const auto* wideTitle = reinterpret_cast<const wchar_t*>(title.data());
    const int length = static_cast<int>(title.size());
    std::string bytes(title.size() * 4, '\0');
    const int size = WideCharToMultiByte(page, flags, wideTitle, length, bytes.data(), static_cast<int>(bytes.size()),
                                         nullptr, nullptr);
    if (size <= 0) return std::u16string(title);
    std::u16string back(static_cast<std::size_t>(size), u'\0');
    const int units = MultiByteToWideChar(page, 0, bytes.data(), size, reinterpret_cast<wchar_t*>(back.data()), size);
    if (units <= 0) return std::u16string(title);
    back.resize(static_cast<std::size_t>(units));
    return back;
}
std::string titled(std::u16string_view text) { return "\"" + winutil::toUtf8(text) + "\""; }

// Links of a run start from its clock, so that the journal's envelopes of an
// earlier run name none of this one's.
std::int32_t firstLinkOfThisRun() {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return static_cast<std::int32_t>(now.count() & 0x3FFFFFFF) + 1;
}

// Names this run of the bridge in its presence, unlike any other run's.
std::string nameThisRun() {
    std::random_device random;
    const std::uint64_t bits = static_cast<std::uint64_t>(random()) << 32 ^ random() ^
                               static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
    return text;
}

bridge::DeskStatus identityOf(const BridgeConfig& config, const std::string& run) {
    bridge::DeskStatus status;
    status.desk = config.desk.id;
    status.kvos = KVOS_VERSION;
    status.run = run;
    status.started = bridge::isoTimeUtc(std::chrono::system_clock::now());
    for (const auto& exported : config.exports) status.exports.push_back(winutil::toUtf8(exported));
    for (const auto& imported : config.imports) status.imports.push_back({winutil::toUtf8(imported.title), imported.desk});
    return status;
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

bridge::LocalTime localNow() {
    SYSTEMTIME utc;
    SYSTEMTIME local;
    GetSystemTime(&utc);
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
    FILETIME utcTicks;
    FILETIME localTicks;
    SystemTimeToFileTime(&utc, &utcTicks);
    SystemTimeToFileTime(&local, &localTicks);
    const auto ticks = [](const FILETIME& time) {
        return static_cast<long long>(static_cast<unsigned long long>(time.dwHighDateTime) << 32 | time.dwLowDateTime);
    };
    constexpr long long ticksPerMinute = 10'000'000LL * 60;
    const long long offset = (ticks(localTicks) - ticks(utcTicks)) / ticksPerMinute;
    return {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond, local.wMilliseconds,
            static_cast<int>(offset)};
}

class Bridge final : public FarSide, public BrokerEvents {
public:
    Bridge(BridgeConfig config, std::filesystem::path folder, bridge::BridgeLines& lines)
        : config_(std::move(config)), folder_(std::move(folder)), lines_(lines),
          platform_(win32::Win32Platform::forCurrentThread()) {
        for (const auto& exported : config_.exports) exportsInPage_.push_back(inThisPage(exported));
    }

    ~Bridge() override {
        SetConsoleCtrlHandler(&onConsoleSignal, FALSE);
        consoleTarget = nullptr;
    }

    BridgeEnd run() {
        try {
            claimDeskAndJournal();
        } catch (const ClaimRefused& refusal) {
            say(refusal.what());
            return BridgeEnd::claimed;
        } catch (const std::exception& failure) {
            say(failure.what());
            return BridgeEnd::failed;
        }
        for (const auto& warning : bridge::warningsOf(config_)) say("warning: " + warning);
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
        std::string run;  // of its bridge, as its presence last named one
        // An offline heard and not taken yet (offlineSettle).
        std::optional<StreamClock::time_point> offlineHeard;
        bool offlineDoubted = false;
        bool retainedWatched = false;  // subscribed to its retained topics by name
        bool readsBatches = false;     // as its presence last said
        // The exported titles a window there bears, as it last said; none
        // until it said.
        std::optional<bridge::TitlesNotice> titles;
        std::unique_ptr<bridge::OutboundStream> outbound;
        std::unique_ptr<bridge::InboundStream> inbound;
        RefusalTally refused;  // beyond what its stream holds
    };

    // An imported title's window and its proxy end, open while the far desk
    // may bear the title.
    struct ImportedWindow {
        const bridge::TitleImport* import = nullptr;
        std::unique_ptr<hosting::HostWindow> window = {};
        // After the window: a proxy end gives its window back as it goes.
        std::unique_ptr<ProxyEnd> proxy = {};
        bool reopenRefused = false;
    };

    void say(const std::string& line) const { lines_.say(programPrefix + ("bridge " + config_.desk.id + ": ") + line); }

    // ---- start -------------------------------------------------------------

    std::optional<std::u16string> importedTitleInUse() const {
        for (const auto& imported : config_.imports)
            if (FindWindowW(nullptr, wide(imported.title).c_str())) return imported.title;
        return std::nullopt;
    }

    std::filesystem::path journalFolder() const { return besideConfig(folder_, config_.desk.journal); }

    // Before anything else, so that a second bridge changes nothing of the
    // first one's: not its journal, its windows or its place on the broker.
    void claimDeskAndJournal() {
        deskClaim_.emplace(config_.desk.id);
        journalLock_.emplace(journalFolder());
    }

    void openJournal() {
        const auto folder = journalFolder();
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
        status_ = std::make_unique<bridge::StatusKeeper>(identityOf(config_, run_), *journal_);
    }

    void createBridgeWindow() {
        const std::wstring title = L"kvos bridge " + wide(winutil::fromUtf8(config_.desk.id));
        const bool made = window_.create(bridgeWindowClass, title, [this](UINT message, WPARAM, LPARAM, LRESULT& result) {
            return onBridgeWindowMessage(message, result);
        });
        if (!made) throw std::runtime_error("cannot create the bridge's window" + hosting::windowFailureHint());
        // On a lane's thread; a mark the disk refuses is held and written
        // with the next write it takes (catchUpTheJournal).
        auto markDone = [journal = journal_.get()](const WindowCourier::Parcel& parcel) {
            journal->markDone(parcel.fromDesk, parcel.epoch, parcel.sequence);
        };
        courier_ = std::make_unique<WindowCourier>(config_.exports.size(), window_.hwnd(), deliveredMessage,
                                                   config_.desk.hold, waitingTextsBound, std::move(markDone));
    }

    void createProxyEnds() {
        for (const auto& imported : config_.imports) {
            auto& window = imported_.emplace_back(ImportedWindow{&imported});
            if (const auto failure = openWindowOf(window)) throw std::runtime_error(*failure);
        }
        ConnectionRelay::Bridge bridge;
        bridge.send = [this](const std::string& desk, Envelope envelope) { return sendTo(desk, std::move(envelope)); };
        bridge.importedEnd = [this](std::u16string_view title) { return importedEnd(title); };
        bridge.exported = [this](std::u16string_view title) { return exportedHere(title); };
        bridge.say = [this](const std::string& line) { say(line); };
        relay_ = std::make_unique<ConnectionRelay>(platform_, config_, *this, std::move(bridge), firstLinkOfThisRun());
        streamTimer_ = platform_.createTimer(streamTick, true, [this] { tickStreams(); });
        std::vector<std::string> ansiExports;
        for (const auto& exported : exportsInPage_) ansiExports.push_back(platform_.toAnsi(exported));
        titleWatch_ = std::make_unique<TitleWatch>(std::move(ansiExports), titlesLookupPeriod, window_.hwnd(),
                                                   titlesChangedMessage);
    }

    // Why it could not, or nothing.
    std::optional<std::string> openWindowOf(ImportedWindow& imported) {
        const std::u16string& title = imported.import->title;
        auto window = std::make_unique<hosting::HostWindow>();
        if (!window->create(proxyWindowClass, wide(title))) return "cannot create the window " + titled(title);
        auto proxy = std::make_unique<ProxyEnd>(platform_, win32::fromHwnd(window->hwnd()), title, *this);
        if (!proxy->hooked()) return "cannot take over the window " + titled(title);
        imported.window = std::move(window);
        imported.proxy = std::move(proxy);
        return std::nullopt;
    }

    static void closeWindowOf(ImportedWindow& imported) {
        imported.proxy.reset();
        imported.window.reset();
    }

    void connect() {
        link_ = std::make_unique<BrokerLink>(endpointsOf(config_, folder_), sessionOf(config_, folder_), window_.hwnd(),
                                             *this, &bridge::encodeEnvelopeBatch);
        std::vector<mqtt::TopicFilter> filters;
        for (const auto& topic : bridge::subscriptionsOf(config_.desk.id)) filters.push_back({topic, 1});
        // The desks known so far are those this one sends to, by the
        // configuration or the journal.
        for (auto& [id, remote] : desks_) {
            remote.retainedWatched = true;
            for (const auto& topic : bridge::retainedTopicsOf(id)) filters.push_back({topic, 1});
        }
        say("connecting to " + brokerText(config_) + " with " + std::to_string(config_.imports.size()) +
            " imported and " + std::to_string(config_.exports.size()) + " exported titles");
        link_->start(std::move(filters));
    }

    // What the status says for people, on change and at most every
    // StatusKeeper::period; nothing reads it.
    void publishStatus() {
        if (!linkUp_) return;
        // The desks it has streams with: every desk's presence is heard, and
        // a status of fifty desks would list them all.
        std::vector<std::pair<std::string, bool>> streamed;
        for (const auto& [id, remote] : desks_)
            if (remote.outbound || remote.inbound) streamed.emplace_back(id, remote.presence == Presence::online);
        status_->farDesks(std::move(streamed));
        if (const auto payload = status_->due(bridge::StatusKeeper::Clock::now()))
            link_->publish(bridge::statusTopic(config_.desk.id), *payload, true);
    }

    void noteAcceptance(const std::string& desk, bridge::Acceptance acceptance) {
        if (acceptance == bridge::Acceptance::accepted) return status_->sent(desk);
        status_->problem(desk, acceptance == bridge::Acceptance::tooLong
                                   ? "refused a text longer than max_text (" + std::to_string(config_.desk.maxText) + " bytes)"
                                   : "refused a text: the journal would pass journal_limit (" +
                                         std::to_string(config_.desk.journalLimit) + " bytes)");
    }

    void catchInterrupts() {
        consoleTarget = window_.hwnd();
        SetConsoleCtrlHandler(&onConsoleSignal, TRUE);
    }

    bool onBridgeWindowMessage(UINT message, LRESULT& result) {
        if (message == BrokerLink::handOverMessage) {
            // Deliveries first: what the round brings is acknowledged with them.
            recordDeliveries();
            if (link_) link_->runHandedOver();
            deliverArrivals();
        } else if (message == interruptMessage) {
            stopCleanly();
        } else if (message == deliveredMessage) {
            acknowledge(recordDeliveries());
        } else if (message == titlesChangedMessage) {
            publishTitlesBorne(titleWatch_->borne());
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
        link_->publish(bridge::statusTopic(config_.desk.id), status_->stopping(), true);
        link_->publish(bridge::presenceTopic(config_.desk.id), std::string(bridge::presenceOffline), true);
        link_->disconnect();
        end_ = BridgeEnd::interrupted;
        loop_.stop();
        PostQuitMessage(0);
    }

    // ---- the streams -------------------------------------------------------

    // What is joined goes to a bridge that said it reads batches.
    std::string joinedOnStreamTo(const std::string& desk) {
        return farDesk(desk).readsBatches ? bridge::streamTopic(desk, config_.desk.id) : std::string();
    }

    bridge::Publish publisherTo(const std::string& desk) {
        return [this, desk](const std::string& topic, const std::string& payload) {
            link_->publish(topic, payload, false, 1, joinedOnStreamTo(desk));
        };
    }

    // Acknowledgements go at QoS 0: each stands for all before it, and one
    // lost is made good by the next, by the far desk's resend or on the next
    // link, so the broker's own acknowledgement of it would only cost a
    // packet each way. One made while texts to that desk wait rides in
    // their batch: a broker that holds a second small write until the
    // first is acknowledged would hold the texts behind it.
    bridge::Publish acknowledgementPublisherTo(const std::string& desk) {
        return [this, desk](const std::string& topic, const std::string& payload) {
            link_->publish(topic, payload, false, 0, joinedOnStreamTo(desk));
        };
    }

    FarDesk& farDesk(const std::string& id) { return desks_[id]; }

    bridge::OutboundStream& outboundTo(const std::string& desk) {
        FarDesk& remote = farDesk(desk);
        if (!remote.outbound) {
            remote.outbound =
                std::make_unique<bridge::OutboundStream>(*journal_, config_.desk.id, desk, publisherTo(desk), settings_);
            if (linkUp_) remote.outbound->linkUp(StreamClock::now());
        }
        return *remote.outbound;
    }

    bridge::InboundStream& inboundFrom(const std::string& desk) {
        FarDesk& remote = farDesk(desk);
        if (!remote.inbound) {
            remote.inbound = std::make_unique<bridge::InboundStream>(
                *journal_, config_.desk.id, desk, [this, desk](const Envelope& envelope) { return deliver(desk, envelope); },
                acknowledgementPublisherTo(desk), settings_);
        }
        return *remote.inbound;
    }

    ProxyEnd* importedEnd(std::u16string_view title) {
        for (const auto& imported : imported_)
            if (imported.proxy && imported.proxy->title() == title) return imported.proxy.get();
        return nullptr;
    }

    // ---- the far desks' windows mirrored here ----------------------------

    // A far desk's bridge said it is offline, or that no window bears the
    // title: a send here gets 101 from the window system, as on one desk.
    // Not yet heard of, the desk may bear it.
    // The title is matched as the far desk matches what is sent to it: in
    // its page. Out of the broker's reach, an offline heard last may be over,
    // as sendTo has it.
    bool farMayBear(const FarDesk& remote, std::u16string_view title) const {
        if (remote.presence == Presence::offline && linkUp_) return false;
        if (!remote.titles) return true;
        const std::u16string wanted = inCodePage(remote.titles->codePage, title);
        return std::any_of(remote.titles->borne.begin(), remote.titles->borne.end(),
                           [&](const std::u16string& borne) { return bridge::sameTitle(borne, wanted); });
    }

    // A window whose proxy end has a connection open stays until it has
    // none: the far end's loss reaches the program here through it.
    void mirrorFarWindows() {
        for (auto& imported : imported_) {
            const bool wanted = farMayBear(farDesk(imported.import->desk), imported.import->title);
            if (wanted && !imported.proxy) reopenWindowOf(imported);
            if (!wanted && imported.proxy && !imported.proxy->inUse()) {
                say("closed the window " + titled(imported.import->title) + whyClosed(imported.import->desk));
                closeWindowOf(imported);
            }
        }
    }

    std::string whyClosed(const std::string& desk) {
        if (farDesk(desk).presence == Presence::offline) return " until desk " + desk + "'s bridge is back";
        return ": no window on desk " + desk + " bears that title";
    }

    void reopenWindowOf(ImportedWindow& imported) {
        const std::u16string& title = imported.import->title;
        if (FindWindowW(nullptr, wide(title).c_str())) {
            if (!imported.reopenRefused)
                say("the imported title " + titled(title) + " is borne by a window on this desktop: it is not "
                    "opened again while that window is there");
            imported.reopenRefused = true;
            return;
        }
        imported.reopenRefused = false;
        if (const auto failure = openWindowOf(imported)) {
            say(*failure);
            return;
        }
        say("opened the window " + titled(title) + " again: desk " + imported.import->desk +
            " has a window of that title");
    }

    // Said again on every link, since a broker may have lost what it kept.
    void publishTitlesBorne(const TitleWatch::Borne& borne) {
        if (!linkUp_) return;
        bridge::TitlesNotice notice{GetACP(), {}};
        for (std::size_t index = 0; index < exportsInPage_.size() && index < borne.size(); ++index)
            if (borne[index]) notice.borne.push_back(exportsInPage_[index]);
        if (notice == titlesSaid_) return;
        link_->publish(bridge::titlesTopic(config_.desk.id), bridge::titlesPayload(notice), true);
        titlesSaid_ = std::move(notice);
    }

    void titlesOf(const std::string& desk, const std::string& payload) {
        if (desk == config_.desk.id) return;
        auto notice = bridge::parseTitles(payload);
        if (!notice) return;
        farDesk(desk).titles = std::move(*notice);
        mirrorFarWindows();
    }

    void tickStreams() {
        const auto now = StreamClock::now();
        checkOwnPresence(now);
        settleOfflines(now);
        catchUpTheJournal();
        checkJournalFill();
        sayDropped(now);
        const bool resendsDue = link_ && link_->keepingUp();
        for (auto& [id, remote] : desks_) {
            if (remote.outbound) remote.outbound->farDeskOffline(remote.presence == Presence::offline, now);
            if (remote.outbound && resendsDue) remote.outbound->tick(now);
            if (remote.inbound) remote.inbound->tick(now);
            sayRefusals(id, remote, now);
        }
        if (brokerLostTooLong(now) && relay_->connections() > 0) {
            say("the broker has been out of reach for over " + std::to_string(brokerLossBound.count() / 1000) +
                " s: the connections across it are lost");
            relay_->loseAll();
        }
        relay_->tick();
        mirrorFarWindows();
        recordDeliveries();
        publishStatus();
    }

    // A disk that refuses the journal's marks holds up nothing but new
    // sends, which get 999: texts go on being delivered and acknowledged,
    // and their marks are written once the disk takes them.
    void catchUpTheJournal() {
        if (!journal_->marksUnwritten() && !journalBehind_) return;
        try {
            journal_->catchUp();
            say("the journal is written again");
            journalBehind_ = false;
        } catch (const bridge::JournalError& error) {
            if (!journalBehind_)
                say(std::string("the journal cannot be written: ") + error.what() + "; sends get 999 until there is room");
            journalBehind_ = true;
        }
    }

    bool brokerLostTooLong(StreamClock::time_point now) const {
        return !linkUp_ && now - linkDownSince_ > brokerLossBound;
    }

    // Windows here are found by their titles in this desk's ANSI page, so a
    // far title is matched as the page makes it, as a local send's would
    // be, and so are the exported ones: a character the page lacks is its
    // "?" on both sides.
    std::u16string inThisPage(std::u16string_view title) { return platform_.fromAnsi(platform_.toAnsi(title)); }

    bool exportedHere(std::u16string_view farTitle) { return exportIndexOf(farTitle).has_value(); }

    std::optional<std::size_t> exportIndexOf(std::u16string_view farTitle) {
        const std::u16string title = inThisPage(farTitle);
        for (std::size_t index = 0; index < exportsInPage_.size(); ++index)
            if (bridge::sameTitle(exportsInPage_[index], title)) return index;
        return std::nullopt;
    }

    // Unit data for an exported title is taken to the courier, which tells
    // when it is done with (recordDeliveries); a title not exported gets
    // nothing, as a local send to it would reach nothing.
    bridge::Handling deliver(const std::string& fromDesk, const Envelope& envelope) {
        if (envelope.kind != EnvelopeKind::unitData) {
            relay_->arrived(fromDesk, envelope);
            return bridge::Handling::done;
        }
        const auto lane = exportIndexOf(envelope.destinationTitle);
        if (!lane) {
            say("dropped unit data from " + fromDesk + " to " + titled(envelope.destinationTitle) +
                ", which this desk does not export");
            return bridge::Handling::done;
        }
        WindowCourier::Parcel parcel{fromDesk, envelope.epoch, envelope.sequence, envelope.destinationTitle,
                                     platform_.toAnsi(envelope.destinationTitle), {}};
        platform_.appendToAnsi(parcel.payload, envelope.text);
        parcel.payload.push_back('\0');
        return courier_->take(*lane, std::move(parcel)) ? bridge::Handling::taken : bridge::Handling::later;
    }

    // The desks whose texts were done with.
    std::set<std::string> recordDeliveries() {
        std::set<std::string> desks;
        courier_->finishDone([&](const WindowCourier::Done& done) {
            sayDelivery(done);
            inboundFrom(done.parcel.fromDesk).finished(done.parcel.epoch, done.parcel.sequence);
            desks.insert(done.parcel.fromDesk);
        });
        return desks;
    }

    // A lane told of what it did once it had nothing left: under a flood
    // the broker's next round acknowledges, but the last texts are not left
    // for the tick.
    void acknowledge(const std::set<std::string>& desks) {
        const auto now = StreamClock::now();
        for (const auto& desk : desks) inboundFrom(desk).tick(now);
    }

    void sayDelivery(const WindowCourier::Done& done) {
        const std::string what = "unit data from " + done.parcel.fromDesk + " to " + titled(done.parcel.title);
        const std::string hold = std::to_string(config_.desk.hold.count()) + " s";
        switch (done.outcome) {
            case WindowCourier::Outcome::delivered:
                if (done.answer != resOk) say(what + " answered " + std::to_string(done.answer));
                break;
            case WindowCourier::Outcome::noWindow:
                status_->problem(done.parcel.fromDesk, "dropped unit data to " + titled(done.parcel.title) +
                                                           ": no window bore the title within the hold");
                say("dropped " + what + ": no window bore the title within the hold of " + hold);
                break;
            case WindowCourier::Outcome::notAnswered:
                status_->problem(done.parcel.fromDesk, "dropped unit data to " + titled(done.parcel.title) +
                                                           ": its window did not take it within the hold");
                say("dropped " + what + ": its window did not take it within the hold of " + hold);
                break;
        }
    }

    // ---- what the proxy ends offer ----------------------------------------

    FarAnswer offer(const FarMessage& message) override {
        if (message.kind != FarMessageKind::unitData) return relay_->offer(message);
        const auto* imported = config_.importOf(message.proxyTitle);
        if (!imported) return FarAnswer::unreachable;
        Envelope envelope;
        envelope.kind = EnvelopeKind::unitData;
        envelope.sourceTitle = message.peerTitle;
        envelope.destinationTitle = imported->title;
        envelope.text = message.data;
        return sendTo(imported->desk, std::move(envelope));
    }

    // Unit data is kept for a far desk while the broker is out of reach; a
    // connection is not begun across a broker lost for longer than its
    // bound, since it would be given up at once.
    FarAnswer sendTo(const std::string& desk, Envelope envelope) {
        // Out of the broker's reach, what was heard last may be over: a broker
        // that stops publishes every client's will, the far bridge's too.
        if (linkUp_ && farDesk(desk).presence == Presence::offline) return FarAnswer::unreachable;
        if (envelope.kind == EnvelopeKind::connectRequest && brokerLostTooLong(StreamClock::now()))
            return FarAnswer::unreachable;
        try {
            const std::u16string title = envelope.destinationTitle;
            const std::size_t bytes = bridge::utf8Length(envelope.text);
            const auto acceptance = outboundTo(desk).accept(std::move(envelope), StreamClock::now());
            noteAcceptance(desk, acceptance);
            if (acceptance == bridge::Acceptance::accepted) return FarAnswer::accepted;
            saySendRefused(desk, title, bytes, acceptance);
            return FarAnswer::refused;
        } catch (const bridge::JournalError& error) {
            status_->problem(desk, std::string("the journal refused a text: ") + error.what());
            say(std::string("the journal refused a text: ") + error.what());
            return FarAnswer::refused;
        }
    }

    // A program that sends on at each 999 is a line every refusalLinesApart
    // for each cause.
    void saySendRefused(const std::string& desk, std::u16string_view title, std::size_t bytes,
                        bridge::Acceptance acceptance) {
        RefusalTally& tally = acceptance == bridge::Acceptance::tooLong ? tooLongRefused_ : journalFullRefused_;
        ++tally.count;
        const auto now = StreamClock::now();
        if (!tally.due(now)) return;
        const std::size_t count = tally.take(now).first;
        const std::string why =
            acceptance == bridge::Acceptance::tooLong
                ? "it is longer than max_text (" + std::to_string(config_.desk.maxText) + " bytes)"
                : "the journal holds " + std::to_string(journal_->held()) + " bytes of its bound of " +
                      std::to_string(journal_->limit()) + " (journal_limit)";
        say("refused a text of " + std::to_string(bytes) + " bytes to " + (title.empty() ? "" : titled(title) + " on ") +
            "desk " + desk + ", which got 999: " + why +
            (count > 1 ? " (" + std::to_string(count - 1) + " more refused since the last such line)" : ""));
    }

    void checkJournalFill() {
        const std::uint64_t held = journal_->held();
        const std::uint64_t limit = journal_->limit();
        const std::string amount = std::to_string(held) + " bytes of its bound of " + std::to_string(limit);
        if (!journalHigh_ && held * 100 >= limit * journalHighPercent) {
            journalHigh_ = true;
            say("the journal is " + std::to_string(journalHighPercent) + " % full: it holds " + amount +
                " for far desks that have not taken them; at the bound, sends get 999");
        } else if (journalHigh_ && held * 100 < limit * journalBackPercent) {
            journalHigh_ = false;
            say("the journal is back under " + std::to_string(journalBackPercent) + " % of its bound: it holds " + amount);
        }
    }

    // A broker that accepts the login but whose ACL gives the user other
    // topics than the desk's takes every publication and passes none on:
    // nothing shows it but this desk's own presence never coming back.
    void checkOwnPresence(StreamClock::time_point now) {
        if (ownPresenceSeen_ || !ownPresenceDue_ || now < *ownPresenceDue_) return;
        ownPresenceDue_.reset();
        say("warning: the broker did not pass back this desk's presence within " +
            std::to_string(ownPresenceWait.count()) + " s: it may be dropping what this bridge writes (does its ACL "
            "give the user " + config_.broker.user + " the topics of desk " + config_.desk.id + "?)");
    }

    // ---- what the broker says -----------------------------------------------

    void linkUp(bool sessionPresent) override {
        deliverArrivals();
        linkUp_ = true;
        ++links_;
        linkUpSince_ = StreamClock::now();
        reachFailures_.reached();
        say("connected to the broker " + config_.broker.urls[link_->linkedEndpoint()].text() +
            (sessionPresent ? " (session resumed)" : ""));
        link_->publish(bridge::presenceTopic(config_.desk.id), bridge::onlinePresence(run_), true);
        titlesSaid_.reset();
        publishTitlesBorne(titleWatch_->lookNow());
        status_->linked(config_.broker.urls[link_->linkedEndpoint()].text());
        status_->sayAgain();
        publishStatus();
        const auto now = StreamClock::now();
        if (!ownPresenceSeen_) ownPresenceDue_ = now + ownPresenceWait;
        for (auto& [id, remote] : desks_) {
            if (remote.outbound) remote.outbound->linkUp(now);
            if (remote.inbound) remote.inbound->linkUp(now);
        }
    }

    void subscribed() override {
        deliverArrivals();
        if (!announced_) say("online");
        announced_ = true;
    }

    // The loss of a link that was up is linkDown's line.
    void attemptFailed(const std::string& why, std::size_t endpoint, std::chrono::milliseconds retryIn) override {
        if (linkUp_ || !reachFailures_.due(endpoint, why, StreamClock::now())) return;
        say(bridge::unreachableLine(config_.broker.urls[endpoint].text(), why, retryIn));
    }

    void linkDown(const std::string& why) override {
        deliverArrivals();
        if (linkUp_) {
            say("lost the broker: " + why);
            linkDownSince_ = StreamClock::now();
        }
        linkUp_ = false;
        status_->unlinked();
        ownPresenceDue_.reset();
        mirrorFarWindows();
        for (auto& [id, remote] : desks_) {
            if (remote.offlineHeard) remote.offlineDoubted = true;
            if (remote.outbound) remote.outbound->linkDown();
        }
    }

    void stopped(const std::string& why) override {
        deliverArrivals();
        say("the broker cannot be used: " + why);
        end_ = BridgeEnd::failed;
        loop_.stop();
        PostQuitMessage(0);
    }

    // What the far desks' streams bring is gathered over one hand-over and
    // delivered at its end (deliverArrivals), so that each stream
    // acknowledges it once; anything else the broker says is taken in turn
    // after what came before it.
    void arrived(const std::string& topic, const std::string& payload) override {
        const auto parsed = bridge::parseTopic(topic);
        if (!parsed || parsed->kind == bridge::TopicKind::status) return;
        if (parsed->kind != bridge::TopicKind::stream) deliverArrivals();
        if (parsed->kind == bridge::TopicKind::presence) return presenceOf(parsed->toDesk, payload);
        if (parsed->kind == bridge::TopicKind::titles) return titlesOf(parsed->toDesk, payload);
        if (parsed->toDesk != config_.desk.id || parsed->fromDesk == config_.desk.id) return;
        watchRetained(parsed->fromDesk);
        // max_text bounds what this desk's programs send; a far desk may take
        // longer texts, which its sends were answered 0 for. One this
        // process has no room for is refused like a damaged one: the far
        // desk sends it again, as for one the broker lost.
        try {
            if (parsed->kind == bridge::TopicKind::stream && bridge::isEnvelopeBatch(payload))
                return arrivedTogether(parsed->fromDesk, payload);
            arrivedAlone(*parsed, payload);
        } catch (const std::bad_alloc&) {
            say("refused an envelope from " + parsed->fromDesk + ": no memory for its " +
                std::to_string(payload.size()) + " bytes");
        }
    }

    void arrivedAlone(const bridge::ParsedTopic& topic, std::string_view payload) {
        auto decoded = bridge::decodeEnvelope(payload);
        if (!decoded.envelope) {
            status_->problem(topic.fromDesk, "refused an envelope: " + std::string(decoded.refusal));
            say("refused an envelope from " + topic.fromDesk + ": " + std::string(decoded.refusal));
            return;
        }
        if (topic.kind == bridge::TopicKind::acknowledgements)
            outboundTo(topic.fromDesk).acknowledged(*decoded.envelope, StreamClock::now());
        else
            arrivals_[topic.fromDesk].push_back(std::move(*decoded.envelope));
    }

    // A batch is its envelopes come one after the other, the far desk's
    // acknowledgements of this desk's stream among them; a broken one is
    // refused alone, as it would have been on its own.
    void arrivedTogether(const std::string& desk, std::string_view payload) {
        const auto split = bridge::splitEnvelopeBatch(payload);
        if (split.envelopes.empty()) {
            say("refused an envelope from " + desk + ": " + std::string(split.refusal));
            return;
        }
        for (const std::string_view envelope : split.envelopes) {
            auto decoded = bridge::decodeEnvelope(envelope);
            if (!decoded.envelope)
                say("refused an envelope from " + desk + ": " + std::string(decoded.refusal));
            else if (decoded.envelope->kind == EnvelopeKind::acknowledgement)
                outboundTo(desk).acknowledged(*decoded.envelope, StreamClock::now());
            else
                arrivals_[desk].push_back(std::move(*decoded.envelope));
        }
    }

    void watchRetained(const std::string& desk) {
        FarDesk& remote = farDesk(desk);
        if (remote.retainedWatched) return;
        remote.retainedWatched = true;
        std::vector<mqtt::TopicFilter> filters;
        for (const auto& topic : bridge::retainedTopicsOf(desk)) filters.push_back({topic, 1});
        link_->subscribe(std::move(filters));
    }

    // Taken out first: a delivery waits for the program, and the window
    // thread answers the messages sent to it meanwhile.
    void deliverArrivals() {
        if (arrivals_.empty()) return;
        auto round = std::exchange(arrivals_, {});
        const auto now = StreamClock::now();
        for (auto& [desk, envelopes] : round) {
            FarDesk& remote = farDesk(desk);
            const std::size_t count = envelopes.size();
            try {
                remote.refused.count += inboundFrom(desk).arrivedTogether(std::move(envelopes), now);
            } catch (const std::bad_alloc&) {
                say("refused " + std::to_string(count) + " envelope(s) from " + desk + ": no memory to hold them");
            }
            sayRefusals(desk, remote, now);
        }
    }

    void droppedWhileBehind(std::size_t publications, std::uint64_t bytes) override {
        dropped_.count += publications;
        dropped_.bytes += bytes;
        sayDropped(StreamClock::now());
    }

    void sayDropped(StreamClock::time_point now) {
        if (!dropped_.due(now)) return;
        const auto [count, bytes] = dropped_.take(now);
        say("dropped " + std::to_string(count) + (count == 1 ? " long publication" : " long publications") + " (" +
            std::to_string(bytes) + " bytes) that came while the bridge was behind; the far desks send them again");
    }

    void sayRefusals(const std::string& desk, FarDesk& remote, StreamClock::time_point now) {
        if (!remote.refused.due(now)) return;
        const std::size_t count = remote.refused.take(now).first;
        say("refused " + std::to_string(count) + (count == 1 ? " envelope" : " envelopes") + " from " + desk +
            " beyond what its stream holds out of order; the missing ones are asked for again");
    }

    void presenceOf(const std::string& desk, const std::string& payload) {
        const auto notice = bridge::parsePresence(payload);
        if (desk == config_.desk.id) {
            if (notice && notice->online && notice->run == run_) ownPresenceSeen_ = true;
            return;
        }
        FarDesk& remote = farDesk(desk);
        if (!notice) {
            remote.presence = Presence::unknown;
            return;
        }
        if (!notice->online) return holdOffline(remote);
        remote.offlineHeard.reset();
        remote.readsBatches = notice->readsBatches;
        // Online again with no will between: the connections to the run
        // before are gone all the same, its stand-ins with it.
        const bool newRun = !notice->run.empty() && !remote.run.empty() && notice->run != remote.run;
        if (!notice->run.empty()) remote.run = notice->run;
        // What its bridge had taken into delivery may have gone with the run
        // before.
        const bool cameBack = remote.presence == Presence::offline || newRun;
        const bool changed = remote.presence != Presence::online;
        remote.presence = Presence::online;
        // Before it is said: a program told of it finds the windows as they
        // are now.
        mirrorFarWindows();
        if (changed)
            say("desk " + desk + " is " + std::string(bridge::presenceOnline));
        else if (newRun)
            say("desk " + desk + " is online in a new run of its bridge");
        if (newRun) relay_->loseDesk(desk);
        if (cameBack && remote.outbound) remote.outbound->farRestarted(StreamClock::now());
    }

    void holdOffline(FarDesk& remote) {
        if (remote.presence == Presence::offline || remote.offlineHeard) return;
        const auto now = StreamClock::now();
        remote.offlineHeard = now;
        remote.offlineDoubted = links_ > 1 && now - linkUpSince_ < brokerLossBound;
    }

    void settleOfflines(StreamClock::time_point now) {
        if (!linkUp_) return;
        for (auto& [id, remote] : desks_) {
            if (!remote.offlineHeard) continue;
            const bool settled = remote.offlineDoubted ? now - linkUpSince_ >= brokerLossBound
                                                       : now - *remote.offlineHeard >= offlineSettle;
            if (settled) takeOffline(id, remote);
        }
    }

    void takeOffline(const std::string& desk, FarDesk& remote) {
        remote.offlineHeard.reset();
        remote.presence = Presence::offline;
        mirrorFarWindows();
        say("desk " + desk + " is " + std::string(bridge::presenceOffline));
        relay_->loseDesk(desk);
    }

    BridgeConfig config_;
    const std::string run_ = nameThisRun();
    std::filesystem::path folder_;
    bridge::BridgeLines& lines_;
    Platform& platform_;
    std::vector<std::u16string> exportsInPage_;
    bridge::StreamSettings settings_;
    std::optional<DeskIdClaim> deskClaim_;
    std::optional<FolderLock> journalLock_;
    std::unique_ptr<bridge::Journal> journal_;
    std::unique_ptr<bridge::StatusKeeper> status_;
    bool journalBehind_ = false;
    std::map<std::string, FarDesk> desks_;
    std::map<std::string, std::vector<Envelope>> arrivals_;
    RefusalTally dropped_;  // long publications that came while the bridge was behind

    hosting::MessageLoop loop_;
    hosting::HostWindow window_;
    std::unique_ptr<WindowCourier> courier_;
    std::vector<ImportedWindow> imported_;
    // After the proxy ends, whose windows its stand-ins do not outlive.
    std::unique_ptr<ConnectionRelay> relay_;
    std::unique_ptr<Timer> streamTimer_;
    std::unique_ptr<TitleWatch> titleWatch_;
    std::optional<bridge::TitlesNotice> titlesSaid_;
    // Last: its thread ends before anything it hands calls to goes.
    std::unique_ptr<BrokerLink> link_;
    bool linkUp_ = false;
    int links_ = 0;  // made since the start; past the first, the broker went meanwhile
    StreamClock::time_point linkUpSince_;
    // Since the start, until the first link.
    StreamClock::time_point linkDownSince_ = StreamClock::now();
    bool announced_ = false;
    bridge::ReachFailures reachFailures_;
    RefusalTally tooLongRefused_;      // sends longer than max_text
    RefusalTally journalFullRefused_;  // sends past the journal's bound
    bool journalHigh_ = false;  // past journalHighPercent, not yet back under journalBackPercent
    bool ownPresenceSeen_ = false;
    std::optional<StreamClock::time_point> ownPresenceDue_;
    BridgeEnd end_ = BridgeEnd::interrupted;
};

}  // namespace

BridgeEnd runBridge(const std::wstring& configPath, const Say& console) {
    bridge::BridgeLines lines(console, &localNow);
    const auto say = [&](const std::string& line) { lines.say(programPrefix + line); };
    auto loaded = loadConfig(std::filesystem::path(configPath), say);
    if (!loaded) return BridgeEnd::configRefused;
    if (!loaded->config.desk.log.empty()) {
        try {
            lines.logTo(besideConfig(loaded->folder, loaded->config.desk.log));
        } catch (const std::exception& failure) {
            say("bridge " + loaded->config.desk.id + ": " + failure.what());
            return BridgeEnd::failed;
        }
    }
    Bridge bridge(std::move(loaded->config), loaded->folder, lines);
    return bridge.run();
}

bool bridgeRunsHere() { return FindWindowW(bridgeWindowClass, nullptr) != nullptr; }

}  // namespace kvos::bridgeproc
