/*
 * Writes registry entries one by one while keeping an undo log, so that the whole batch can be
 * taken back. Before a value is set, the code looks up which keys are missing and what data is
 * about to be replaced, and rollBack replays those two lists backwards and clears them. A failed
 * write undoes nothing by itself: the caller has to call rollBack, and destroying the object
 * leaves the registry as written.
 */
#include "component/registry_attempt.h"

namespace kvos::com {

using winutil::unique_hkey;

LSTATUS RegistryAttempt::write(const std::vector<RegistryEntry>& entries) {
    for (const RegistryEntry& entry : entries)
        if (const LSTATUS status = writeEntry(entry); status != ERROR_SUCCESS) return status;
    return ERROR_SUCCESS;
}

// The outermost key on the way to `path` that does not exist yet, or none.
std::optional<std::wstring> RegistryAttempt::firstMissingKey(const std::wstring& path) const {
    // For A\B\C with only A present, this tries A, then A\B, and returns A\B. At the last part
    // find gives npos, so the prefix is the full path and the loop ends.
    for (std::size_t end = path.find(L'\\');; end = path.find(L'\\', end + 1)) {
        const std::wstring prefix = path.substr(0, end);
        unique_hkey key;
        // Only a not-found answer counts as missing; a key that exists but refuses to open must
        // not be listed for deletion.
        if (RegOpenKeyExW(root_, prefix.c_str(), 0, KEY_READ | view_, key.put()) == ERROR_FILE_NOT_FOUND) return prefix;
        if (end == std::wstring::npos) return std::nullopt;
    }
}

LSTATUS RegistryAttempt::writeEntry(const RegistryEntry& entry) {
    // Creating a key creates the keys on the way to it; taking the outermost
    // new one back takes everything below it back too.
    const std::optional<std::wstring> missing = firstMissingKey(entry.key);
    unique_hkey key;
    DWORD disposition = 0;
    LSTATUS status = RegCreateKeyExW(root_, entry.key.c_str(), 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE | view_,
                                     nullptr, key.put(), &disposition);
    if (status != ERROR_SUCCESS) return status;
    // Noted before the value is set, so rollBack still removes the key when RegSetValueExW fails.
    if (missing) createdKeys_.push_back(*missing);
    if (!entry.value) return ERROR_SUCCESS;
    if (disposition != REG_CREATED_NEW_KEY) rememberValue(key.get(), entry);
    const wchar_t* name = entry.name.empty() ? nullptr : entry.name.c_str();
    // The size includes the terminating null: "1.0" takes (3 + 1) * 2 = 8 bytes.
    const DWORD bytes = static_cast<DWORD>((entry.value->size() + 1) * sizeof(wchar_t));
    return RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(entry.value->c_str()), bytes);
}

void RegistryAttempt::rememberValue(HKEY key, const RegistryEntry& entry) {
    const wchar_t* name = entry.name.empty() ? nullptr : entry.name.c_str();
    ReplacedValue replaced{entry.key, entry.name, std::nullopt};
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, &replaced.type, nullptr, &size) == ERROR_SUCCESS) {
        std::vector<BYTE> data(size);
        if (RegQueryValueExW(key, name, nullptr, &replaced.type, data.data(), &size) == ERROR_SUCCESS) {
            data.resize(size);
            replaced.data = std::move(data);
        }
    }
    replacedValues_.push_back(std::move(replaced));
}

LSTATUS deleteRegistryTree(HKEY root, const std::wstring& path, REGSAM view) {
    unique_hkey key;
    const LSTATUS opened = RegOpenKeyExW(root, path.c_str(), 0, DELETE | KEY_READ | KEY_SET_VALUE | view, key.put());
    if (opened != ERROR_SUCCESS) return opened;
    // Without a subkey name this empties the key but keeps the key itself, hence the separate
    // delete below.
    if (const LSTATUS emptied = RegDeleteTreeW(key.get(), nullptr); emptied != ERROR_SUCCESS) return emptied;
    key.reset();
    return RegDeleteKeyExW(root, path.c_str(), view, 0);
}

// Going backwards, a value written twice ends with the data it had before the first write.
void RegistryAttempt::rollBack() {
    // Values first: they live in keys that were there before the attempt.
    for (auto value = replacedValues_.rbegin(); value != replacedValues_.rend(); ++value) {
        unique_hkey key;
        if (RegOpenKeyExW(root_, value->key.c_str(), 0, KEY_SET_VALUE | view_, key.put()) != ERROR_SUCCESS) continue;
        const wchar_t* name = value->name.empty() ? nullptr : value->name.c_str();
        if (value->data)
            RegSetValueExW(key.get(), name, 0, value->type, value->data->data(), static_cast<DWORD>(value->data->size()));
        else
            RegDeleteValueW(key.get(), name);
    }
    for (auto created = createdKeys_.rbegin(); created != createdKeys_.rend(); ++created)
        deleteRegistryTree(root_, *created, view_);
    replacedValues_.clear();
    createdKeys_.clear();
}

}  // namespace kvos::com
