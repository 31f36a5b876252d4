#include "transport/FiFo.h"

#include <algorithm>
#include <new>
#include <utility>

namespace kvos {

FiFo::FiFo() : slots_(initialSlots) {}

std::size_t FiFo::nbData() const {
    return putIndex_ >= getIndex_ ? putIndex_ - getIndex_ : putIndex_ + slots_.size() - getIndex_;
}

std::optional<QueueItem> FiFo::GetData() {
    if (!DataExist()) return std::nullopt;
    QueueItem item = std::exchange(slots_[getIndex_], QueueItem{});
    textBytes_ -= bytesOf(item);
    if (++getIndex_ == slots_.size()) getIndex_ = 0;
    return item;
}

bool FiFo::PutData(QueueItem item) {
    const std::size_t held = nbData();
    if (held >= maxItems || textBytes_ + bytesOf(item) > maxTextBytes) return false;
    try {
        // A ring always keeps one slot free, so that full and empty differ.
        if (held + 1 == slots_.size()) grow();
    } catch (const std::bad_alloc&) {
        return false;
    }
    textBytes_ += bytesOf(item);
    slots_[putIndex_] = std::move(item);
    if (++putIndex_ == slots_.size()) putIndex_ = 0;
    return true;
}

// The items move, oldest first, to the start of a ring twice the size; moving
// a text moves only its pointer. Nothing changes if the allocation fails.
void FiFo::grow() {
    const std::size_t held = nbData();
    std::vector<QueueItem> larger(slots_.size() * 2);
    const auto oldest = slots_.begin() + static_cast<std::ptrdiff_t>(getIndex_);
    if (getIndex_ <= putIndex_) {
        std::move(oldest, oldest + static_cast<std::ptrdiff_t>(held), larger.begin());
    } else {
        const auto wrapped = std::move(oldest, slots_.end(), larger.begin());
        std::move(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(putIndex_), wrapped);
    }
    slots_ = std::move(larger);
    getIndex_ = 0;
    putIndex_ = held;
}

}  // namespace kvos
