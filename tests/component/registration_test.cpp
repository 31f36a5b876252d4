// Registration: regsvr32 registers the control (the setup of every test that
// creates objects through COM), and unregistering takes away exactly what
// registering wrote, as a comparison of the whole classes keys shows; with
// the other architecture's build, or a renamed copy, registered beside it,
// unregistering one leaves the other's registration as it was.

#include <gtest/gtest.h>

#include "winutil/windows_headers.h"
#include <sddl.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "winutil/resource.h"
#include "child_process.h"
#include "component_test_support.h"

using namespace kvos::comtest;
using kvos::processtest::fileExists;
using kvos::processtest::windowsPath;
using kvos::winutil::unique_hkey;

namespace {

// Every key under a root, with its values as text.
using Values = std::map<std::wstring, std::wstring>;
using Snapshot = std::map<std::wstring, Values>;

// `view` goes with every key opened below the first (KEY_WOW64_64KEY: the
// tree as written, Wow6432Node included, whatever this process's bitness).
void capture(HKEY key, const std::wstring& path, Snapshot& into, REGSAM view = 0) {
    DWORD subkeys = 0, longestSubkey = 0, values = 0, longestName = 0, largestData = 0;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, &longestSubkey, nullptr, &values, &longestName,
                         &largestData, nullptr, nullptr) != ERROR_SUCCESS)
        return;
    Values& captured = into[path];
    std::vector<wchar_t> name(std::max(longestName, longestSubkey) + 1);
    std::vector<BYTE> data(largestData + sizeof(wchar_t));
    for (DWORD i = 0; i < values; ++i) {
        DWORD nameLength = static_cast<DWORD>(name.size()), type = 0, size = largestData;
        std::fill(data.begin(), data.end(), 0);
        if (RegEnumValueW(key, i, name.data(), &nameLength, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) break;
        std::wstring text = std::to_wstring(type) + L":";
        if (type == REG_SZ || type == REG_EXPAND_SZ)
            text += reinterpret_cast<const wchar_t*>(data.data());
        else
            for (DWORD b = 0; b < size; ++b) text += std::to_wstring(data[b]) + L" ";
        captured[std::wstring(name.data(), nameLength)] = text;
    }
    for (DWORD i = 0; i < subkeys; ++i) {
        DWORD nameLength = static_cast<DWORD>(name.size());
        if (RegEnumKeyExW(key, i, name.data(), &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        const std::wstring child(name.data(), nameLength);
        unique_hkey opened;
        if (RegOpenKeyExW(key, child.c_str(), 0, KEY_READ | view, opened.put()) == ERROR_SUCCESS)
            capture(opened.get(), path + L"\\" + child, into, view);
    }
}

Snapshot classesKeys(REGSAM view = 0) {
    Snapshot snapshot;
    for (auto [root, name] : {std::pair{HKEY_LOCAL_MACHINE, L"HKLM"}, std::pair{HKEY_CURRENT_USER, L"HKCU"}}) {
        unique_hkey classes;
        if (RegOpenKeyExW(root, L"Software\\Classes", 0, KEY_READ | view, classes.put()) == ERROR_SUCCESS)
            capture(classes.get(), name, snapshot, view);
    }
    return snapshot;
}

// Both registry views as they are written: the 64-bit one at the top, the
// 32-bit one below Wow6432Node.
Snapshot bothViews() { return classesKeys(KEY_WOW64_64KEY); }

std::wstring defaultValue(const Snapshot& snapshot, const std::wstring& key, const std::wstring& value = L"") {
    const auto found = snapshot.find(key);
    if (found == snapshot.end()) return L"<no key>";
    const auto named = found->second.find(value);
    if (named == found->second.end()) return L"<no value>";
    return named->second;
}

std::wstring text(REFGUID guid) {
    wchar_t buffer[40] = {};
    StringFromGUID2(guid, buffer, 40);
    return buffer;
}

std::wstring lower(std::wstring value) {
    for (auto& c : value) c = towlower(c);
    return value;
}

using Entry = HRESULT(STDAPICALLTYPE*)();

// regsvr32's exit status for one file: "/s" and "/u" go before it.
DWORD regsvr32(const std::wstring& file, const std::wstring& switches = L"/s") {
    wchar_t system[MAX_PATH] = {};
    GetSystemDirectoryW(system, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(system) + L"\\regsvr32.exe\" " + switches + L" \"" + file + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        ADD_FAILURE() << "cannot start " << narrow(command);
        return ~0u;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exitCode = 1;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return exitCode;
}

TEST(Registration, Regsvr32RegistersTheControl) {
    EXPECT_EQ(regsvr32(ocxPath()), 0u);

    unique_hkey server;
    const std::wstring key = L"CLSID\\" + text(CLSID_uctrlKVOS) + L"\\InprocServer32";
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, server.put()), ERROR_SUCCESS);
    wchar_t path[MAX_PATH] = {};
    DWORD size = sizeof path;
    RegQueryValueExW(server.get(), nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(path), &size);
    EXPECT_EQ(lower(path), lower(ocxPath()));
}

TEST(Registration, UnregisteringTakesAwayExactlyWhatRegisteringWrote) {
    const auto registerServer = ocxExport<Entry>("DllRegisterServer");
    const auto unregisterServer = ocxExport<Entry>("DllUnregisterServer");
    ASSERT_NE(registerServer, nullptr);
    ASSERT_NE(unregisterServer, nullptr);
    ASSERT_EQ(unregisterServer(), S_OK);
    // Twice is fine: nothing is left to take away.
    ASSERT_EQ(unregisterServer(), S_OK);
    const Snapshot before = classesKeys();

    ASSERT_EQ(registerServer(), S_OK);
    const Snapshot registered = classesKeys();
    // Nothing that was there went away or changed.
    for (const auto& [key, values] : before) {
        const auto found = registered.find(key);
        ASSERT_NE(found, registered.end()) << narrow(key);
        for (const auto& [name, value] : values) EXPECT_EQ(found->second.at(name), value) << narrow(key);
    }

    const std::wstring path = ocxPath();
    const std::wstring sz = std::to_wstring(REG_SZ) + L":";
    struct Class {
        const CLSID& clsid;
        const wchar_t* name;
    };
    std::set<std::wstring> added;
    for (const auto& [key, values] : registered)
        if (!before.contains(key)) added.insert(key);
    const Class classes[] = {{CLSID_clsMsg, L"clsMsg"}, {CLSID_uctrlKVOS, L"uctrlKVOS"},
                             {CLSID_clsConnection, L"clsConnection"}, {CLSID_clsConnections, L"clsConnections"}};
    for (const Class& c : classes) {
        SCOPED_TRACE(narrow(c.name));
        const std::wstring clsid = L"HKLM\\CLSID\\" + text(c.clsid);
        const std::wstring progId = L"HKLM\\kvos." + std::wstring(c.name);
        EXPECT_EQ(defaultValue(registered, clsid), sz + c.name);
        EXPECT_EQ(defaultValue(registered, clsid + L"\\ProgID"), sz + L"kvos." + c.name);
        EXPECT_EQ(lower(defaultValue(registered, clsid + L"\\InprocServer32")), lower(sz + path));
        EXPECT_EQ(defaultValue(registered, clsid + L"\\InprocServer32", L"ThreadingModel"), sz + L"Apartment");
        EXPECT_EQ(defaultValue(registered, clsid + L"\\TypeLib"), sz + text(LIBID_KVOS));
        EXPECT_EQ(defaultValue(registered, clsid + L"\\Version"), sz + L"1.0");
        EXPECT_EQ(defaultValue(registered, progId + L"\\CLSID"), sz + text(c.clsid));
    }
    const std::wstring control = L"HKLM\\CLSID\\" + text(CLSID_uctrlKVOS);
    EXPECT_TRUE(registered.contains(control + L"\\Control"));
    EXPECT_EQ(defaultValue(registered, control + L"\\MiscStatus"), sz + L"0");
    EXPECT_EQ(defaultValue(registered, control + L"\\MiscStatus\\1"), sz + L"148881");
    EXPECT_EQ(lower(defaultValue(registered, control + L"\\ToolboxBitmap32")), lower(sz + path + L", 30000"));
    // Containers read the content aspect from its own key.
    DWORD status = 0;
    EXPECT_EQ(OleRegGetMiscStatus(CLSID_uctrlKVOS, DVASPECT_CONTENT, &status), S_OK);
    EXPECT_EQ(status, 0x24591u);
    EXPECT_EQ(OleRegGetMiscStatus(CLSID_uctrlKVOS, DVASPECT_ICON, &status), S_OK);
    EXPECT_EQ(status, 0u);

    // Nothing else than the classes, the type library and its interfaces,
    // in either registry view.
    std::vector<std::wstring> allowed;
    for (const wchar_t* view : {L"hklm\\", L"hklm\\wow6432node\\"}) {
        for (const Class& c : classes) {
            allowed.push_back(view + lower(L"CLSID\\" + text(c.clsid)));
            allowed.push_back(view + lower(L"kvos." + std::wstring(c.name)));
        }
        allowed.push_back(view + lower(L"TypeLib\\" + text(LIBID_KVOS)));
        for (const IID* iid : {&IID__clsMsg, &IID__uctrlKVOS, &IID__clsConnection, &IID__clsConnections, &DIID___uctrlKVOS})
            allowed.push_back(view + lower(L"Interface\\" + text(*iid)));
    }
    for (const std::wstring& key : added) {
        const std::wstring name = lower(key);
        bool expected = false;
        for (const auto& top : allowed) expected = expected || name == top || name.rfind(top + L"\\", 0) == 0;
        EXPECT_TRUE(expected) << narrow(key);
    }
    unique_bstr libraryPath;
    EXPECT_EQ(QueryPathOfRegTypeLib(LIBID_KVOS, 1, 0, 0x409, libraryPath.put()), S_OK);

    ASSERT_EQ(unregisterServer(), S_OK);
    const Snapshot after = classesKeys();
    for (const auto& [key, values] : after) EXPECT_TRUE(before.contains(key)) << "left behind: " << narrow(key);
    EXPECT_TRUE(after == before);

    // The other tests of this run need it registered.
    ASSERT_EQ(registerServer(), S_OK);
}

// Without keys that hold nothing: no value and no key below them (after
// their own empty keys are gone).
Snapshot withoutEmptyKeys(Snapshot snapshot) {
    // Children sort after their parent: from the end, a child goes first.
    for (auto key = snapshot.end(); key != snapshot.begin();) {
        --key;
        const std::wstring below = key->first + L"\\";
        const auto child = snapshot.lower_bound(below);
        const bool hasChild = child != snapshot.end() && child->first.rfind(below, 0) == 0;
        if (key->second.empty() && !hasChild) key = snapshot.erase(key);
    }
    return snapshot;
}

// A key of ours that this process may read but not write, as a classes key
// the user has no rights to write would be.
class ReadOnlyKey {
public:
    ReadOnlyKey(HKEY root, std::wstring path) : root_(root), path_(std::move(path)) {
        unique_hkey key;
        created_ = RegCreateKeyExW(root_, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr) ==
                   ERROR_SUCCESS;
        if (created_) setDacl(key.get(), L"D:P(A;;KR;;;WD)");
    }
    ~ReadOnlyKey() {
        unique_hkey key;
        if (RegOpenKeyExW(root_, path_.c_str(), 0, WRITE_DAC, key.put()) == ERROR_SUCCESS)
            setDacl(key.get(), L"D:(A;;KA;;;WD)");
        RegDeleteTreeW(root_, path_.c_str());
    }
    ReadOnlyKey(const ReadOnlyKey&) = delete;
    ReadOnlyKey& operator=(const ReadOnlyKey&) = delete;

    // Whether the window system really refuses to write it.
    bool refusesWrites() const {
        unique_hkey key;
        return created_ && RegOpenKeyExW(root_, path_.c_str(), 0, KEY_SET_VALUE, key.put()) == ERROR_ACCESS_DENIED;
    }

private:
    static void setDacl(HKEY key, const wchar_t* sddl) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr)) return;
        RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor);
        LocalFree(descriptor);
    }

    HKEY root_;
    std::wstring path_;
    bool created_ = false;
};

// The machine's classes are refused part-way (the last ProgID's key cannot be
// written): registration falls back to the current user, and what it wrote
// for the machine before the refusal goes again.
TEST(Registration, AMachineWideAttemptRefusedPartWayLeavesNothingBehind) {
    const auto registerServer = ocxExport<Entry>("DllRegisterServer");
    const auto unregisterServer = ocxExport<Entry>("DllUnregisterServer");
    ASSERT_NE(registerServer, nullptr);
    ASSERT_NE(unregisterServer, nullptr);
    ASSERT_EQ(unregisterServer(), S_OK);
    {
        static const CLSID* const classIds[] = {&CLSID_clsMsg, &CLSID_uctrlKVOS, &CLSID_clsConnection,
                                                &CLSID_clsConnections};
        const ReadOnlyKey locked(HKEY_LOCAL_MACHINE, L"Software\\Classes\\kvos.clsConnections");
        ASSERT_TRUE(locked.refusesWrites());
        Snapshot before = classesKeys();

        ASSERT_EQ(registerServer(), S_OK);
        const Snapshot registered = classesKeys();
        const std::wstring sz = std::to_wstring(REG_SZ) + L":";
        const std::wstring control = L"CLSID\\" + text(CLSID_uctrlKVOS) + L"\\InprocServer32";
        EXPECT_EQ(lower(defaultValue(registered, L"HKCU\\" + control)), lower(sz + ocxPath()))
            << "registered for the user";
        EXPECT_EQ(defaultValue(registered, L"HKLM\\" + control), L"<no key>") << "nothing of it for the machine";
        // (Wine registers a type library "for the user" in the machine's
        // keys; only the classes are at stake here.)
        for (const auto& [key, values] : registered) {
            const std::wstring name = lower(key);
            const bool ours = name.rfind(L"hklm\\kvos.", 0) == 0 ||
                              std::any_of(std::begin(classIds), std::end(classIds), [&](const CLSID* clsid) {
                                  return name.rfind(lower(L"HKLM\\CLSID\\" + text(*clsid)), 0) == 0;
                              });
            if (ours) {
                EXPECT_TRUE(before.contains(key)) << "left behind: " << narrow(key);
            }
        }

        ASSERT_EQ(unregisterServer(), S_OK);
        // The refused key stands for one of ours that we could not write;
        // unregistering takes it like any other of ours. The user's classes
        // may keep an empty CLSID key that registering for them made.
        Snapshot after = withoutEmptyKeys(classesKeys());
        before = withoutEmptyKeys(before);
        after.erase(L"HKLM\\kvos.clsConnections");
        before.erase(L"HKLM\\kvos.clsConnections");
        for (const auto& [key, values] : after) EXPECT_TRUE(before.contains(key)) << "left behind: " << narrow(key);
        for (const auto& [key, values] : before) EXPECT_TRUE(after.contains(key)) << "taken away: " << narrow(key);
        EXPECT_TRUE(after == before);
    }
    // The other tests of this run need it registered.
    ASSERT_EQ(registerServer(), S_OK);
}

// The same control built for the other architecture, when its build tree
// has it.
std::wstring otherOcxPath() { return windowsPath(KVOS_OTHER_OCX); }

bool is64Bit() { return sizeof(void*) == 8; }
// Where a view's classes are in a tree of bothViews(), below HKLM or HKCU.
std::wstring viewPrefix(bool view64) { return view64 ? L"\\" : L"\\Wow6432Node\\"; }

// The server a view names for a class of ours, from the tree as written.
std::wstring serverOf(const Snapshot& snapshot, const wchar_t* root, bool view64, REFCLSID clsid) {
    return defaultValue(snapshot, root + viewPrefix(view64) + L"CLSID\\" + text(clsid) + L"\\InprocServer32");
}
std::wstring server(const std::wstring& path) { return lower(std::to_wstring(REG_SZ) + L":" + path); }

// What differs between two trees, one line a key.
std::vector<std::string> differences(const Snapshot& expected, const Snapshot& actual) {
    std::vector<std::string> lines;
    for (const auto& [key, values] : expected) {
        const auto found = actual.find(key);
        if (found == actual.end())
            lines.push_back("gone: " + narrow(key));
        else if (found->second != values)
            lines.push_back("changed: " + narrow(key));
    }
    for (const auto& [key, values] : actual)
        if (!expected.contains(key)) lines.push_back("left or added: " + narrow(key));
    return lines;
}

// Without the keys of one architecture's view: its CLSIDs and interfaces.
Snapshot withoutView(Snapshot snapshot, bool view64) {
    std::erase_if(snapshot, [&](const auto& entry) {
        for (const wchar_t* root : {L"HKLM", L"HKCU"})
            for (const wchar_t* kind : {L"CLSID\\", L"Interface\\"})
                if (lower(entry.first).rfind(lower(root + viewPrefix(view64) + kind), 0) == 0) return true;
        return false;
    });
    return snapshot;
}

std::string listed(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size() && i < 40; ++i) text += lines[i] + "\n";
    return text;
}

// Each test that takes the other architecture's registration away gives
// both back for the tests that follow.
class BothArchitectures : public testing::Test {
protected:
    void SetUp() override {
        other_ = otherOcxPath();
        if (!fileExists(other_)) GTEST_SKIP() << "the other architecture's control is not built: " << narrow(other_);
        registerServer_ = ocxExport<Entry>("DllRegisterServer");
        unregisterServer_ = ocxExport<Entry>("DllUnregisterServer");
        ASSERT_NE(registerServer_, nullptr);
        ASSERT_NE(unregisterServer_, nullptr);
        ASSERT_EQ(unregisterServer_(), S_OK);
        ASSERT_EQ(regsvr32(other_, L"/s /u"), 0u);
    }
    void TearDown() override {
        if (!registerServer_) return;
        EXPECT_EQ(registerServer_(), S_OK);
        EXPECT_EQ(regsvr32(other_), 0u);
    }

    std::wstring other_;
    Entry registerServer_ = nullptr;
    Entry unregisterServer_ = nullptr;
};

TEST_F(BothArchitectures, UnregisteringOneLeavesTheOthersRegistrationWhole) {
    const Apartment apartment;
    const Snapshot nothing = bothViews();
    ASSERT_EQ(registerServer_(), S_OK);
    const Snapshot ownAlone = bothViews();

    ASSERT_EQ(regsvr32(other_), 0u);
    const Snapshot both = bothViews();
    EXPECT_EQ(lower(serverOf(both, L"HKLM", is64Bit(), CLSID_uctrlKVOS)), server(ocxPath()));
    EXPECT_EQ(lower(serverOf(both, L"HKLM", !is64Bit(), CLSID_uctrlKVOS)), server(other_));

    ASSERT_EQ(regsvr32(other_, L"/s /u"), 0u);
    EXPECT_EQ(listed(differences(withoutView(ownAlone, !is64Bit()), withoutView(bothViews(), !is64Bit()))), "")
        << "this architecture's registration after the other's went";
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(L"kvos.uctrlKVOS", &clsid), S_OK);
    EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_uctrlKVOS));
    com_ptr<IDispatch> msg;
    EXPECT_EQ(CLSIDFromProgID(L"kvos.clsMsg", &clsid), S_OK);
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, msg.put_void()), S_OK);

    ASSERT_EQ(unregisterServer_(), S_OK);
    EXPECT_EQ(listed(differences(nothing, bothViews())), "") << "after both went";
}

// A copy under another name registered, then the control itself again: the
// registration is the control's, and the copy's unregistering leaves it.
TEST(Registration, UnregisteringARenamedCopyLeavesTheRegistrationOfTheFileRegisteredSince) {
    const auto registerServer = ocxExport<Entry>("DllRegisterServer");
    ASSERT_NE(registerServer, nullptr);
    wchar_t temp[MAX_PATH] = {};
    ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
    const std::wstring copy =
        std::wstring(temp) + L"kvos-renamed-" + std::to_wstring(GetCurrentProcessId()) + L".ocx";
    ASSERT_TRUE(CopyFileW(ocxPath().c_str(), copy.c_str(), FALSE));

    ASSERT_EQ(registerServer(), S_OK);
    const Snapshot live = bothViews();
    ASSERT_EQ(regsvr32(copy), 0u);
    EXPECT_EQ(lower(serverOf(bothViews(), L"HKLM", is64Bit(), CLSID_uctrlKVOS)), server(copy));
    ASSERT_EQ(registerServer(), S_OK);
    EXPECT_EQ(listed(differences(live, bothViews())), "") << "registered again";

    EXPECT_EQ(regsvr32(copy, L"/s /u"), 0u);
    EXPECT_EQ(listed(differences(live, bothViews())), "") << "after the copy's unregistering";
    const Apartment apartment;
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(L"kvos.uctrlKVOS", &clsid), S_OK);

    DeleteFileW(copy.c_str());
    // The other tests of this run need it registered.
    ASSERT_EQ(registerServer(), S_OK);
}

// The machine's classes refused (a ProgID both architectures share cannot be
// written): each architecture registers for the user in its own view, and
// unregistering one leaves the other's.
TEST_F(BothArchitectures, PerUserRegistrationsKeepToTheirOwnViews) {
    {
        const ReadOnlyKey locked(HKEY_LOCAL_MACHINE, L"Software\\Classes\\kvos.clsConnections");
        ASSERT_TRUE(locked.refusesWrites());
        const Snapshot before = bothViews();

        ASSERT_EQ(registerServer_(), S_OK);
        const Snapshot ownAlone = bothViews();
        ASSERT_EQ(regsvr32(other_), 0u);
        const Snapshot both = bothViews();
        EXPECT_EQ(lower(serverOf(both, L"HKCU", is64Bit(), CLSID_uctrlKVOS)), server(ocxPath()));
        EXPECT_EQ(lower(serverOf(both, L"HKCU", !is64Bit(), CLSID_uctrlKVOS)), server(other_));
        for (bool view64 : {true, false})
            EXPECT_EQ(serverOf(both, L"HKLM", view64, CLSID_uctrlKVOS), L"<no key>") << "nothing for the machine";

        ASSERT_EQ(regsvr32(other_, L"/s /u"), 0u);
        const Snapshot afterOther = bothViews();
        EXPECT_EQ(lower(serverOf(afterOther, L"HKCU", is64Bit(), CLSID_uctrlKVOS)), server(ocxPath()));
        EXPECT_EQ(defaultValue(afterOther, L"HKCU\\kvos.uctrlKVOS\\CLSID"),
                  std::to_wstring(REG_SZ) + L":" + text(CLSID_uctrlKVOS));
        // As with one architecture: the refused key is one of ours that we
        // could not write, and empty keys are no registration.
        const auto compared = [](Snapshot snapshot) {
            snapshot.erase(L"HKLM\\kvos.clsConnections");
            return withoutEmptyKeys(std::move(snapshot));
        };
        EXPECT_EQ(listed(differences(compared(withoutView(ownAlone, !is64Bit())),
                                     compared(withoutView(afterOther, !is64Bit())))),
                  "")
            << "this architecture's registration after the other's went";

        ASSERT_EQ(unregisterServer_(), S_OK);
        EXPECT_EQ(listed(differences(compared(before), compared(bothViews()))), "") << "after both went";
    }
}

}  // namespace
