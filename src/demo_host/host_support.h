// Small pieces that every program hosting the control from the console
// needs: calls' texts, their error codes as text, and input cut into lines.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "component/unique_bstr.h"
#include "win32/windows_headers.h"

namespace kvos::demo {

inline std::u16string u16(std::wstring_view text) { return {text.begin(), text.end()}; }

inline std::string hresultText(HRESULT hr) {
    char text[32];
    std::snprintf(text, sizeof text, "error 0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

// An [in, out] text of a call, or one left out (a null argument). The
// callee may replace it; whatever it holds afterwards is freed here.
class InOutText {
public:
    explicit InOutText(const std::optional<std::u16string>& text)
        : present_(text.has_value()), text_(text ? com::allocBstr(*text) : nullptr) {}
    ~InOutText() { SysFreeString(text_); }
    InOutText(const InOutText&) = delete;
    InOutText& operator=(const InOutText&) = delete;
    BSTR* argument() { return present_ ? &text_ : nullptr; }

private:
    bool present_;
    BSTR text_;
};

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

}  // namespace kvos::demo
