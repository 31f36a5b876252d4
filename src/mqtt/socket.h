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
// socket itself is left as it is (the client's alone). A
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
    // `progress`: the broker took bytes (`taken` may still be 0 while a
    // part of one TLS record went); `timeout`: it took nothing meanwhile.
    enum class WriteStatus { progress, timeout, woken, error };
    virtual ~ByteStream() = default;
    virtual bool valid() const = 0;
    // Waits up to `timeout` for bytes and appends what came to `into`; a
    // wake of `wakeup` (when given) ends the wait early, as `woken`.
    virtual ReadStatus read(Bytes& into, std::chrono::milliseconds timeout, std::string& error,
                            Wakeup* wakeup = nullptr) = 0;
    // Waits up to `timeout` for room, then hands the system what it takes of
    // the front of `bytes` without waiting again; how many of them are done
    // with in `taken`. A broker that does not read leaves the socket full, so
    // a write never waits longer than its caller says. The bytes not taken
    // are offered again, unchanged, at the next call.
    virtual WriteStatus write(std::span<const std::uint8_t> bytes, std::size_t& taken, std::chrono::milliseconds timeout,
                              std::string& error, Wakeup* wakeup = nullptr) = 0;
    // All of `bytes`, failing when the broker takes nothing for `stall`.
    bool writeAll(std::span<const std::uint8_t> bytes, std::chrono::milliseconds stall, std::string& error);
    virtual void close() = 0;
};

// Why a connection could not be opened, where the client tells the causes
// apart.
enum class ConnectError { none, hostNotFound, refused, timedOut, other };

class Socket : public ByteStream {
public:
    Socket() = default;
    ~Socket() override { Socket::close(); }
    Socket(Socket&& other) noexcept : handle_(other.handle_) { other.handle_ = invalid; }
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // A connection within `timeout`, or an invalid socket, why in `error`
    // and which cause in `cause`.
    static Socket connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout, std::string& error,
                          ConnectError& cause);

    bool valid() const override { return handle_ != invalid; }
    ReadStatus read(Bytes& into, std::chrono::milliseconds timeout, std::string& error, Wakeup* wakeup = nullptr) override;
    WriteStatus write(std::span<const std::uint8_t> bytes, std::size_t& taken, std::chrono::milliseconds timeout,
                      std::string& error, Wakeup* wakeup = nullptr) override;
    void close() override;

private:
    static constexpr std::intptr_t invalid = -1;
    explicit Socket(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = invalid;
};

}  // namespace mqtt
