// What the broker tests run beside the client: a child process with its
// output on a pipe, and a Mosquitto of the test's own on a free loopback
// port, with a password file, an ACL and persistence in a folder of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mqtt_test {

class Child {
public:
    explicit Child(std::vector<std::string> argv);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The next line of its standard output, without the newline, or nothing
    // when it ended or `limit` passed first.
    std::optional<std::string> readLine(std::chrono::milliseconds limit);
    // Waits at most `limit` for it to end; its exit status, or -1 when it was
    // still running (and is then killed).
    int wait(std::chrono::milliseconds limit);
    void signal(int number);

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
};

// Runs a command to its end; its exit status.
int run(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::seconds(20));

// The users the broker knows, and what its ACL lets them do: both may use
// everything under kvos-test/, and nothing else.
inline constexpr const char* alice = "alice";
inline constexpr const char* alicePassword = "alice-secret";
inline constexpr const char* bob = "bob";
inline constexpr const char* bobPassword = "bob-secret";

class Broker {
public:
    Broker();
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    std::uint16_t port() const { return port_; }
    std::string portText() const { return std::to_string(port_); }

    // Stops it as an administrator would, so it saves its sessions.
    void stop();
    // Starts it again on the same port with the same database.
    void start();
    // Asks it to write its database now.
    void save();
    void freeze();
    void thaw();
    // Kills it where it stands: what it did not save is gone.
    void kill();
    std::string log() const;

private:
    bool launch();
    void reap(int signal);

    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace mqtt_test
