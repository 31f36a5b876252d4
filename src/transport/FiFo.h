// The receive queue between the window procedure, which must return at once,
// and the timer tick, which does the work. A ring that doubles when a put
// fills it, so a put costs amortized constant time, and that refuses items
// beyond a hard bound instead of losing any it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvos {

// A queue item: the first code unit carries the message type (0..255), the
// rest is the received text.
using QueueItem = std::u16string;

class FiFo {
public:
    static constexpr std::size_t initialSlots = 10;
    static constexpr std::size_t maxItems = 1'000'000;
    static constexpr std::size_t maxTextBytes = 256u * 1024 * 1024;

    FiFo();

    std::size_t nbData() const;
    bool DataExist() const { return putIndex_ != getIndex_; }
    // The oldest item, or nothing when the queue is empty.
    std::optional<QueueItem> GetData();
    // False, with nothing queued, when the item would pass the hard bound.
    bool PutData(QueueItem item);

    std::size_t nbSlots() const { return slots_.size(); }
    std::size_t putIndex() const { return putIndex_; }
    std::size_t getIndex() const { return getIndex_; }
    std::size_t queuedTextBytes() const { return textBytes_; }

private:
    void grow();  // may throw std::bad_alloc, before anything changes
    static std::size_t bytesOf(const QueueItem& item) { return item.size() * sizeof(char16_t); }

    std::vector<QueueItem> slots_;
    std::size_t putIndex_ = 0;
    std::size_t getIndex_ = 0;
    std::size_t textBytes_ = 0;
};

}  // namespace kvos
