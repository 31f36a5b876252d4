// The fuzzer's bytes read from the front as small fields. Reading past the
// end yields zeros, so every input is a valid program of steps.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kvos::fuzz {

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : bytes_(reinterpret_cast<const char*>(data), size) {}

    bool empty() const { return bytes_.empty(); }

    std::uint8_t u8() {
        const std::string_view field = take(1);
        return field.empty() ? 0 : static_cast<std::uint8_t>(field.front());
    }

    template <typename Unsigned>
    Unsigned little() {
        const std::string_view field = take(sizeof(Unsigned));
        Unsigned value = 0;
        for (std::size_t i = field.size(); i-- > 0;) value = static_cast<Unsigned>((value << 8) | static_cast<std::uint8_t>(field[i]));
        return value;
    }

    // Up to `count` bytes, fewer when the input runs out.
    std::string_view take(std::size_t count) {
        const std::string_view taken = bytes_.substr(0, std::min(count, bytes_.size()));
        bytes_.remove_prefix(taken.size());
        return taken;
    }

    std::string_view rest() { return take(bytes_.size()); }

    // One of `choices`, picked by the next byte.
    template <typename T, std::size_t N>
    const T& pick(const T (&choices)[N]) {
        return choices[u8() % N];
    }

private:
    std::string_view bytes_;
};

}  // namespace kvos::fuzz
