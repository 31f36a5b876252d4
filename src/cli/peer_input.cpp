// The peer's input: lines of standard input, read on a thread of its own and
// posted to the window, or the lines of a file, taken at once.
#include "cli/peer.h"

#include <string_view>
#include <thread>
#include <utility>

#include "cli/peer_messages.h"
#include "winutil/resource.h"

namespace kvos::cli {

namespace {

// Cuts bytes into lines at "\n" and drops a "\r" before it.
class LineSplitter {
public:
    template <typename Emit>
    void feed(std::string_view bytes, Emit emit) {
        for (char c : bytes) {
            if (c != '\n') {
                partial_ += c;
                continue;
            }
            if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
            emit(std::move(partial_));
            partial_.clear();
        }
    }
    template <typename Emit>
    void finish(Emit emit) {
        if (!partial_.empty()) feed("\n", emit);
    }

private:
    std::string partial_;
};

// Every line of `file` to `emit`, in order.
template <typename Emit>
void readLines(HANDLE file, Emit emit) {
    LineSplitter splitter;
    char buffer[4096];
    DWORD got = 0;
    while (file && file != INVALID_HANDLE_VALUE && ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        splitter.feed({buffer, got}, emit);
    splitter.finish(emit);
}

}  // namespace

void Peer::startInput() {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    const HWND window = hwnd();
    // A thread of its own: a pipe cannot be waited on, and reading must not
    // stop the window's messages.
    std::thread([input, window] {
        readLines(input, [window](std::string line) {
            auto* owned = new std::string(std::move(line));
            if (!PostMessageW(window, WM_INPUT_LINE, 0, reinterpret_cast<LPARAM>(owned))) delete owned;
        });
        PostMessageW(window, WM_INPUT_END, 0, 0);
    }).detach();
}

bool Peer::readInputFile(const std::wstring& path) {
    const winutil::unique_handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    readLines(file.get(), [this](std::string line) { lines_.push_back(std::move(line)); });
    inputEnded_ = true;
    return true;
}

std::optional<std::string> Peer::takeLine() {
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

}  // namespace kvos::cli
