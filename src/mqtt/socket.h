// The connection to the broker as the client uses it, and the TCP socket
// under it: the one seam between the client and the operating system, with
// POSIX sockets natively and Winsock on Windows. TLS (tls.h) is a stream
// over a socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "mqtt/codec.h"

namespace mqtt {

class ByteStream {
public:
    enum class ReadStatus { data, timeout, closed, error };
    virtual ~ByteStream() = default;
    virtual bool valid() const = 0;
    // Waits up to `timeout` for bytes and appends what came to `into`.
    virtual ReadStatus read(Bytes& into, std::chrono::milliseconds timeout, std::string& error) = 0;
    virtual bool writeAll(std::span<const std::uint8_t> bytes, std::string& error) = 0;
    virtual void close() = 0;
};

class Socket : public ByteStream {
public:
    Socket() = default;
    ~Socket() override { Socket::close(); }
    Socket(Socket&& other) noexcept : handle_(other.handle_) { other.handle_ = invalid; }
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // A connection within `timeout`, or an invalid socket and why in `error`.
    static Socket connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout, std::string& error);

    bool valid() const override { return handle_ != invalid; }
    ReadStatus read(Bytes& into, std::chrono::milliseconds timeout, std::string& error) override;
    bool writeAll(std::span<const std::uint8_t> bytes, std::string& error) override;
    void close() override;

private:
    static constexpr std::intptr_t invalid = -1;
    explicit Socket(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = invalid;
};

}  // namespace mqtt
