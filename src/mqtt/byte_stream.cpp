/*
 * Repeats write() until the span is empty, dropping what was taken; the stall bound holds for one
 * write() call, so a slow but steady reader may take longer in total.
 */
#include "mqtt/socket.h"

namespace mqtt {

bool ByteStream::writeAll(std::span<const std::uint8_t> bytes, std::chrono::milliseconds stall, std::string& error) {
    while (!bytes.empty()) {
        std::size_t taken = 0;
        switch (write(bytes, taken, stall, error)) {
        case WriteStatus::progress: bytes = bytes.subspan(taken); break;
        case WriteStatus::timeout:
            error = "the broker took nothing for " + std::to_string(stall.count()) + " ms";
            return false;
        case WriteStatus::woken: break;  // no wake handle was given
        case WriteStatus::error: return false;
        }
    }
    return true;
}

}  // namespace mqtt
