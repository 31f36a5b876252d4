// An owning interface pointer: one reference, released when the owner goes.
#pragma once

#include <cstddef>
#include <utility>

#include "winutil/com_headers.h"

namespace kvos::winutil {

template <class T>
class com_ptr {
public:
    com_ptr() noexcept = default;
    com_ptr(std::nullptr_t) noexcept {}
    // Takes a reference of its own.
    explicit com_ptr(T* pointer) noexcept : pointer_(pointer) {
        if (pointer_) pointer_->AddRef();
    }
    com_ptr(const com_ptr& other) noexcept : com_ptr(other.pointer_) {}
    com_ptr(com_ptr&& other) noexcept : pointer_(other.detach()) {}
    ~com_ptr() { reset(); }

    com_ptr& operator=(const com_ptr& other) noexcept {
        com_ptr(other).swap(*this);
        return *this;
    }
    com_ptr& operator=(com_ptr&& other) noexcept {
        com_ptr(std::move(other)).swap(*this);
        return *this;
    }

    // Takes over a reference the caller already owns.
    static com_ptr adopt(T* pointer) noexcept {
        com_ptr result;
        result.pointer_ = pointer;
        return result;
    }

    T* get() const noexcept { return pointer_; }
    T* operator->() const noexcept { return pointer_; }
    T& operator*() const noexcept { return *pointer_; }
    explicit operator bool() const noexcept { return pointer_ != nullptr; }

    // For an out parameter: the old reference goes first.
    T** put() noexcept {
        reset();
        return &pointer_;
    }
    void** put_void() noexcept { return reinterpret_cast<void**>(put()); }

    T* detach() noexcept { return std::exchange(pointer_, nullptr); }
    void reset() noexcept {
        if (T* old = std::exchange(pointer_, nullptr)) old->Release();
    }
    void swap(com_ptr& other) noexcept { std::swap(pointer_, other.pointer_); }

    // Another interface of the same object, or null.
    template <class U>
    com_ptr<U> query(REFIID iid = __uuidof(U)) const noexcept {
        com_ptr<U> result;
        if (pointer_) pointer_->QueryInterface(iid, result.put_void());
        return result;
    }

    // Hands a reference to an out parameter.
    void copyTo(T** out) const noexcept {
        *out = pointer_;
        if (pointer_) pointer_->AddRef();
    }

    friend bool operator==(const com_ptr& a, const com_ptr& b) noexcept { return a.pointer_ == b.pointer_; }

private:
    T* pointer_ = nullptr;
};

}  // namespace kvos::winutil
