/*
 * Carries the client's TCP connection over Winsock, with a loopback datagram as the means to end a
 * wait from another thread. Sockets are non-blocking from connect on, so waiting happens in
 * WSAPoll, with the wake handle polled beside the broker's socket when there is one. Winsock must
 * be started before any other call, which both connecting and making a Wakeup see to through the
 * same function. wake() and take() share an atomic flag, so one datagram at most is under way.
 * Failures are reported by Winsock's error number, in the text handed back.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "mqtt/socket.h"

namespace mqtt {

namespace {

// Winsock is started once per process and left running until it ends.
bool winsockStarted(std::string& error) {
    // The initialiser of a local static runs once, even when threads arrive together. Its result
    // is kept, so a failed start is reported again at each later call and not retried.
    static int status = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (status != 0) error = "WSAStartup failed: " + std::to_string(status);
    return status == 0;
}

std::string lastError(const char* step) { return std::string(step) + ": Winsock error " + std::to_string(WSAGetLastError()); }

SOCKET handleOf(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

// A negative count would make WSAPoll wait without end, so it becomes 0; the cap of one day,
// 86,400,000 ms, fits an int.
int timeoutMs(std::chrono::milliseconds timeout) {
    return static_cast<int>(std::clamp<long long>(timeout.count(), 0, 24LL * 3600 * 1000));
}

ConnectError causeOf(int failure) {
    if (failure == WSAECONNREFUSED) return ConnectError::refused;
    if (failure == WSAETIMEDOUT) return ConnectError::timedOut;
    return ConnectError::other;
}

SOCKET connectWithin(const addrinfo& address, std::chrono::milliseconds timeout, std::string& error, ConnectError& cause) {
    cause = ConnectError::other;
    const SOCKET s = ::socket(address.ai_family, address.ai_socktype, address.ai_protocol);
    if (s == INVALID_SOCKET) return error = lastError("socket"), INVALID_SOCKET;
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    if (::connect(s, address.ai_addr, static_cast<int>(address.ai_addrlen)) != 0 && WSAGetLastError() != WSAEWOULDBLOCK) {
        // Cause and text are both taken before closesocket(), which may replace the last error.
        cause = causeOf(WSAGetLastError());
        error = lastError("connect");
        ::closesocket(s);
        return INVALID_SOCKET;
    }
    WSAPOLLFD wait{s, POLLWRNORM, 0};
    const int ready = ::WSAPoll(&wait, 1, timeoutMs(timeout));
    int failure = 0;
    int size = sizeof failure;
    if (ready <= 0) failure = ready == 0 ? WSAETIMEDOUT : WSAGetLastError();
    else ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure), &size);
    // Catches a poll that flags an error or hang-up while SO_ERROR still reads 0: without this the
    // dead socket would be returned as connected. No finer cause is known here, so it counts as
    // refused.
    if (failure == 0 && (wait.revents & (POLLERR | POLLHUP))) failure = WSAECONNREFUSED;
    if (failure != 0) {
        cause = causeOf(failure);
        error = "connect: Winsock error " + std::to_string(failure);
        ::closesocket(s);
        return INVALID_SOCKET;
    }
    // It stays non-blocking: a write takes what the system has room for
    // and waits in WSAPoll, where a wake ends it (Winsock has no
    // MSG_DONTWAIT); reads wait there too.
    const BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return s;
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = invalid;
    }
    return *this;
}

Socket Socket::connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout, std::string& error,
                       ConnectError& cause) {
    if (!winsockStarted(error)) return {};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    if (const int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); status != 0) {
        error = "cannot resolve " + host + ": Winsock error " + std::to_string(status);
        cause = ConnectError::hostNotFound;
        return {};
    }
    SOCKET s = INVALID_SOCKET;
    // Ends at the first address that connects; until then each attempt replaces the error and
    // cause of the one before, so the last failure is the one reported.
    for (const addrinfo* address = found; address && s == INVALID_SOCKET; address = address->ai_next)
        s = connectWithin(*address, timeout, error, cause);
    ::freeaddrinfo(found);
    if (s != INVALID_SOCKET) cause = ConnectError::none;
    return s == INVALID_SOCKET ? Socket{} : Socket{static_cast<std::intptr_t>(s)};
}

// A UDP socket on the loopback address that sends to itself: one handle
// for both ends, non-blocking, so that taking never waits.
Wakeup::Wakeup() {
    std::string ignored;
    // A Wakeup may be made before the first connection, so it starts Winsock itself. On any
    // failure here both ends stay invalid and valid() is false.
    if (!winsockStarted(ignored)) return;
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    u_long nonBlocking = 1;
    // The order matters: bind() with port 0 lets the system choose a free port, getsockname()
    // writes that port into the address, and connect() then aims the socket at itself. Being
    // connected, it also takes datagrams from that address alone, so other local senders do not
    // wake it.
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        ::closesocket(s);
        return;
    }
    readEnd_ = writeEnd_ = static_cast<std::intptr_t>(s);
}

Wakeup::~Wakeup() {
    // Both ends are the same socket, so it is closed once.
    if (valid()) ::closesocket(handleOf(readEnd_));
}

// One datagram stands for every wake until the waiter takes it.
void Wakeup::wake() {
    // exchange() lets only the first of several wakes through; the others find the flag set and
    // return without a socket call.
    if (!valid() || pending_.exchange(true)) return;
    const char byte = 1;
    ::send(handleOf(writeEnd_), &byte, 1, 0);
}

// While the flag is set no wake sends, so there is one datagram at most
// (each socket call costs a trip to the window server under Wine); it is
// taken before the flag is cleared: a wake in between finds the flag set and
// sends nothing, and its cause is seen by the caller, which looks for work
// after the wait.
void Wakeup::take() {
    char bytes[64];
    ::recv(handleOf(readEnd_), bytes, sizeof bytes, 0);
    pending_ = false;
}

bool Wakeup::wait(std::chrono::milliseconds timeout) {
    // With no handle to poll, the full time is slept, which keeps a looping caller from spinning.
    if (!valid()) {
        ::Sleep(static_cast<DWORD>(timeoutMs(timeout)));
        return false;
    }
    WSAPOLLFD wait{handleOf(readEnd_), POLLRDNORM, 0};
    if (::WSAPoll(&wait, 1, timeoutMs(timeout)) <= 0) return false;
    take();
    return true;
}

Socket::ReadStatus Socket::read(Bytes& into, std::chrono::milliseconds timeout, std::string& error, Wakeup* wakeup) {
    WSAPOLLFD wait[2] = {{handleOf(handle_), POLLRDNORM, 0}, {INVALID_SOCKET, POLLRDNORM, 0}};
    const bool wakeable = wakeup && wakeup->valid();
    if (wakeable) wait[1].fd = handleOf(wakeup->handle());
    // The second entry is counted only when it holds a real handle.
    const int ready = ::WSAPoll(wait, wakeable ? 2 : 1, timeoutMs(timeout));
    if (ready == 0) return ReadStatus::timeout;
    if (ready < 0) return error = lastError("WSAPoll"), ReadStatus::error;
    // The socket is silent, so the wake handle ended the wait, and wakeup is not null. When both
    // are ready the socket goes first and the datagram waits for the next call.
    if (wait[0].revents == 0) {
        wakeup->take();
        return ReadStatus::woken;
    }
    char buffer[16384];
    const int got = ::recv(handleOf(handle_), buffer, sizeof buffer, 0);
    // The socket does not block, so a poll that promised bytes and found none ends here. It is
    // reported as a timeout, perhaps before the time is up, and not as a lost connection.
    if (got < 0 && WSAGetLastError() == WSAEWOULDBLOCK) return ReadStatus::timeout;
    if (got == 0) return ReadStatus::closed;
    if (got < 0) return error = lastError("recv"), ReadStatus::error;
    into.insert(into.end(), buffer, buffer + got);
    return ReadStatus::data;
}

Socket::WriteStatus Socket::write(std::span<const std::uint8_t> bytes, std::size_t& taken, std::chrono::milliseconds timeout,
                                  std::string& error, Wakeup* wakeup) {
    taken = 0;
    const auto end = std::chrono::steady_clock::now() + timeout;
    WSAPOLLFD wait[2] = {{handleOf(handle_), POLLWRNORM, 0}, {INVALID_SOCKET, POLLRDNORM, 0}};
    const bool wakeable = wakeup && wakeup->valid();
    if (wakeable) wait[1].fd = handleOf(wakeup->handle());
    while (true) {
        // Rounded up, so a remainder of 0.4 ms waits 1 ms and does not spin on 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // Cleared so that the test below judges this pass alone.
        wait[0].revents = wait[1].revents = 0;
        const int ready = ::WSAPoll(wait, wakeable ? 2 : 1, timeoutMs(left));
        if (ready < 0) return error = lastError("WSAPoll"), WriteStatus::error;
        if (ready == 0) {
            if (std::chrono::steady_clock::now() >= end) return WriteStatus::timeout;
            continue;
        }
        if (wait[0].revents == 0) {
            wakeup->take();
            return WriteStatus::woken;
        }
        // send() takes its length as an int, so one call offers 65,536 bytes at most. Of 100,000
        // bytes at least 34,464 are left for the caller to offer again, going by taken.
        const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 16));
        const int sent = ::send(handleOf(handle_), reinterpret_cast<const char*>(bytes.data()), chunk, 0);
        if (sent > 0) {
            taken = static_cast<std::size_t>(sent);
            return WriteStatus::progress;
        }
        if (sent < 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
            // WSAPoll may report room that send() then denies; checking the deadline here too
            // keeps that from looping past the timeout.
            if (std::chrono::steady_clock::now() >= end) return WriteStatus::timeout;
            continue;
        }
        return error = lastError("send"), WriteStatus::error;
    }
}

void Socket::close() {
    if (handle_ == invalid) return;
    ::closesocket(handleOf(handle_));
    // Lets the destructor follow an explicit close without closing a handle that may since belong
    // to another socket.
    handle_ = invalid;
}

}  // namespace mqtt
