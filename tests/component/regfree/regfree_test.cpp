// A host that uses kvos with nothing registered: its application manifest
// names the kvos assembly, whose manifest and control lie beside it, and
// the process's activation context turns every creation into a load of that
// copy. The prefix these run in has never registered the control.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "component_test_support.h"
#include "host/result_codes.h"
#include "window_thread.h"

using namespace kvos::comtest;
using kvos::wintest::uniqueTitle;
using kvos::wintest::WindowThread;

namespace {

std::wstring guidText(REFGUID guid) {
    wchar_t text[40] = {};
    StringFromGUID2(guid, text, 40);
    return text;
}

bool classesKeyHolds(const std::wstring& path) {
    HKEY key = nullptr;
    const LSTATUS status = RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key);
    if (key) RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

std::wstring folderOf(const std::wstring& path) { return path.substr(0, path.find_last_of(L'\\')); }

std::wstring modulePath(HMODULE module) {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(module, path, MAX_PATH);
    return path;
}

TEST(RegistrationFree, NothingOfTheControlIsRegistered) {
    for (REFCLSID clsid : {CLSID_clsMsg, CLSID_uctrlKVOS, CLSID_clsConnection, CLSID_clsConnections})
        EXPECT_FALSE(classesKeyHolds(L"CLSID\\" + guidText(clsid))) << narrow(guidText(clsid));
    for (const wchar_t* progId : {L"kvos.clsMsg", L"kvos.uctrlKVOS"}) EXPECT_FALSE(classesKeyHolds(progId));
    EXPECT_FALSE(classesKeyHolds(L"TypeLib\\" + guidText(LIBID_KVOS)));
}

TEST(RegistrationFree, ClsMsgComesFromTheCopyBesideTheHostAndRoundTrips) {
    Apartment apartment;
    // Created by its ProgID, as script hosts do. Wine's answer for a ProgID
    // of the activation context is a GUID of its own making, which creation
    // maps to the class: what is made is what counts.
    CLSID byName{};
    ASSERT_EQ(CLSIDFromProgID(L"kvos.clsMsg", &byName), S_OK);
    auto sender = createInstance<_clsMsg>(byName);
    ASSERT_TRUE(sender);
    const HMODULE loaded = GetModuleHandleW(L"kvos.ocx");
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(narrow(folderOf(modulePath(loaded))), narrow(folderOf(modulePath(nullptr))));

    const auto alpha = makeBstr(u"Alpha");
    const auto beta = makeBstr(u"Beta");
    const auto data = makeBstr(u"hello|there");
    sender->put_LocalName(alpha.get());
    sender->put_LocalHwnd(-12);
    sender->put_LocalConId(3);
    sender->put_RemoteName(beta.get());
    sender->put_RemoteHwnd(34);
    sender->put_RemoteConId(5);
    sender->put_DataType(7);
    sender->put_data(data.get());
    unique_bstr text;
    ASSERT_EQ(sender->Encode(text.put()), S_OK);
    EXPECT_EQ(textOf(text.get()), u"Alpha|-12|3|Beta|34|5|hello|there");

    // The receiver reads the sender's view: its own side is the sender's
    // remote one.
    auto receiver = createInstance<_clsMsg>(CLSID_clsMsg);
    ASSERT_TRUE(receiver);
    LONG type = 7;
    BSTR passed = text.get();
    ASSERT_EQ(receiver->Decode(&type, &passed), S_OK);
    unique_bstr localName, remoteName, decoded;
    LONG localHwnd = 0, localConId = 0, remoteHwnd = 0, remoteConId = 0;
    receiver->get_LocalName(localName.put());
    receiver->get_LocalHwnd(&localHwnd);
    receiver->get_LocalConId(&localConId);
    receiver->get_RemoteName(remoteName.put());
    receiver->get_RemoteHwnd(&remoteHwnd);
    receiver->get_RemoteConId(&remoteConId);
    receiver->get_data(decoded.put());
    EXPECT_EQ(textOf(localName.get()), u"Beta");
    EXPECT_EQ(localHwnd, 34);
    EXPECT_EQ(localConId, 5);
    EXPECT_EQ(textOf(remoteName.get()), u"Alpha");
    EXPECT_EQ(remoteHwnd, -12);
    EXPECT_EQ(remoteConId, 3);
    EXPECT_EQ(textOf(decoded.get()), u"hello|there");
}

TEST(RegistrationFree, TheAssemblyDescribesTheControlAsRegistrationDoes) {
    Apartment apartment;
    CLSID byName{};
    ASSERT_EQ(CLSIDFromProgID(L"kvos.uctrlKVOS", &byName), S_OK);
    auto classInfo = createInstance<IProvideClassInfo>(byName);
    ASSERT_TRUE(classInfo);
    com_ptr<ITypeInfo> coclass;
    ASSERT_EQ(classInfo->GetClassInfo(coclass.put()), S_OK);
    TYPEATTR* attributes = nullptr;
    ASSERT_EQ(coclass->GetTypeAttr(&attributes), S_OK);
    EXPECT_TRUE(IsEqualCLSID(attributes->guid, CLSID_uctrlKVOS)) << narrow(guidText(attributes->guid));
    coclass->ReleaseTypeAttr(attributes);
    // Recompose on resize, can't link inside, inside-out, activate when
    // visible, invisible at run time, no UI activation, client site first.
    DWORD status = 0;
    EXPECT_EQ(OleRegGetMiscStatus(CLSID_uctrlKVOS, DVASPECT_CONTENT, &status), S_OK);
    EXPECT_EQ(status, 148881u);

    com_ptr<ITypeLib> library;
    ASSERT_EQ(LoadRegTypeLib(LIBID_KVOS, 1, 0, 0x0409, library.put()), S_OK);
    com_ptr<ITypeInfo> info;
    EXPECT_EQ(library->GetTypeInfoOfGuid(CLSID_uctrlKVOS, info.put()), S_OK);

    // Listed, but the DLL makes no class object for them.
    for (REFCLSID clsid : {CLSID_clsConnection, CLSID_clsConnections}) {
        com_ptr<IUnknown> object;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, object.put_void()),
                  CLASS_E_CLASSNOTAVAILABLE);
    }
}

// A thread of the host with its own apartment, hidden window and control,
// initialised under the window's title; a sink records the control's events.
struct ControlThread {
    explicit ControlThread(const std::wstring& title)
        : name(title), thread(title, WindowThread::CopyDataAnswer::asDefault) {
        thread.call([&] {
            apartment = std::make_unique<Apartment>();
            control = createInstance<_uctrlKVOS>(CLSID_uctrlKVOS);
            ASSERT_TRUE(control);
            sink = EventRecorder::create();
            com_ptr<IConnectionPointContainer> container = control.query<IConnectionPointContainer>();
            ASSERT_TRUE(container);
            com_ptr<IConnectionPoint> point;
            ASSERT_EQ(container->FindConnectionPoint(DIID___uctrlKVOS, point.put()), S_OK);
            DWORD cookie = 0;
            ASSERT_EQ(point->Advise(sink.get(), &cookie), S_OK);
            auto text = makeBstr(std::u16string(title.begin(), title.end()));
            BSTR raw = text.get();
            LONG hwnd = static_cast<LONG>(reinterpret_cast<INT_PTR>(thread.hwnd()));
            ASSERT_EQ(control->init(&raw, &hwnd, nullptr), S_OK);
        });
    }
    ~ControlThread() {
        thread.call([&] {
            control.reset();
            sink.reset();
            apartment.reset();
        });
    }

    LONG sendUnitData(const std::wstring& to, const char16_t* text) {
        LONG result = -1;
        thread.call([&] {
            auto destination = makeBstr(std::u16string(to.begin(), to.end()));
            auto data = makeBstr(text);
            BSTR raw = data.release();
            EXPECT_EQ(control->sendUnitData(destination.get(), &raw, &result), S_OK);
            data.reset(raw);
        });
        return result;
    }

    std::wstring name;
    WindowThread thread;
    std::unique_ptr<Apartment> apartment;
    com_ptr<_uctrlKVOS> control;
    com_ptr<EventRecorder> sink;
};

TEST(RegistrationFree, TwoControlsOnTwoThreadsExchangeUnitData) {
    ControlThread first(uniqueTitle(L"Regfree first")), second(uniqueTitle(L"Regfree second"));
    ASSERT_TRUE(first.control && second.control);

    EXPECT_EQ(first.sendUnitData(second.name, u"to the second"), kvos::resOk);
    ASSERT_TRUE(second.sink->awaitCount(1));
    EXPECT_EQ(second.sink->texts(), std::vector<std::string>{"UnitDataArrival(to the second)"});

    EXPECT_EQ(second.sendUnitData(first.name, u"and back"), kvos::resOk);
    ASSERT_TRUE(first.sink->awaitCount(1));
    EXPECT_EQ(first.sink->texts(), std::vector<std::string>{"UnitDataArrival(and back)"});
    EXPECT_EQ(second.sink->events().size(), 1u);
}

}  // namespace
