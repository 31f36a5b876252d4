// An owned VARIANT, cleared when the owner goes.
#pragma once

#include "component/com_headers.h"

namespace kvos::com {

class unique_variant {
public:
    unique_variant() noexcept { VariantInit(&value_); }
    unique_variant(unique_variant&& other) noexcept : value_(other.release()) {}
    unique_variant& operator=(unique_variant&& other) noexcept {
        if (this != &other) {
            VariantClear(&value_);
            value_ = other.release();
        }
        return *this;
    }
    unique_variant(const unique_variant&) = delete;
    unique_variant& operator=(const unique_variant&) = delete;
    ~unique_variant() { VariantClear(&value_); }

    VARIANT* get() noexcept { return &value_; }
    const VARIANT* get() const noexcept { return &value_; }
    VARTYPE type() const noexcept { return V_VT(&value_); }
    // Hands the value over; this one is left empty.
    VARIANT release() noexcept {
        const VARIANT value = value_;
        VariantInit(&value_);
        return value;
    }

private:
    VARIANT value_;
};

}  // namespace kvos::com
