// The client over TLS through Schannel, under Wine, against a Mosquitto
// that tls_broker.sh started with certificates made for the run: the broker
// is reached when its certificate comes from the CA file and bears the name
// asked for, and refused with a clear error otherwise.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/client.h"

namespace {

using namespace std::chrono_literals;
using mqtt::Bytes;

// MQTT payloads and passwords are raw bytes here, so the text is copied character by character
// with no terminating zero. The length comes from the string, which lets the 40,000-character
// payload below go through unchanged.
Bytes bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The broker's folder, as Wine names it, and its listeners by the
// certificate each presents (tls_broker.sh says what is wrong with each).
struct TlsBroker {
    // Without the environment variable the constructor returns early and goodPort stays 0. Each
    // test asserts on that first, so a run without a broker fails with a message instead of
    // connecting to port 0.
    TlsBroker() {
        const char* dir = std::getenv("KVOS_MQTT_TLS_DIR");
        if (!dir) return;
        folder = dir;
        std::ifstream ports(folder + "/ports");
        std::string name;
        // The file holds pairs of a listener name and its port, split by white space. Reading ends
        // at the first pair that does not parse, including a port above 65535, and keeps the pairs
        // read before it. A name given twice keeps its last port.
        for (std::uint16_t port; ports >> name >> port;) listeners[name] = port;
        goodPort = port("server");
    }
    std::string file(const char* name) const { return folder + "/" + name; }
    // An unknown name gives 0, which callers check before they connect. The constructor uses this
    // lookup too, so it must run after the map is filled.
    std::uint16_t port(const std::string& listener) const {
        const auto found = listeners.find(listener);
        return found == listeners.end() ? 0 : found->second;
    }
    std::string folder;
    std::map<std::string, std::uint16_t> listeners;
    std::uint16_t goodPort = 0;
};

// Counts and stores what the client reports, so that the conditions given to pollUntil can look at
// it. Nothing here locks: a test must not read it while another thread polls the client. Tests
// declare it before the client, so it is destroyed after the client that reports to it.
class Recorder : public mqtt::SessionEvents {
public:
    void connected(bool) override { ++connects; }
    void message(const mqtt::Publish& publish) override { messages.push_back(std::string(publish.payload.begin(), publish.payload.end())); }
    void published(std::uint16_t) override { ++acknowledged; }
    void subscribed(std::uint16_t, const std::vector<std::uint8_t>&) override { ++subscriptions; }
    void connectionLost(const mqtt::Problem& problem) override { losses.push_back(problem); }
    void stopped(const mqtt::Problem& problem) override { stops.push_back(problem); }

    int connects = 0, acknowledged = 0, subscriptions = 0;
    std::vector<std::string> messages;
    std::vector<mqtt::Problem> losses, stops;
};

// The login shared by these tests. Tests that may overlap with another session change clientId on
// their copy, and only the password is a parameter, for the test of a refused login.
mqtt::SessionOptions alice(const char* password = "alice-secret") {
    mqtt::SessionOptions options;
    options.clientId = "tls-client";
    options.userName = "alice";
    options.password = bytes(password);
    options.keepAlive = 5s;
    options.backoff = {50ms, 400ms, 0.5};
    return options;
}

mqtt::Endpoint endpoint(std::uint16_t port, std::string caFile, std::string serverName) {
    return {"127.0.0.1", port, 10s, mqtt::TlsOptions{std::move(caFile), std::move(serverName)}};
}

TEST(MqttTls, ABrokerCertifiedByTheCaFileCarriesMessages) {
    const TlsBroker broker;
    ASSERT_NE(broker.goodPort, 0) << "no broker: KVOS_MQTT_TLS_DIR";
    Recorder events;
    mqtt::Client client(endpoint(broker.goodPort, broker.file("ca.pem"), "localhost"), alice(), events);
    // Waiting for a stop as well as a connect ends the wait at once on a refusal. The next
    // assertion then prints the reason rather than leaving only a timeout after 20 s.
    ASSERT_TRUE(client.pollUntil([&] { return events.connects == 1 || !events.stops.empty(); }, 20s));
    ASSERT_TRUE(events.stops.empty()) << events.stops[0].text();
    client.subscribe({{"kvos-test/tls", 1}});
    // The subscription has to be confirmed before anything is published: the broker forwards a
    // message only to subscriptions it already has, and this client is its own receiver.
    ASSERT_TRUE(client.pollUntil([&] { return events.subscriptions == 1; }, 10s));
    // Large enough to take several TLS records each way.
    const std::string large(40000, 'L');
    client.publish("kvos-test/tls", bytes("over TLS"), 1);
    // A TLS record carries at most 16,384 bytes of plaintext, so 40,000 bytes need at least three,
    // and the receiver has to join them again.
    client.publish("kvos-test/tls", bytes(large), 1);
    // The broker's acknowledgement of a message and its delivery back to this client may come in
    // either order, so both counts must reach 2 before the contents are checked.
    ASSERT_TRUE(client.pollUntil([&] { return events.messages.size() == 2 && events.acknowledged == 2; }, 10s));
    EXPECT_EQ(events.messages[0], "over TLS");
    EXPECT_EQ(events.messages[1], large);
    // A connection that broke on the way would be recorded here even if both messages arrived in
    // the end.
    EXPECT_TRUE(events.losses.empty());
}

// A round waiting on the TLS stream (nothing due for ten minutes) ends at a
// wake from another thread, and the stream carries on as before.
TEST(MqttTls, AWakeEndsARoundThatWaitsOnTheTlsStream) {
    const TlsBroker broker;
    ASSERT_NE(broker.goodPort, 0) << "no broker: KVOS_MQTT_TLS_DIR";
    Recorder events;
    auto options = alice();
    options.clientId = "tls-sleeper";
    options.keepAlive = 600s;
    mqtt::Client client(endpoint(broker.goodPort, broker.file("ca.pem"), "localhost"), options, events);
    ASSERT_TRUE(client.pollUntil([&] { return events.connects == 1 || !events.stops.empty(); }, 20s));
    ASSERT_TRUE(events.stops.empty()) << events.stops[0].text();
    client.subscribe({{"kvos-test/tls-wake", 1}});
    ASSERT_TRUE(client.pollUntil([&] { return events.subscriptions == 1; }, 10s));
    // The times are chosen so that only the wake can pass the test: the round may last 40 s, the
    // keep-alive is 600 s, and the assertion below waits 20 s. If it fails, the future's
    // destructor still waits for the round before the client is destroyed.
    auto round = std::async(std::launch::async, [&] { client.poll(40s); });
    // Gives the other thread time to enter the poll, so that the wake meets a round already
    // waiting.
    std::this_thread::sleep_for(100ms);
    client.wake();
    ASSERT_EQ(round.wait_for(20s), std::future_status::ready) << "the wake did not end the round";
    // Joins the round and rethrows anything it threw. Only after this may the test's own thread
    // use the client and read the recorder again.
    round.get();
    client.publish("kvos-test/tls-wake", bytes("after the wake"), 1);
    ASSERT_TRUE(client.pollUntil([&] { return events.messages.size() == 1; }, 10s));
    EXPECT_EQ(events.messages[0], "after the wake");
    EXPECT_TRUE(events.losses.empty());
}

// The certificate is good, so the handshake succeeds and the refusal comes from the broker's
// CONNACK, where MQTT 3.1.1 defines code 5 as not authorized. Hence the failure is refused, not
// tlsRefused as in the certificate cases.
TEST(MqttTls, AWrongPasswordOverTlsIsConnack5) {
    const TlsBroker broker;
    ASSERT_NE(broker.goodPort, 0) << "no broker: KVOS_MQTT_TLS_DIR";
    Recorder events;
    mqtt::Client client(endpoint(broker.goodPort, broker.file("ca.pem"), "localhost"), alice("wrong"), events);
    ASSERT_TRUE(client.pollUntil([&] { return !events.stops.empty(); }, 20s));
    EXPECT_EQ(events.stops[0].failure, mqtt::Failure::refused);
    EXPECT_EQ(events.stops[0].connackCode, 5);
}

// What `openssl s_client -purpose sslserver` with the name or address
// asked for takes, and nothing else; a refusal says why.
TEST(MqttTls, ACertificateIsTakenOnlyWhenSoundAndARefusalSaysWhy) {
    const TlsBroker broker;
    ASSERT_NE(broker.goodPort, 0) << "no broker: KVOS_MQTT_TLS_DIR";
    const std::string ca = broker.file("ca.pem");
    // A null reason marks a case that must connect. The loop compares the pointer, not text, so a
    // case that expects a refusal needs a non-null reason.
    constexpr const char* taken = nullptr;
    // Its own client id: a case taken must not push another test's client off.
    auto options = alice();
    options.clientId = "tls-certificates";
    const struct {
        const char* name;
        const char* listener;
        // Empty means that no CA file is given and the user's certificate store decides.
        std::string caFile;
        const char* serverName;  // empty: the address connected to, 127.0.0.1
        // A part of the refusal's text, searched for as a substring, so the rest of the message
        // may change freely.
        const char* reason;
    } cases[] = {
        {"a certificate of the CA file for the name asked", "server", ca, "localhost", taken},
        {"a CA file that did not issue it", "server", broker.file("other-ca.pem"), "localhost", "(unknown CA)"},
        {"the user's store, which lacks the CA", "server", "", "localhost", "unknown CA"},
        {"a certificate for another name", "wrong-name", ca, "localhost", "is not for localhost (name mismatch)"},
        {"another name asked for", "server", ca, "elsewhere.invalid", "(name mismatch)"},
        {"a CA file that is not there", "server", broker.file("missing.pem"), "localhost", "cannot read the CA file"},
        {"an expired certificate", "expired", ca, "localhost", "the broker's certificate has expired"},
        {"a certificate not yet valid", "not-yet-valid", ca, "localhost", "the broker's certificate is not yet valid"},
        {"issued by a certificate of the CA that is no CA", "under-non-ca", ca, "localhost", "which is not a CA"},
        {"a certificate for client authentication only", "client-only", ca, "localhost", "not for server authentication"},
        {"a self-signed certificate absent from the CA file", "self-signed", ca, "localhost", "is not issued by a CA of"},
        {"an IP address entry for the address connected to", "ip", ca, "", taken},
        {"an IP address entry for another address", "other-ip", ca, "", "is not for 127.0.0.1 (name mismatch)"},
        {"the address only as a DNS name", "dns-ip", ca, "", "is not for 127.0.0.1 (name mismatch)"},
        {"a name asked of a certificate for an address", "ip", ca, "localhost", "is not for localhost (name mismatch)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A missing listener means the broker was set up wrongly, so this ends the whole test. A
        // wrong result further down is only noted, and the remaining cases still run.
        ASSERT_NE(broker.port(c.listener), 0) << "no listener " << c.listener;
        Recorder events;
        // Made anew for each case, so counts start at zero. The client is destroyed at the end of
        // the round, before the next one uses the same client id.
        mqtt::Client client(endpoint(broker.port(c.listener), c.caFile, c.serverName), options, events);
        if (!client.pollUntil([&] { return !events.stops.empty() || events.connects > 0; }, 20s)) {
            ADD_FAILURE() << "neither taken nor refused within 20 s";
            continue;
        }
        const std::string refusal = events.stops.empty() ? "" : events.stops[0].text();
        if (c.reason == taken) {
            EXPECT_EQ(events.connects, 1) << "refused: " << refusal;
            continue;
        }
        // The wait ended on a stop or a connect, so no stop here means that the certificate was
        // accepted. Leaving now also keeps stops[0] below from reading an empty vector.
        if (events.stops.size() != 1u) {
            ADD_FAILURE() << "taken";
            continue;
        }
        EXPECT_EQ(events.connects, 0);
        EXPECT_EQ(events.stops[0].failure, mqtt::Failure::tlsRefused) << refusal;
        EXPECT_NE(refusal.find(c.reason), std::string::npos) << refusal;
    }
}

}  // namespace
