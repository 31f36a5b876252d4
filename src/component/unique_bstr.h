// An owned BSTR, and text in and out of BSTRs. A null BSTR is the empty text.
#pragma once

#include <climits>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "component/com_headers.h"

namespace kvos::com {

static_assert(sizeof(OLECHAR) == sizeof(char16_t));

inline std::u16string_view textOf(BSTR text) noexcept {
    if (!text) return {};
    return {reinterpret_cast<const char16_t*>(text), SysStringLen(text)};
}

// A new BSTR holding the text; throws std::bad_alloc when there is no room.
inline BSTR allocBstr(std::u16string_view text) {
    if (text.size() > UINT_MAX / sizeof(OLECHAR)) throw std::bad_alloc();
    BSTR result = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.data()), static_cast<UINT>(text.size()));
    if (!result) throw std::bad_alloc();
    return result;
}

class unique_bstr {
public:
    unique_bstr() noexcept = default;
    explicit unique_bstr(std::u16string_view text) : text_(allocBstr(text)) {}
    unique_bstr(unique_bstr&& other) noexcept : text_(other.release()) {}
    unique_bstr& operator=(unique_bstr&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    unique_bstr(const unique_bstr&) = delete;
    unique_bstr& operator=(const unique_bstr&) = delete;
    ~unique_bstr() { reset(); }

    BSTR get() const noexcept { return text_; }
    std::u16string_view view() const noexcept { return textOf(text_); }
    // For an out parameter: the old text goes first.
    BSTR* put() noexcept {
        reset();
        return &text_;
    }
    BSTR release() noexcept { return std::exchange(text_, nullptr); }
    void reset(BSTR text = nullptr) noexcept {
        if (BSTR old = std::exchange(text_, text)) SysFreeString(old);
    }

private:
    BSTR text_ = nullptr;
};

// Replaces an [in, out] BSTR with new text, freeing the old one.
inline void replaceBstr(BSTR& slot, std::u16string_view text) {
    BSTR replacement = allocBstr(text);
    SysFreeString(std::exchange(slot, replacement));
}

}  // namespace kvos::com
