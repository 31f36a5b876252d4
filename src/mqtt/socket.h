// The connection to the broker as the client uses it, and the TCP socket
// under it: the one seam between the client and the operating system, with
// POSIX sockets natively and Winsock on Windows. TLS (tls.h) is a stream
// over a socket.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "mqtt/codec.h"

namespace mqtt {

// Ends a wait of the client's thread from another thread: a handle that the
// wait polls beside the broker's socket, made readable by wake(). The
// socket itself is left as it is (blocking, and the client's alone). A
// pipe natively; on Windows a loopback UDP socket that sends to itself,
// since WSAPoll takes sockets only. Wakes that come before the wait are
// kept; many of them end one wait.
class Wakeup {
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    // Whether the handle could be made; without it nothing wakes a wait.
    bool valid() const { return readEnd_ != invalid; }
    // From any thread.
    void wake();
    // Waits up to `timeout` for a wake; whether one came (and is taken).
    bool wait(std::chrono::milliseconds timeout);

    // For the socket's own wait: what it polls, and taking what woke it.
    std::intptr_t handle() const { return readEnd_; }
    void take();

private:
    static constexpr std::intptr_t invalid = -1;
    std::intptr_t readEnd_ = invalid;
    std::intptr_t writeEnd_ = invalid;
    std::atomic<bool> pending_{false};
};

class ByteStream {
public:
    enum class ReadStatus { data, timeout, woken, closed, error };
    virtual ~ByteStream() = default;
    virtual bool valid() const = 0;
    // Waits up to `timeout` for bytes and appends what came to `into`; a
    // wake of `wakeup` (when given) ends the wait early, as `woken`.
    virtual ReadStatus read(Bytes& into, std::chrono::milliseconds timeout, std::string& error,
                            Wakeup* wakeup = nullptr) = 0;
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
    ReadStatus read(Bytes& into, std::chrono::milliseconds timeout, std::string& error, Wakeup* wakeup = nullptr) override;
    bool writeAll(std::span<const std::uint8_t> bytes, std::string& error) override;
    void close() override;

private:
    static constexpr std::intptr_t invalid = -1;
    explicit Socket(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = invalid;
};

}  // namespace mqtt
