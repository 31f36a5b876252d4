// Writing registry keys and values as one attempt that can be taken back:
// what the attempt created goes again, and values it replaced get their old
// data back, so a registration that fails part-way leaves the tree as it
// was.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "component/com_headers.h"

namespace kvos::com {

// A key below a root, and optionally one of its values: the default value
// when `name` is empty.
struct RegistryEntry {
    std::wstring key;
    std::wstring name;
    std::optional<std::wstring> value;
};

// Deletes a key with everything below it, opened in `view`.
LSTATUS deleteRegistryTree(HKEY root, const std::wstring& path, REGSAM view);

class RegistryAttempt {
public:
    // `view` goes with every key the attempt opens (KEY_WOW64_64KEY for paths
    // that name their registry view themselves).
    explicit RegistryAttempt(HKEY root, REGSAM view = 0) : root_(root), view_(view) {}
    RegistryAttempt(const RegistryAttempt&) = delete;
    RegistryAttempt& operator=(const RegistryAttempt&) = delete;

    // Writes the entries in order; stops at the first that fails and
    // returns its status.
    LSTATUS write(const std::vector<RegistryEntry>& entries);
    // Takes back everything this attempt wrote, latest first.
    void rollBack();

private:
    struct ReplacedValue {
        std::wstring key;
        std::wstring name;
        std::optional<std::vector<BYTE>> data;  // none: the value did not exist
        DWORD type = REG_NONE;
    };

    LSTATUS writeEntry(const RegistryEntry& entry);
    std::optional<std::wstring> firstMissingKey(const std::wstring& path) const;
    void rememberValue(HKEY key, const RegistryEntry& entry);

    HKEY root_;
    REGSAM view_;
    std::vector<std::wstring> createdKeys_;
    std::vector<ReplacedValue> replacedValues_;
};

}  // namespace kvos::com
