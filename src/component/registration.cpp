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
#else
constexpr SYSKIND moduleSyskind = SYS_WIN32;
constexpr const wchar_t* platformKey = L"win32";
#endif
constexpr LCID libraryLcid = 0x0409;

enum class Scope { machine, user };

using Entry = RegistryEntry;

std::wstring guidText(REFGUID guid) {
    wchar_t text[40] = {};
    StringFromGUID2(guid, text, static_cast<int>(std::size(text)));
    return text;
}

std::wstring clsidKey(const ClassEntry& entry) { return L"CLSID\\" + guidText(entry.clsid); }

std::vector<Entry> registryEntries(const std::wstring& path) {
    const std::wstring libid = guidText(LIBID_KVOS);
    std::vector<Entry> entries;
    for (const ClassEntry& entry : classTable()) {
        const std::wstring clsid = clsidKey(entry);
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
        entries.push_back({entry.progId, L"", entry.name});
        entries.push_back({std::wstring(entry.progId) + L"\\CLSID", L"", guidText(entry.clsid)});
    }
    return entries;
}

HKEY scopeKey(Scope scope) { return scope == Scope::machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

LSTATUS openClassesRoot(Scope scope, REGSAM access, unique_hkey& root) {
    return RegCreateKeyExW(scopeKey(scope), L"Software\\Classes", 0, nullptr, 0, access, nullptr, root.put(), nullptr);
}

bool gone(LSTATUS status) { return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND; }

LSTATUS deleteClassKeys(HKEY root) {
    LSTATUS result = ERROR_SUCCESS;
    for (const ClassEntry& entry : classTable()) {
        for (const std::wstring& key : {clsidKey(entry), std::wstring(entry.progId)}) {
            const LSTATUS status = RegDeleteTreeW(root, key.c_str());
            if (!gone(status) && result == ERROR_SUCCESS) result = status;
        }
    }
    return result;
}

bool holdsClassKeys(HKEY root) {
    for (const ClassEntry& entry : classTable()) {
        unique_hkey key;
        if (RegOpenKeyExW(root, clsidKey(entry).c_str(), 0, KEY_READ, key.put()) == ERROR_SUCCESS) return true;
    }
    return false;
}

HRESULT registerTypeLibrary(Scope scope, const std::wstring& path) {
    com_ptr<ITypeLib> library;
    HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, library.put());
    if (FAILED(hr)) return hr;
    auto* fullPath = const_cast<LPOLESTR>(path.c_str());
    return scope == Scope::machine ? RegisterTypeLib(library.get(), fullPath, nullptr)
                                   : RegisterTypeLibForUser(library.get(), fullPath, nullptr);
}

bool holdsTypeLibrary(HKEY root) {
    unique_hkey key;
    // The 32- and 64-bit builds share the version key, each with its own
    // platform key below it.
    const std::wstring platform = L"TypeLib\\" + guidText(LIBID_KVOS) + L"\\1.0\\409\\" + platformKey;
    return RegOpenKeyExW(root, platform.c_str(), 0, KEY_READ, key.put()) == ERROR_SUCCESS;
}

// Only a library that is there: what oleaut32 answers for one that is not
// differs between implementations.
HRESULT unregisterTypeLibrary(Scope scope, HKEY root) {
    if (!holdsTypeLibrary(root)) return S_OK;
    return scope == Scope::machine ? UnRegisterTypeLib(LIBID_KVOS, 1, 0, libraryLcid, moduleSyskind)
                                   : UnRegisterTypeLibForUser(LIBID_KVOS, 1, 0, libraryLcid, moduleSyskind);
}

HRESULT unregisterScope(Scope scope) {
    unique_hkey root;
    const LSTATUS opened = openClassesRoot(scope, KEY_READ | KEY_WRITE | DELETE, root);
    if (opened == ERROR_ACCESS_DENIED && scope == Scope::machine) return S_OK;
    if (opened != ERROR_SUCCESS) return HRESULT_FROM_WIN32(opened);
    // A user who never registered for themselves has nothing of ours there.
    if (scope == Scope::user && !holdsClassKeys(root.get())) return S_OK;
    const LSTATUS deleted = deleteClassKeys(root.get());
    const HRESULT library = unregisterTypeLibrary(scope, root.get());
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
        if (status == ERROR_SUCCESS) status = attempt.emplace(root.get()).write(entries);
        if (status == ERROR_ACCESS_DENIED) {
            if (attempt) attempt->rollBack();
            attempt.reset();
            scope = Scope::user;
            status = openClassesRoot(scope, KEY_READ | KEY_WRITE, root);
            if (status == ERROR_SUCCESS) status = attempt.emplace(root.get()).write(entries);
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
