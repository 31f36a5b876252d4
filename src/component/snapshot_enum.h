// An enumerator over a fixed list taken when it was made; clones share the
// list. Policy names the enumerated Item, the Stored form kept in the list,
// and copy(stored, item), which takes a reference for the caller where the
// item holds one.
#pragma once

#include <memory>
#include <vector>

#include "component/com_object.h"

namespace kvos::com {

template <class IEnum, class Policy>
class SnapshotEnum final : public ComponentObject<SnapshotEnum<IEnum, Policy>, IEnum> {
public:
    using Item = typename Policy::Item;
    using Items = std::vector<typename Policy::Stored>;

    explicit SnapshotEnum(std::shared_ptr<const Items> items, std::size_t position = 0) noexcept
        : items_(std::move(items)), position_(position) {}

    STDMETHODIMP Next(ULONG count, Item* out, ULONG* fetched) noexcept override {
        if (fetched) *fetched = 0;
        if (count == 0) return S_OK;
        if (!out || (count > 1 && !fetched)) return E_POINTER;
        ULONG taken = 0;
        for (; taken < count && position_ < items_->size(); ++taken, ++position_)
            Policy::copy((*items_)[position_], out[taken]);
        if (fetched) *fetched = taken;
        return taken == count ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG count) noexcept override {
        const std::size_t left = items_->size() - position_;
        if (count > left) {
            position_ = items_->size();
            return S_FALSE;
        }
        position_ += count;
        return S_OK;
    }
    STDMETHODIMP Reset() noexcept override {
        position_ = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnum** out) noexcept override {
        if (!out) return E_POINTER;
        *out = nullptr;
        try {
            *out = SnapshotEnum::create(items_, position_).detach();
            return S_OK;
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }

private:
    std::shared_ptr<const Items> items_;
    std::size_t position_;
};

}  // namespace kvos::com
