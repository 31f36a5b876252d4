/*
 * Opens, reads and writes TCP connections with POSIX calls, and lets another thread cut a wait
 * short through a pipe. Reads and writes first poll two descriptors, the broker's socket and the
 * pipe's read end, and what stirs decides whether bytes move or the call returns woken. Connecting
 * resolves the host and tries its addresses in turn until one answers. wake() and take() share one
 * atomic flag, which keeps at most one byte in the pipe. Failed system calls come back as a status
 * or an invalid socket, with a text.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "mqtt/socket.h"

namespace mqtt {

namespace {

std::string lastError(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

int timeoutMs(std::chrono::milliseconds timeout) {
    // poll() takes a negative timeout as waiting for ever, so a deadline already past becomes 0;
    // the upper bound, 86,400,000 ms, keeps the count within an int. -5 ms gives 0, and 48 hours
    // give 24.
    return static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 0, 24 * 3600 * 1000));
}

// A non-blocking connect, waited for within the timeout, then blocking again.
int connectWithin(const addrinfo& address, std::chrono::milliseconds timeout, std::string& error, ConnectError& cause) {
    cause = ConnectError::other;
    const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol);
    if (fd < 0) return error = lastError("socket"), -1;
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0 && errno != EINPROGRESS) {
        if (errno == ECONNREFUSED) cause = ConnectError::refused;
        // Built before close(), which may change errno.
        error = lastError("connect");
        ::close(fd);
        return -1;
    }
    pollfd wait{fd, POLLOUT, 0};
    const int ready = ::poll(&wait, 1, timeoutMs(timeout));
    int failure = 0;
    socklen_t size = sizeof failure;
    // A poll() that returns 0 sets no errno, so ETIMEDOUT is filled in by hand. A writable socket
    // only says that the attempt is over; SO_ERROR says whether it succeeded.
    if (ready <= 0) failure = ready == 0 ? ETIMEDOUT : errno;
    else ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size);
    if (failure != 0) {
        if (failure == ECONNREFUSED) cause = ConnectError::refused;
        if (failure == ETIMEDOUT) cause = ConnectError::timedOut;
        error = std::string("connect: ") + std::strerror(failure);
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, flags);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
    // Self-assignment would close the very handle that is to be kept.
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = invalid;
    }
    return *this;
}

Socket Socket::connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout, std::string& error,
                       ConnectError& cause) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); status != 0) {
        error = "cannot resolve " + host + ": " + ::gai_strerror(status);
        cause = ConnectError::hostNotFound;
        return {};
    }
    int fd = -1;
    // Stops at the first address that connects. Each failure overwrites error and cause, so the
    // caller hears of the last one: refused on the first address and timed out on the second gives
    // timedOut.
    for (const addrinfo* address = found; address && fd < 0; address = address->ai_next) fd = connectWithin(*address, timeout, error, cause);
    ::freeaddrinfo(found);
    if (fd >= 0) cause = ConnectError::none;
    return fd < 0 ? Socket{} : Socket{fd};
}

Wakeup::Wakeup() {
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return;
    readEnd_ = ends[0];
    writeEnd_ = ends[1];
}

Wakeup::~Wakeup() {
    if (!valid()) return;
    ::close(static_cast<int>(readEnd_));
    ::close(static_cast<int>(writeEnd_));
}

// One byte stands for every wake until the waiter takes it; a full pipe is
// readable already, so a write that would block is no loss.
void Wakeup::wake() {
    if (!valid() || pending_.exchange(true)) return;
    const char byte = 1;
    // Tried again after a signal, because the flag is already set: giving up here would keep later
    // wakes silent until take() clears it.
    while (::write(static_cast<int>(writeEnd_), &byte, 1) < 0 && errno == EINTR) {
    }
}

// While the flag is set no wake writes, so there is one byte at most; it is
// read before the flag is cleared: a wake in between finds the flag set and
// writes nothing, and its cause is seen by the caller, which looks for work
// after the wait.
void Wakeup::take() {
    char bytes[64];
    [[maybe_unused]] const ssize_t got = ::read(static_cast<int>(readEnd_), bytes, sizeof bytes);
    pending_ = false;
}

bool Wakeup::wait(std::chrono::milliseconds timeout) {
    // Without a pipe the time is still waited out, so a caller that loops on this does not spin.
    if (!valid()) {
        ::poll(nullptr, 0, timeoutMs(timeout));
        return false;
    }
    pollfd wait{static_cast<int>(readEnd_), POLLIN, 0};
    if (::poll(&wait, 1, timeoutMs(timeout)) <= 0) return false;
    take();
    return true;
}

Socket::ReadStatus Socket::read(Bytes& into, std::chrono::milliseconds timeout, std::string& error, Wakeup* wakeup) {
    pollfd wait[2] = {{static_cast<int>(handle_), POLLIN, 0}, {-1, POLLIN, 0}};
    if (wakeup && wakeup->valid()) wait[1].fd = static_cast<int>(wakeup->handle());
    const int ready = ::poll(wait, 2, timeoutMs(timeout));
    // A signal is reported as a timeout too, so that status can come early.
    if (ready == 0 || (ready < 0 && errno == EINTR)) return ReadStatus::timeout;
    if (ready < 0) return error = lastError("poll"), ReadStatus::error;
    // Something is ready and it is not the socket, so it is the pipe, and wakeup cannot be null.
    // With both ready the bytes are read first, and the wake stays in the pipe for the next wait.
    if (wait[0].revents == 0) {
        wakeup->take();
        return ReadStatus::woken;
    }
    std::uint8_t buffer[16384];
    const ssize_t got = ::recv(static_cast<int>(handle_), buffer, sizeof buffer, 0);
    if (got == 0) return ReadStatus::closed;
    if (got < 0) return error = lastError("recv"), ReadStatus::error;
    into.insert(into.end(), buffer, buffer + got);
    return ReadStatus::data;
}

// The socket stays blocking for the reads; a send that would wait is
// refused by MSG_DONTWAIT and waited for in poll(), where a wake ends it.
Socket::WriteStatus Socket::write(std::span<const std::uint8_t> bytes, std::size_t& taken, std::chrono::milliseconds timeout,
                                  std::string& error, Wakeup* wakeup) {
    taken = 0;
    const auto end = std::chrono::steady_clock::now() + timeout;
    pollfd wait[2] = {{static_cast<int>(handle_), POLLOUT, 0}, {-1, POLLIN, 0}};
    if (wakeup && wakeup->valid()) wait[1].fd = static_cast<int>(wakeup->handle());
    while (true) {
        // Worked out anew on each pass, so that interrupted waits do not add up past the deadline.
        // Rounded up: 0.4 ms left waits 1 ms instead of spinning on 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        const int ready = ::poll(wait, 2, timeoutMs(left));
        if (ready < 0 && errno != EINTR) return error = lastError("poll"), WriteStatus::error;
        if (ready <= 0) {
            if (std::chrono::steady_clock::now() >= end) return WriteStatus::timeout;
            continue;
        }
        if (wait[0].revents == 0) {
            wakeup->take();
            return WriteStatus::woken;
        }
        // MSG_NOSIGNAL turns a write to a broken connection into an error return; otherwise
        // SIGPIPE would by default end the process.
        const ssize_t sent = ::send(static_cast<int>(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            taken = static_cast<std::size_t>(sent);
            return WriteStatus::progress;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        return error = lastError("send"), WriteStatus::error;
    }
}

void Socket::close() {
    if (handle_ == invalid) return;
    ::close(static_cast<int>(handle_));
    // Makes a second close, such as the destructor's after an explicit one, do nothing; the system
    // may have given the number to another descriptor by then.
    handle_ = invalid;
}

}  // namespace mqtt
