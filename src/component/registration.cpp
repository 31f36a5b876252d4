// DllRegisterServer and DllUnregisterServer: the type library and the keys
// of the four classes, for the machine when its classes key can be written,
// otherwise for the current user.
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "component/class_table.h"
#include "component/com_headers.h"
#include "component/module.h"
#include "component/registry_attempt.h"

// oleaut32 exports these (Windows Vista on); the headers at hand do not
// declare them.
extern "C" {
WINOLEAUTAPI RegisterTypeLibForUser(ITypeLib* library, OLECHAR* fullPath, OLECHAR* helpDir);
WINOLEAUTAPI UnRegisterTypeLibForUser(REFGUID libid, WORD major, WORD minor, LCID lcid, SYSKIND syskind);
}

namespace kvos::com {

namespace {

using winutil::unique_hkey;

constexpr int toolboxBitmapId = 30000;

#ifdef _WIN64
constexpr SYSKIND moduleSyskind = SYS_WIN64;
constexpr const wchar_t* platformKey = L"win64";
constexpr const wchar_t* otherPlatformKey = L"win32";
#else
constexpr SYSKIND moduleSyskind = SYS_WIN32;
constexpr const wchar_t* platformKey = L"win32";
constexpr const wchar_t* otherPlatformKey = L"win64";
#endif
constexpr LCID libraryLcid = 0x0409;

enum class Scope { machine, user };

using Entry = RegistryEntry;

// Every path below names its registry view itself, so every key is opened
// as written, from a 32-bit process too. ProgIDs and type libraries live in
// the classes key both architectures share; each architecture's CLSIDs and
// interfaces live in a view of its own, a 32-bit server's below Wow6432Node
// on a 64-bit system. The machine's classes are redirected that way for a
// 32-bit process anyway; a user's classes are not everywhere (Wine redirects
// them only once a Wow6432Node key is there), so naming the view keeps both
// scopes alike.
constexpr REGSAM asWritten = KEY_WOW64_64KEY;
constexpr const wchar_t* sharedClasses = L"Software\\Classes";
constexpr const wchar_t* classes32 = L"Software\\Classes\\Wow6432Node";
constexpr const wchar_t* classViews[] = {sharedClasses, classes32};

// A 32-bit process on a 64-bit system.
bool underWow64() {
#ifdef _WIN64
    return false;
#else
    BOOL wow64 = FALSE;
    return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
#endif
}

// The view of this module's own architecture.
const std::wstring& ownClasses() {
    static const std::wstring path = underWow64() ? classes32 : sharedClasses;
    return path;
}

std::wstring guidText(REFGUID guid) {
    wchar_t text[40] = {};
    StringFromGUID2(guid, text, static_cast<int>(std::size(text)));
    return text;
}

std::wstring clsidKey(const std::wstring& view, const ClassEntry& entry) {
    return view + L"\\CLSID\\" + guidText(entry.clsid);
}
std::wstring ownClsidKey(const ClassEntry& entry) { return clsidKey(ownClasses(), entry); }
std::wstring progIdKey(const ClassEntry& entry) { return std::wstring(sharedClasses) + L"\\" + entry.progId; }
std::wstring libraryVersionKey() { return std::wstring(sharedClasses) + L"\\TypeLib\\" + guidText(LIBID_KVOS) + L"\\1.0"; }
std::wstring libraryKey(const wchar_t* platform) { return libraryVersionKey() + L"\\409\\" + platform; }

std::vector<Entry> registryEntries(const std::wstring& path) {
    const std::wstring libid = guidText(LIBID_KVOS);
    std::vector<Entry> entries;
    for (const ClassEntry& entry : classTable()) {
        const std::wstring clsid = ownClsidKey(entry);
        entries.push_back({clsid, L"", entry.name});
        entries.push_back({clsid + L"\\ProgID", L"", entry.progId});
        entries.push_back({clsid + L"\\InprocServer32", L"", path});
        entries.push_back({clsid + L"\\InprocServer32", L"ThreadingModel", L"Apartment"});
        entries.push_back({clsid + L"\\TypeLib", L"", libid});
        entries.push_back({clsid + L"\\Version", L"", L"1.0"});
        if (entry.control) {
            entries.push_back({clsid + L"\\Control", L"", std::nullopt});
            entries.push_back({clsid + L"\\MiscStatus", L"", L"0"});
            entries.push_back({clsid + L"\\MiscStatus\\1", L"", std::to_wstring(entry.contentMiscStatus)});
            entries.push_back({clsid + L"\\ToolboxBitmap32", L"", path + L", " + std::to_wstring(toolboxBitmapId)});
        }
        entries.push_back({progIdKey(entry), L"", entry.name});
        entries.push_back({progIdKey(entry) + L"\\CLSID", L"", guidText(entry.clsid)});
    }
    return entries;
}

HKEY scopeKey(Scope scope) { return scope == Scope::machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

LSTATUS openClassesRoot(Scope scope, REGSAM access, unique_hkey& root) {
    return RegCreateKeyExW(scopeKey(scope), sharedClasses, 0, nullptr, 0, access | asWritten, nullptr, root.put(),
                           nullptr);
}

bool gone(LSTATUS status) { return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND; }

bool keyExists(HKEY base, const std::wstring& path) {
    unique_hkey key;
    return RegOpenKeyExW(base, path.c_str(), 0, KEY_READ | asWritten, key.put()) == ERROR_SUCCESS;
}

// A key's default value as text; none when the key or the value is missing.
std::optional<std::wstring> defaultText(HKEY base, const std::wstring& path) {
    unique_hkey key;
    if (RegOpenKeyExW(base, path.c_str(), 0, KEY_QUERY_VALUE | asWritten, key.put()) != ERROR_SUCCESS)
        return std::nullopt;
    DWORD bytes = 0;
    // Expandable text comes expanded, as REG_SZ.
    constexpr DWORD text = RRF_RT_REG_SZ;
    if (RegGetValueW(key.get(), nullptr, nullptr, text, nullptr, nullptr, &bytes) != ERROR_SUCCESS) return std::nullopt;
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (RegGetValueW(key.get(), nullptr, nullptr, text, nullptr, value.data(), &bytes) != ERROR_SUCCESS)
        return std::nullopt;
    value.resize(wcsnlen(value.c_str(), value.size()));
    return value;
}

// A path as the file system spells it in full, for comparing two of them.
std::wstring canonicalPath(const std::wstring& path) {
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0) return path;
        if (length < full.size()) {
            full.resize(length);
            break;
        }
        full.resize(length);
    }
    std::wstring longForm(full.size() + MAX_PATH, L'\0');
    const DWORD length = GetLongPathNameW(full.c_str(), longForm.data(), static_cast<DWORD>(longForm.size()));
    if (length == 0 || length >= longForm.size()) return full;
    longForm.resize(length);
    return longForm;
}

bool namesThisModule(const std::wstring& path) {
    const std::wstring registered = canonicalPath(path);
    const std::wstring own = canonicalPath(modulePath());
    return CompareStringOrdinal(registered.c_str(), static_cast<int>(registered.size()), own.c_str(),
                                static_cast<int>(own.size()), TRUE) == CSTR_EQUAL;
}

// A registration that another file of ours made later (a renamed copy, or
// the same control in another folder) is that file's to take away.
bool servedByAnotherFile(HKEY base, const ClassEntry& entry) {
    const std::optional<std::wstring> server = defaultText(base, ownClsidKey(entry) + L"\\InprocServer32");
    return server && !namesThisModule(*server);
}

// A ProgID stays while either architecture still registers its class, and
// when it names a class that is not ours.
bool progIdStays(HKEY base, const ClassEntry& entry) {
    const std::optional<std::wstring> named = defaultText(base, progIdKey(entry) + L"\\CLSID");
    if (named && CompareStringOrdinal(named->c_str(), -1, guidText(entry.clsid).c_str(), -1, TRUE) != CSTR_EQUAL)
        return true;
    for (const wchar_t* view : classViews)
        if (keyExists(base, clsidKey(view, entry))) return true;
    return false;
}

LSTATUS deleteClassKeys(HKEY base) {
    LSTATUS result = ERROR_SUCCESS;
    const auto note = [&result](LSTATUS status) {
        if (!gone(status) && result == ERROR_SUCCESS) result = status;
    };
    // The CLSIDs first: whether a ProgID goes depends on which are left.
    for (const ClassEntry& entry : classTable())
        if (!servedByAnotherFile(base, entry)) note(deleteRegistryTree(base, ownClsidKey(entry), asWritten));
    for (const ClassEntry& entry : classTable())
        if (!progIdStays(base, entry)) note(deleteRegistryTree(base, progIdKey(entry), asWritten));
    return result;
}

bool holdsClassKeys(HKEY base) {
    for (const ClassEntry& entry : classTable())
        if (keyExists(base, ownClsidKey(entry))) return true;
    return false;
}

HRESULT registerTypeLibrary(Scope scope, const std::wstring& path) {
    com_ptr<ITypeLib> library;
    HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, library.put());
    if (FAILED(hr)) return hr;
    auto* fullPath = const_cast<LPOLESTR>(path.c_str());
    // kvos ships no help file. Without a folder named, oleaut32 writes the
    // folder of whichever architecture registers first; an empty one is the
    // same every time, and the same as the installer package's row.
    wchar_t noHelpFolder[] = L"";
    return scope == Scope::machine ? RegisterTypeLib(library.get(), fullPath, noHelpFolder)
                                   : RegisterTypeLibForUser(library.get(), fullPath, noHelpFolder);
}

// The 32- and 64-bit builds share the version key, each with its own
// platform key below it; ours counts only while it names this file.
bool holdsOwnTypeLibrary(HKEY base) {
    const std::optional<std::wstring> path = defaultText(base, libraryKey(platformKey));
    return path && namesThisModule(*path);
}

// While the other architecture's library stays registered, only our
// platform's key goes, with the interfaces of our view: the library's
// unregistering would take the interfaces from both views (Wine's does), and
// those of the other view are the other registration's.
LSTATUS unregisterOwnPlatformOnly(HKEY base) {
    LSTATUS result = deleteRegistryTree(base, libraryKey(platformKey), asWritten);
    com_ptr<ITypeLib> library;
    if (FAILED(LoadTypeLibEx(modulePath().c_str(), REGKIND_NONE, library.put()))) return result;
    for (UINT index = 0, count = library->GetTypeInfoCount(); index < count; ++index) {
        TYPEKIND kind{};
        com_ptr<ITypeInfo> info;
        if (FAILED(library->GetTypeInfoType(index, &kind)) || (kind != TKIND_INTERFACE && kind != TKIND_DISPATCH) ||
            FAILED(library->GetTypeInfo(index, info.put())))
            continue;
        TYPEATTR* attributes = nullptr;
        if (FAILED(info->GetTypeAttr(&attributes))) continue;
        const std::wstring key = ownClasses() + L"\\Interface\\" + guidText(attributes->guid);
        info->ReleaseTypeAttr(attributes);
        const LSTATUS status = deleteRegistryTree(base, key, asWritten);
        if (!gone(status) && result == ERROR_SUCCESS) result = status;
    }
    return gone(result) ? ERROR_SUCCESS : result;
}

// Only a library that is there: what oleaut32 answers for one that is not
// differs between implementations.
HRESULT unregisterTypeLibrary(Scope scope, HKEY base) {
    if (!holdsOwnTypeLibrary(base)) return S_OK;
    if (keyExists(base, libraryKey(otherPlatformKey))) return HRESULT_FROM_WIN32(unregisterOwnPlatformOnly(base));
    return scope == Scope::machine ? UnRegisterTypeLib(LIBID_KVOS, 1, 0, libraryLcid, moduleSyskind)
                                   : UnRegisterTypeLibForUser(LIBID_KVOS, 1, 0, libraryLcid, moduleSyskind);
}

HRESULT unregisterScope(Scope scope) {
    // Opened only to learn whether we may take anything away there.
    unique_hkey root;
    const LSTATUS opened = openClassesRoot(scope, KEY_READ | KEY_WRITE | DELETE, root);
    if (opened == ERROR_ACCESS_DENIED && scope == Scope::machine) return S_OK;
    if (opened != ERROR_SUCCESS) return HRESULT_FROM_WIN32(opened);
    const HKEY base = scopeKey(scope);
    // A user who never registered for themselves has nothing of ours there.
    if (scope == Scope::user && !holdsClassKeys(base)) return S_OK;
    const LSTATUS deleted = deleteClassKeys(base);
    const HRESULT library = unregisterTypeLibrary(scope, base);
    // Without rights to the machine's classes there is nothing of ours there
    // to take away, or nothing we may.
    if (deleted == ERROR_ACCESS_DENIED && scope == Scope::machine) return S_OK;
    if (deleted != ERROR_SUCCESS) return SELFREG_E_CLASS;
    return FAILED(library) ? SELFREG_E_TYPELIB : S_OK;
}

}  // namespace

}  // namespace kvos::com

STDAPI DllRegisterServer() {
    using namespace kvos::com;
    try {
        const std::wstring path = modulePath();
        const std::vector<Entry> entries = registryEntries(path);

        // The machine's classes when they can be written, else the user's;
        // either way one whole registration, and nothing left over from an
        // attempt that was refused part-way.
        unique_hkey root;
        Scope scope = Scope::machine;
        LSTATUS status = openClassesRoot(scope, KEY_READ | KEY_WRITE, root);
        std::optional<RegistryAttempt> attempt;
        if (status == ERROR_SUCCESS) status = attempt.emplace(scopeKey(scope), asWritten).write(entries);
        if (status == ERROR_ACCESS_DENIED) {
            if (attempt) attempt->rollBack();
            attempt.reset();
            scope = Scope::user;
            status = openClassesRoot(scope, KEY_READ | KEY_WRITE, root);
            if (status == ERROR_SUCCESS) status = attempt.emplace(scopeKey(scope), asWritten).write(entries);
        }
        if (status != ERROR_SUCCESS) {
            if (attempt) attempt->rollBack();
            return SELFREG_E_CLASS;
        }
        if (FAILED(registerTypeLibrary(scope, path))) {
            attempt->rollBack();
            return SELFREG_E_TYPELIB;
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

STDAPI DllUnregisterServer() {
    using namespace kvos::com;
    try {
        const HRESULT machine = unregisterScope(Scope::machine);
        const HRESULT user = unregisterScope(Scope::user);
        return FAILED(machine) ? machine : user;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}
