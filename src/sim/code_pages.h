// The ANSI code pages of the simulated desktop: UTF-16 to and from 1252 or
// 932 through iconv, with Windows' substitutes where the page lacks a
// character.
#pragma once

#include <iconv.h>

#include <string>
#include <string_view>

namespace kvos::sim::detail {

class IconvHandle {
public:
    IconvHandle(const char* to, const char* from);
    ~IconvHandle();
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;

    void reset();
    // Converts as far as it can; false when it stopped at a sequence it
    // cannot convert (or one cut off at the end), with `in` pointing at it.
    bool convert(char*& in, std::size_t& inLeft, char*& out, std::size_t& outLeft);

private:
    iconv_t cd_;
};

class TextCodec {
public:
    // Throws std::invalid_argument for a page other than 1252 and 932.
    explicit TextCodec(int codePage);

    std::string toAnsi(std::u16string_view text);
    std::u16string fromAnsi(std::string_view bytes);

private:
    char substituteUnit(char16_t unit) const;
    std::size_t substituteBytes(std::string_view bytes, std::size_t at, char16_t& unit) const;

    int codePage_;
    IconvHandle toAnsi_;
    IconvHandle fromAnsi_;
};

}  // namespace kvos::sim::detail
