#include "sim/code_pages.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace kvos::sim::detail {

namespace {

// The five bytes of 1252 that name no character; Windows maps them to the
// code points of the same value, glibc leaves them undefined.
bool isUnassigned1252(char32_t value) {
    return value == 0x81 || value == 0x8D || value == 0x8F || value == 0x90 || value == 0x9D;
}

bool isLeadByte932(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
bool isTrailByte932(unsigned char b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }

const char* iconvName(int codePage) {
    switch (codePage) {
    case 1252: return "CP1252";
    case 932: return "CP932";
    default: throw std::invalid_argument("unsupported ANSI code page " + std::to_string(codePage));
    }
}

}  // namespace

IconvHandle::IconvHandle(const char* to, const char* from) : cd_(iconv_open(to, from)) {
    if (cd_ == reinterpret_cast<iconv_t>(-1))
        throw std::system_error(errno, std::generic_category(), std::string("iconv_open ") + from + " -> " + to);
}

IconvHandle::~IconvHandle() { iconv_close(cd_); }

void IconvHandle::reset() { iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

bool IconvHandle::convert(char*& in, std::size_t& inLeft, char*& out, std::size_t& outLeft) {
    if (iconv(cd_, &in, &inLeft, &out, &outLeft) != static_cast<std::size_t>(-1)) return true;
    if (errno == EILSEQ || errno == EINVAL) return false;
    throw std::system_error(errno, std::generic_category(), "iconv");
}

TextCodec::TextCodec(int codePage)
    : codePage_(codePage), toAnsi_(iconvName(codePage), "UTF-16LE"), fromAnsi_("UTF-16LE", iconvName(codePage)) {}

std::string TextCodec::toAnsi(std::u16string_view text) {
    // No page here takes more than two bytes for one UTF-16 unit.
    std::string out(text.size() * 2, '\0');
    char* in = reinterpret_cast<char*>(const_cast<char16_t*>(text.data()));
    std::size_t inLeft = text.size() * sizeof(char16_t);
    char* outPos = out.data();
    std::size_t outLeft = out.size();
    toAnsi_.reset();
    while (!toAnsi_.convert(in, inLeft, outPos, outLeft)) {
        std::size_t at = text.size() - inLeft / sizeof(char16_t);
        *outPos++ = substituteUnit(text[at]);
        --outLeft;
        in += sizeof(char16_t);
        inLeft -= sizeof(char16_t);
        toAnsi_.reset();
    }
    out.resize(static_cast<std::size_t>(outPos - out.data()));
    return out;
}

std::u16string TextCodec::fromAnsi(std::string_view bytes) {
    // Both pages give at most one UTF-16 unit per byte.
    std::u16string out(bytes.size(), u'\0');
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    char* outStart = reinterpret_cast<char*>(out.data());
    char* outPos = outStart;
    std::size_t outLeft = out.size() * sizeof(char16_t);
    fromAnsi_.reset();
    while (!fromAnsi_.convert(in, inLeft, outPos, outLeft)) {
        std::size_t at = bytes.size() - inLeft;
        char16_t unit = 0;
        std::size_t taken = substituteBytes(bytes, at, unit);
        std::copy_n(reinterpret_cast<const char*>(&unit), sizeof unit, outPos);
        outPos += sizeof unit;
        outLeft -= sizeof unit;
        in += taken;
        inLeft -= taken;
        fromAnsi_.reset();
    }
    out.resize(static_cast<std::size_t>(outPos - outStart) / sizeof(char16_t));
    return out;
}

// What stands for a unit the page lacks. Neither page has anything beyond
// the BMP, so each half of a surrogate pair fails on its own and becomes its
// own "?".
char TextCodec::substituteUnit(char16_t unit) const {
    return codePage_ == 1252 && isUnassigned1252(unit) ? static_cast<char>(unit) : '?';
}

// Sets `unit` to what stands for the byte sequence at `at` that the page
// does not define; returns how many bytes that covered.
std::size_t TextCodec::substituteBytes(std::string_view bytes, std::size_t at, char16_t& unit) const {
    auto b = static_cast<unsigned char>(bytes[at]);
    if (codePage_ == 1252 && isUnassigned1252(b)) {
        unit = b;
        return 1;
    }
    unit = u'?';
    bool pair = codePage_ == 932 && isLeadByte932(b) && at + 1 < bytes.size() &&
                isTrailByte932(static_cast<unsigned char>(bytes[at + 1]));
    return pair ? 2 : 1;
}

}  // namespace kvos::sim::detail
