// Comparison ignoring case, Unicode-aware, as Windows compares window titles
// and file names.
#pragma once

#include <locale.h>

#include <string_view>

namespace kvos::sim::detail {

class CaseFolder {
public:
    CaseFolder();
    ~CaseFolder();
    CaseFolder(const CaseFolder&) = delete;
    CaseFolder& operator=(const CaseFolder&) = delete;

    bool equal(std::u16string_view a, std::u16string_view b) const;

private:
    char32_t fold(char32_t c) const;

    locale_t locale_;
};

}  // namespace kvos::sim::detail
