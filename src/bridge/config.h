// The bridge's configuration: an ini file of four sections, read by
// parseBridgeConfig. Every key, its section, default and meaning are in
// bridgeConfigKeys (config.cpp), the one table that the parser reads and
// the guide shows; [export] and [import] hold lines of titles instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kvos::bridge {

struct BrokerUrl {
    bool tls = false;  // mqtts://
    std::string host;
    std::uint16_t port = 0;

    // mqtt://HOST:PORT or mqtts://HOST:PORT, an IPv6 host in brackets.
    std::string text() const;
    bool operator==(const BrokerUrl&) const = default;
};

enum class PasswordProtection {
    none,   // the file holds the password as text (its first line)
    dpapi,  // the file holds the password protected for the Windows user
};

struct PasswordFile {
    std::string path;  // empty: no password
    PasswordProtection protection = PasswordProtection::none;
};

struct TitleImport {
    std::u16string title;
    std::string desk;
};

struct BridgeConfig {
    struct Broker {
        // One broker, or the nodes of one cluster: the bridge links to the
        // first, and when a link cannot be opened or is lost, the next
        // attempt goes to the next, round the list.
        std::vector<BrokerUrl> urls;
        std::string caFile;
        std::string user;  // the desk id when not given
        PasswordFile password;
        std::chrono::seconds keepAlive{30};
    } broker;
    struct Desk {
        std::string id;
        std::size_t maxText = 1024 * 1024;
        std::string journal;  // relative paths are the config file's folder's
        std::uint64_t journalLimit = 64ull * 1024 * 1024;
        std::chrono::seconds hold{60};
        std::string log;  // empty: the console only; relative paths are the config file's folder's
    } desk;
    std::vector<std::u16string> exports;
    std::vector<TitleImport> imports;

    // The MQTT client id: one per desk, so a second bridge for the same desk
    // takes the session over rather than sharing it.
    std::string clientId() const;
    bool isExported(std::u16string_view title) const;
    const TitleImport* importOf(std::u16string_view title) const;
};

// A file that cannot be used: the line it failed on (the line of the
// section, or the last line, for something missing) and why.
class BridgeConfigError : public std::runtime_error {
public:
    BridgeConfigError(int line, const std::string& reason);
    int line() const { return line_; }
    const std::string& reason() const { return reason_; }

private:
    int line_;
    std::string reason_;
};

// The text of the file, UTF-8 (a leading byte-order mark is skipped).
// Blank lines and lines starting with ';' or '#' are skipped; keys and
// values are trimmed. Throws BridgeConfigError.
BridgeConfig parseBridgeConfig(std::string_view text);

// What a file that is used as it is most likely does not mean, one line each.
std::vector<std::string> warningsOf(const BridgeConfig& config);

struct BridgeConfigKey {
    std::string_view section;
    std::string_view key;
    std::string_view defaultValue;  // empty: required, or nothing when absent
    bool required;
    std::string_view meaning;
    void (*set)(BridgeConfig&, std::string_view value);  // throws the reason
};

extern const std::vector<BridgeConfigKey> bridgeConfigKeys;

// The password of a PasswordFile with protection `none`: its first line,
// without the line end. Throws std::runtime_error naming the file when it
// cannot be read; a protected file is read by the Windows bridge.
std::string readPlainPassword(const PasswordFile& file);

}  // namespace kvos::bridge
