/*
 * Starts helper programs and a private mosquitto broker on loopback for the tests, and cleans both
 * up. Child and Broker rest on the same pair of steps, spawning a process and polling for its end,
 * and each keeps the process id until it has been collected, then -1. A broker's directory and
 * port outlive its process, so after a stop or kill, start brings it back with the state it had
 * saved. Freezing, thawing and saving work by signals and need a running broker.
 */
#include "processes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves this declaration to the program; children get the tests' own environment through
// it.
extern char** environ;

namespace mqtt_test {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// With `errorsTo`, the standard error goes to the end of that file.
pid_t spawn(const std::vector<std::string>& argv, int stdoutFd, const std::string& errorsTo = {}) {
    // The pointers lead into the strings of argv, which outlive the spawn call. The list must end
    // with a null pointer.
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate does not inherit close-on-exec, so the child keeps its standard output while
    // the pipe's original descriptors close. A negative descriptor leaves the output shared with
    // the test.
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    if (!errorsTo.empty()) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorsTo.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = -1;
    const int status = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error instead of setting errno. The file actions are released
    // before this throw.
    if (status != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

// Waits for `pid` until `limit`; its exit status, or -1 while it runs on.
int waitFor(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    int status = 0;
    while (true) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        // Death by a signal becomes 128 plus its number, 137 for SIGKILL, so any ended process
        // gives a value of 0 or more. The process is collected here, and its id may then be reused
        // by the system.
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // The time is checked after the process, so a limit of 0 still makes one attempt. A failed
        // waitpid also gives -1.
        if (done < 0 || Clock::now() >= end) return -1;
        std::this_thread::sleep_for(10ms);
    }
}

// Binding to port 0 lets the kernel choose, and getsockname tells what it chose. The port is free
// again on return, so another process may take it before the broker does; callers have to retry.
std::uint16_t freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// The temporary stream closes at the end of the statement, so the text is in the file before a
// program that reads it is started.
void writeFile(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace

Child::Child(std::vector<std::string> argv) {
    int pipeFds[2];
    // Close-on-exec keeps both ends out of other children. One that held the write end would keep
    // the end of output from being seen.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // The parent's write end is closed right after, so that reading reports the end once the
    // child's output is closed.
    pid_ = spawn(argv, pipeFds[1]);
    ::close(pipeFds[1]);
    out_ = pipeFds[0];
}

Child::~Child() {
    // The wait with no delay collects a child that has already ended; one still running is killed
    // and collected, so no zombie stays.
    if (pid_ > 0 && wait(0ms) < 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
}

// Reads in blocks and keeps what follows the newline for later calls: after "a\nb\nc" arrives, two
// calls give "a" and "b", and "c" waits for its newline. Timeout, end of output and a read error
// look the same to the caller.
std::optional<std::string> Child::readLine(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (true) {
        // Comes before the time check, so a line already buffered is returned even with a limit of
        // 0.
        if (const auto newline = pending_.find('\n'); newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd wait{out_, POLLIN, 0};
        // Neither a timeout nor an interrupted poll ends the call here; the loop works out the
        // time left and decides by that.
        if (::poll(&wait, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(out_, buffer, sizeof buffer);
        if (got <= 0) return std::nullopt;
        pending_.append(buffer, static_cast<std::size_t>(got));
    }
}

int Child::wait(std::chrono::milliseconds limit) {
    if (pid_ < 0) return -1;
    const int status = waitFor(pid_, limit);
    // Forgetting the id keeps later signals from reaching an unrelated process that was given the
    // same one. The status is not stored, so a second wait gives -1.
    if (status >= 0) pid_ = -1;
    return status;
}

void Child::signal(int number) {
    if (pid_ > 0) ::kill(pid_, number);
}

// A program still running at the limit is killed and collected, and the result is then -1.
int run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    const pid_t pid = spawn(argv, -1);
    const int status = waitFor(pid, limit);
    if (status < 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return status;
}

Broker::Broker() {
    char pattern[] = "/tmp/kvos-mqtt-broker-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    const auto passwords = dir_ / "passwords";
    // Without its create option mosquitto_passwd updates an existing file, so an empty one has to
    // be there first.
    writeFile(passwords, "");
    for (const auto& [user, password] : {std::pair{alice, alicePassword}, std::pair{bob, bobPassword}})
        if (run({"mosquitto_passwd", "-b", passwords.string(), user, password}) != 0) throw std::runtime_error("mosquitto_passwd failed");
    writeFile(dir_ / "acl", "user alice\ntopic readwrite kvos-test/#\nuser bob\ntopic readwrite kvos-test/#\n");
    // Each attempt picks a new port, because the last one may have been taken between the probe
    // and the broker's own bind.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = freeLoopbackPort();
        if (launch()) return;
    }
    throw std::runtime_error("mosquitto did not start: " + log());
}

Broker::~Broker() {
    // The broker has to be gone before its directory is removed, as it writes its database there
    // on exit.
    reap(SIGTERM);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

bool Broker::launch() {
    // Run as root, the broker would take another user's rights and then be
    // unable to write its database here.
    const passwd* self = ::getpwuid(::getuid());
    // With an autosave interval of 0 the database is written on a normal exit or on SIGUSR1, so a
    // killed broker comes back with what was last saved. The start check relies on the log file
    // named here.
    std::ostringstream config;
    config << "listener " << port_ << " 127.0.0.1\n"
           << "allow_anonymous false\n"
           << "password_file " << (dir_ / "passwords").string() << "\n"
           << "acl_file " << (dir_ / "acl").string() << "\n"
           << "persistence true\n"
           << "persistence_location " << dir_.string() << "/\n"
           << "autosave_interval 0\n"
           << "log_dest file " << (dir_ / "log").string() << "\n"
           << "log_type all\n"
           << "user " << (self ? self->pw_name : "nobody") << "\n";
    writeFile(dir_ / "mosquitto.conf", config.str());
    // The log grows across launches; searching from this offset keeps an earlier launch's "
    // running" from counting for this one.
    const std::size_t logBefore = log().size();
    pid_ = spawn({"mosquitto", "-c", (dir_ / "mosquitto.conf").string()}, -1, (dir_ / "log").string());
    const auto end = Clock::now() + 10s;
    while (Clock::now() < end) {
        // The port may accept for another test's broker that took it
        // meanwhile: only ours says it runs, once it listens.
        if (accepts(port_) && log().find(" running", logBefore) != std::string::npos) return true;
        if (waitFor(pid_, 0ms) >= 0) break;  // ended: the port was taken meanwhile
        std::this_thread::sleep_for(20ms);
    }
    reap(SIGKILL);
    return false;
}

void Broker::reap(int signal) {
    // Makes a second call harmless, as when the destructor follows stop. Further down, a stopped
    // process is continued before SIGTERM, which it could not act on while frozen.
    if (pid_ < 0) return;
    // A frozen broker that is to be killed must not run a moment first.
    if (signal != SIGKILL) ::kill(pid_, SIGCONT);
    ::kill(pid_, signal);
    // A broker that has not ended after ten seconds is killed, so the blocking wait that follows
    // can finish.
    if (waitFor(pid_, 10s) < 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

void Broker::stop() { reap(SIGTERM); }
void Broker::kill() { reap(SIGKILL); }
// The kernel keeps a stopped process's sockets open, so clients meet silence, not a closed
// connection.
void Broker::freeze() { ::kill(pid_, SIGSTOP); }
void Broker::thaw() { ::kill(pid_, SIGCONT); }

void Broker::save() {
    const auto database = dir_ / "mosquitto.db";
    std::error_code none;
    // A database that does not exist yet gets the default time, so its first writing shows as a
    // change.
    const auto before = std::filesystem::exists(database) ? std::filesystem::last_write_time(database, none) : std::filesystem::file_time_type{};
    ::kill(pid_, SIGUSR1);
    const auto end = Clock::now() + 5s;
    while (Clock::now() < end) {
        if (std::filesystem::exists(database) && std::filesystem::last_write_time(database, none) != before) return;
        std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("the broker did not save its database");
}

// Keeps the port, unlike the constructor, so that clients can reconnect to the address they know.
// If the port is busy for a while, the pauses between attempts give it time to come free.
void Broker::start() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (launch()) return;
        std::this_thread::sleep_for(100ms);
    }
    throw std::runtime_error("mosquitto did not start again on port " + portText() + ": " + log());
}

// A log file that does not exist yet gives an empty string, so the first launch searches from
// offset 0.
std::string Broker::log() const {
    std::ifstream in(dir_ / "log");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace mqtt_test
