// A TCP connection to the broker: the one seam between the client and the
// operating system, with POSIX sockets natively and Winsock on Windows.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "mqtt/codec.h"

namespace mqtt {

class Socket {
public:
    Socket() = default;
    ~Socket() { close(); }
    Socket(Socket&& other) noexcept : handle_(other.handle_) { other.handle_ = invalid; }
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // A connection within `timeout`, or an invalid socket and why in `error`.
    static Socket connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout, std::string& error);

    bool valid() const { return handle_ != invalid; }

    enum class ReadStatus { data, timeout, closed, error };
    // Waits up to `timeout` for bytes and appends what came to `into`.
    ReadStatus read(Bytes& into, std::chrono::milliseconds timeout, std::string& error);
    bool writeAll(std::span<const std::uint8_t> bytes, std::string& error);
    void close();

private:
    static constexpr std::intptr_t invalid = -1;
    explicit Socket(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = invalid;
};

}  // namespace mqtt
