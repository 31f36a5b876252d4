// The control through COM, with no container: created with CoCreateInstance
// and used through _uctrlKVOS, its events heard on its connection point.
// Two hosts, each a thread with an apartment, a message loop and a hidden
// top-level window, talk through real messages and timers.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "component/private_interfaces.h"
#include "component_test_support.h"
#include "connection/connection_state.h"
#include "host/result_codes.h"
#include "window_thread.h"

using namespace std::chrono_literals;
using namespace kvos::comtest;
using kvos::wintest::WindowThread;

namespace {

// Types the recorder must see in events: the control passes text as a pointer to a BSTR and
// numbers as a pointer to a Long, so a sink can write back through them. A plain VT_BSTR or VT_I4
// would fail the comparisons.
constexpr VARTYPE textRef = VT_BYREF | VT_BSTR;
constexpr VARTYPE numberRef = VT_BYREF | VT_I4;
using Texts = std::vector<std::string>;

// Window handles have only 32 significant bits, even in a 64-bit process, so the narrowing to the
// LONG that init takes loses nothing.
LONG hwndValue(HWND window) { return static_cast<LONG>(reinterpret_cast<INT_PTR>(window)); }

// Finds the connection point for the control's event interface and subscribes sink there. The
// local references go on return, while the subscription stays under the returned cookie. Callers
// run it on the thread whose apartment holds the control.
DWORD advise(IUnknown* control, IUnknown* sink) {
    com_ptr<IConnectionPointContainer> container;
    control->QueryInterface(IID_IConnectionPointContainer, container.put_void());
    com_ptr<IConnectionPoint> point;
    EXPECT_EQ(container->FindConnectionPoint(DIID___uctrlKVOS, point.put()), S_OK);
    DWORD cookie = 0;
    EXPECT_EQ(point->Advise(sink, &cookie), S_OK);
    return cookie;
}

// Asks the control for its private IThreadConnections interface to get at the connection registry
// behind it. Comes back null, with a failure recorded, when the interface is not offered, so
// callers assert on the result before using it.
com_ptr<_clsConnections> connectionsOf(IUnknown* control) {
    com_ptr<IThreadConnections> internals;
    control->QueryInterface(__uuidof(IThreadConnections), internals.put_void());
    com_ptr<_clsConnections> connections;
    EXPECT_TRUE(internals);
    if (internals) {
        EXPECT_EQ(internals->GetConnections(connections.put()), S_OK);
    }
    return connections;
}

// A program with its own thread, apartment, window and control, which lives
// and goes on that thread; a sink on its connection point records events.
struct ComHost {
    // The window answers WM_COPYDATA as a host's plain window does.
    explicit ComHost(const std::wstring& title, bool initialise = true)
        : name(title), thread(title, WindowThread::CopyDataAnswer::asDefault) {
        // An apartment belongs to the thread that enters it, so the control is created, advised
        // and initialised there. An ASSERT in here leaves only the lambda: the failure is
        // recorded, but the constructor still finishes.
        thread.call([&] {
            apartment = std::make_unique<Apartment>();
            control = createInstance<_uctrlKVOS>(CLSID_uctrlKVOS);
            ASSERT_TRUE(control);
            dispatch = control.query<IDispatch>();
            sink = EventRecorder::create();
            cookie = advise(control.get(), sink.get());
            // Without initialise the control exists and is advised but has no name or window yet,
            // which lets a test make the init call itself through IDispatch.
            if (!initialise) return;
            auto text = makeBstr(std::u16string(title.begin(), title.end()));
            // raw only borrows the string; text still owns it and frees it after the call.
            BSTR raw = text.get();
            LONG hwnd = hwndValue(thread.hwnd());
            ASSERT_EQ(control->init(&raw, &hwnd, nullptr), S_OK);
        });
    }
    ~ComHost() {
        // The interface pointers are released on the thread that got them, and before its
        // apartment closes. Left to the member destructors, they would be released on the test's
        // thread.
        thread.call([&] {
            dispatch.reset();
            control.reset();
            sink.reset();
            apartment.reset();
        });
    }

    // Runs host code on the host's thread.
    void call(std::function<void()> job) { thread.call(std::move(job)); }

    // Sends on the connection that this host knows as id, and returns the control's own result
    // code. The HRESULT is checked here; the -1 remains if the control never writes a result.
    LONG sendData(LONG id, const char16_t* text) {
        LONG result = -1;
        call([&] {
            // The string has to be made inside the job and outlive the call, as raw is no more
            // than a pointer into it.
            auto data = makeBstr(text);
            BSTR raw = data.get();
            EXPECT_EQ(control->sendData(&id, &raw, &result), S_OK);
        });
        return result;
    }

    // The title doubles as the name given to init, and is what the other host passes as the
    // destination.
    std::wstring name;
    // Declared ahead of the COM members, so it is destroyed after them.
    WindowThread thread;
    std::unique_ptr<Apartment> apartment;
    com_ptr<_uctrlKVOS> control;
    // The same control seen as a script engine sees it; invoke calls its methods by name through
    // this pointer.
    com_ptr<IDispatch> dispatch;
    com_ptr<EventRecorder> sink;
    DWORD cookie = 0;
};

TEST(ControlWithoutContainer, ShowsItsInterfacesAndItsEventSource) {
    Apartment apartment;
    // Fetched as IUnknown first because COM identity is judged on that pointer, and the checks on
    // the connection point below compare against it.
    auto unknown = createInstance<IUnknown>(CLSID_uctrlKVOS);
    ASSERT_TRUE(unknown);
    auto control = unknown.query<_uctrlKVOS>();
    ASSERT_TRUE(control);

    auto classInfo = unknown.query<IProvideClassInfo2>();
    ASSERT_TRUE(classInfo);
    GUID source{};
    EXPECT_EQ(classInfo->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source), S_OK);
    EXPECT_TRUE(IsEqualGUID(source, DIID___uctrlKVOS));
    // GUIDKIND_DEFAULT_SOURCE_DISP_IID is 1, the one kind COM defines, so 2 has to be refused.
    EXPECT_EQ(classInfo->GetGUID(2, &source), E_INVALIDARG);
    com_ptr<ITypeInfo> coclass;
    ASSERT_EQ(classInfo->GetClassInfo(coclass.put()), S_OK);
    unique_bstr name;
    coclass->GetDocumentation(MEMBERID_NIL, name.put(), nullptr, nullptr, nullptr);
    EXPECT_EQ(textOf(name.get()), u"uctrlKVOS");
    // S_OK here promises that a failing method of _uctrlKVOS leaves rich error information, which
    // the registry tests read back with takeErrorInfo.
    EXPECT_EQ(unknown.query<ISupportErrorInfo>()->InterfaceSupportsErrorInfo(IID__uctrlKVOS), S_OK);

    auto container = unknown.query<IConnectionPointContainer>();
    ASSERT_TRUE(container);
    com_ptr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(DIID___uctrlKVOS, point.put()), S_OK);
    IID events{};
    point->GetConnectionInterface(&events);
    EXPECT_TRUE(IsEqualIID(events, DIID___uctrlKVOS));
    com_ptr<IConnectionPointContainer> owner;
    point->GetConnectionPointContainer(owner.put());
    // Two interface pointers belong to the same object only if their IUnknown pointers are equal,
    // so owner is queried for IUnknown before the comparison.
    EXPECT_EQ(owner.query<IUnknown>().get(), unknown.get());
    // The point is an object of its own.
    EXPECT_NE(point.query<IUnknown>().get(), unknown.get());
    com_ptr<IConnectionPoint> none;
    EXPECT_EQ(container->FindConnectionPoint(IID_IPropertyNotifySink, none.put()), CONNECT_E_NOCONNECTION);
    com_ptr<IEnumConnectionPoints> points;
    ASSERT_EQ(container->EnumConnectionPoints(points.put()), S_OK);
    IConnectionPoint* listed[2] = {};
    ULONG fetched = 0;
    // Asking for two when there is one gives S_FALSE with fetched at 1, which shows in a single
    // call that the event interface has the only connection point.
    EXPECT_EQ(points->Next(2, listed, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    EXPECT_EQ(listed[0], point.get());
    // Next adds a reference to each pointer it hands out, and a raw array does not release them.
    listed[0]->Release();

    // The hosting base's block holds its slots, at both ends.
    EXPECT_EQ(control->_Reserved000(), E_NOTIMPL);
    EXPECT_EQ(control->_Reserved481(), E_NOTIMPL);

    // Before init: the calls answer, a null optional text is the empty text.
    LONG id = 1, result = -1;
    // The COM call itself succeeds; the refusal travels in result. Only a broken call, such as a
    // null result pointer, turns into a failing HRESULT further down.
    EXPECT_EQ(control->Accept(&id, nullptr, &result), S_OK);
    EXPECT_EQ(result, kvos::resNotInitialised);
    auto nowhere = makeBstr(u"Nowhere");
    EXPECT_EQ(control->openConnection(1, nowhere.get(), nullptr, &result), S_OK);
    EXPECT_EQ(result, kvos::resNotInitialised);
    EXPECT_EQ(control->Accept(&id, nullptr, nullptr), E_POINTER);
    LONG hwnd = 0;
    // Unlike the optional text of Accept, the name is required, so a null pointer for it is an
    // error and not the empty text.
    EXPECT_EQ(control->init(nullptr, &hwnd, nullptr), E_POINTER);

    VARIANT_BOOL on = VARIANT_TRUE;
    // Starts as a Long so that VT_EMPTY afterwards proves the method wrote its result and did not
    // merely leave the variant alone.
    Variant traced(42L);
    EXPECT_EQ(control->Trace(&on, traced.get()), S_OK);
    EXPECT_EQ(traced.type(), VT_EMPTY);
}

TEST(ControlWithoutContainer, ConnectionPointAdvisesAndUnadvises) {
    Apartment apartment;
    auto control = createInstance<IConnectionPointContainer>(CLSID_uctrlKVOS);
    ASSERT_TRUE(control);
    com_ptr<IConnectionPoint> point;
    ASSERT_EQ(control->FindConnectionPoint(DIID___uctrlKVOS, point.put()), S_OK);
    auto first = EventRecorder::create(), second = EventRecorder::create();
    DWORD cookies[2] = {};
    ASSERT_EQ(point->Advise(first.get(), &cookies[0]), S_OK);
    ASSERT_EQ(point->Advise(second.get(), &cookies[1]), S_OK);
    // Zero is reserved as "no connection", so a live cookie can never be 0.
    EXPECT_NE(cookies[0], 0u);
    EXPECT_NE(cookies[0], cookies[1]);

    com_ptr<IEnumConnections> connections;
    ASSERT_EQ(point->EnumConnections(connections.put()), S_OK);
    CONNECTDATA listed[3] = {};
    ULONG fetched = 0;
    // Room for three with two subscribed: S_FALSE and a count of 2 show that the list ends there.
    // The entries come in the order of the Advise calls.
    EXPECT_EQ(connections->Next(3, listed, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(listed[0].dwCookie, cookies[0]);
    EXPECT_EQ(listed[1].dwCookie, cookies[1]);
    EXPECT_EQ(listed[0].pUnk, static_cast<IUnknown*>(first.get()));
    // Each pUnk carries a reference added by Next, which the caller must give back.
    for (ULONG i = 0; i < fetched; ++i) listed[i].pUnk->Release();

    EXPECT_EQ(point->Unadvise(cookies[0]), S_OK);
    // A cookie is spent after its first Unadvise. The line after shows that removing one sink
    // leaves the other's subscription in place.
    EXPECT_EQ(point->Unadvise(cookies[0]), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(point->Unadvise(cookies[1]), S_OK);

    // A sink must take events through IDispatch.
    com_ptr<ITypeLib> notADispatch;
    // A type library is a genuine COM object without IDispatch, which makes it a fitting sink to
    // refuse. REGKIND_NONE loads it without touching the registry.
    ASSERT_EQ(LoadTypeLibEx(ocxPath().c_str(), REGKIND_NONE, notADispatch.put()), S_OK);
    // The odd start value lets the check for 0 prove that a refused Advise clears the cookie.
    DWORD cookie = 99;
    EXPECT_EQ(point->Advise(notADispatch.get(), &cookie), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(point->Advise(nullptr, &cookie), E_POINTER);
}

TEST(ControlsOverCom, UnitDataArrivesAsAnEventWithArgumentsByReference) {
    ComHost alpha(L"Alpha"), beta(L"Beta");
    // Each sink gets arguments of its own: what one writes back, the next
    // does not see.
    beta.sink->overwriteArguments = true;
    auto second = EventRecorder::create();
    // Advised after the sink that overwrites its arguments, so shared arguments would show up here
    // as altered text. The wait further down relies on this order too: once this sink has heard
    // the event, the first one has as well.
    beta.call([&] { advise(beta.control.get(), second.get()); });

    // Text with a character that many ANSI code pages lack. Under code page 1252, for example, the
    // last character becomes a question mark, and the text arrives as "café ?". The expected value
    // is therefore computed on the machine that runs the test.
    const std::u16string text = u"caf\u00e9 \u4e2d";
    // What the ANSI code page makes of it, which the control hands back.
    std::u16string expected(64, u'\0');
    {
        char ansi[64] = {};
        const int bytes = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<const wchar_t*>(text.c_str()), -1, ansi,
                                              sizeof ansi, nullptr, nullptr);
        const int chars = MultiByteToWideChar(CP_ACP, 0, ansi, bytes, reinterpret_cast<wchar_t*>(expected.data()), 64);
        // A source length of -1 makes both conversions include the terminator in their counts.
        // With code page 1252, chars is 7 and the text keeps 6 characters.
        expected.resize(static_cast<std::size_t>(chars - 1));
    }
    LONG result = -1;
    std::u16string handedBack;
    alpha.call([&] {
        auto to = makeBstr(u"Beta");
        auto data = makeBstr(text);
        // Ownership leaves data before the call because sendUnitData may free the string and put
        // another in its place. Whatever raw holds afterwards goes back into data; had data kept
        // the old pointer, it could be freed twice.
        BSTR raw = data.release();
        EXPECT_EQ(alpha.control->sendUnitData(to.get(), &raw, &result), S_OK);
        data.reset(raw);
        handedBack = textOf(data.get());
    });
    EXPECT_EQ(result, kvos::resOk);
    EXPECT_EQ(narrow(handedBack), narrow(expected));

    ASSERT_TRUE(second->awaitCount(1));
    const auto events = beta.sink->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, 1);
    EXPECT_EQ(events[0].types, std::vector<VARTYPE>{textRef});
    EXPECT_EQ(events[0].text, "UnitDataArrival(" + narrow(expected) + ")");
    EXPECT_EQ(second->texts(), Texts{events[0].text});
    // Unit data raises an event at the receiver only; the sender learns the outcome from result.
    EXPECT_TRUE(alpha.sink->events().empty());
}

TEST(ControlsOverCom, AConnectionOpensCarriesDataAndCloses) {
    ComHost alpha(L"Alpha"), beta(L"Beta");
    // The responder's host accepts from inside the event.
    beta.sink->onEvent = [&](const HeardEvent& event) {
        // Id 2 is the ConnectionRequest event; the other events this sink hears pass through
        // untouched. The handler already runs on beta's thread, so it uses the control directly
        // and not through call.
        if (event.id != 2) return;
        // The connection number comes from the recorded argument, here "99", since it is beta's
        // control that chose it.
        LONG id = std::stol(event.arguments[0]), result = -1;
        auto welcome = makeBstr(u"welcome");
        BSTR raw = welcome.get();
        EXPECT_EQ(beta.control->Accept(&id, &raw, &result), S_OK);
        EXPECT_EQ(result, kvos::resOk);
    };

    LONG result = -1;
    alpha.call([&] {
        auto to = makeBstr(u"Beta");
        auto hello = makeBstr(u"hello");
        BSTR raw = hello.get();
        // Each side has its own number for the connection: alpha picks 5, beta's control assigns
        // 99. Later sends name the sender's number and arrive under the receiver's, so "ping" sent
        // on 5 is heard as DataArrival(99,ping).
        EXPECT_EQ(alpha.control->openConnection(5, to.get(), &raw, &result), S_OK);
    });
    EXPECT_EQ(result, kvos::resOk);
    // Waiting on alpha is enough for both: Connected carries the text that beta gave to Accept, so
    // beta's request event has already been handled.
    ASSERT_TRUE(alpha.sink->awaitCount(1));
    EXPECT_EQ(beta.sink->texts(), Texts{"ConnectionRequest(99,hello)"});
    EXPECT_EQ(beta.sink->events()[0].types, (std::vector<VARTYPE>{numberRef, textRef}));
    EXPECT_EQ(alpha.sink->texts(), Texts{"Connected(5,welcome)"});

    EXPECT_EQ(alpha.sendData(5, u"ping"), kvos::resOk);
    ASSERT_TRUE(beta.sink->awaitCount(2));
    EXPECT_EQ(beta.sink->texts().back(), "DataArrival(99,ping)");
    EXPECT_EQ(beta.sendData(99, u"pong"), kvos::resOk);
    ASSERT_TRUE(alpha.sink->awaitCount(2));
    EXPECT_EQ(alpha.sink->texts().back(), "DataArrival(5,pong)");

    alpha.call([&] {
        auto bye = makeBstr(u"bye");
        BSTR raw = bye.get();
        EXPECT_EQ(alpha.control->closeConnection(5, &raw, &result), S_OK);
    });
    EXPECT_EQ(result, kvos::resOk);
    ASSERT_TRUE(beta.sink->awaitCount(3));
    ASSERT_TRUE(alpha.sink->awaitCount(3));
    // The middle number tells the two ends apart: 2 at the end that was told of the closing, 1 at
    // the end that asked for it. The text "bye" reaches only the other end; the closer hears an
    // empty one.
    EXPECT_EQ(beta.sink->texts().back(), "connectionClosed(99,2,bye)");
    EXPECT_EQ(alpha.sink->texts().back(), "connectionClosed(5,1,)");
    EXPECT_EQ(alpha.sink->events().back().types, (std::vector<VARTYPE>{numberRef, numberRef, textRef}));
}

TEST(ControlsOverCom, LateBoundCallersMayLeaveOptionalArgumentsOut) {
    ComHost alpha(L"Alpha", false), beta(L"Beta", false);
    // Covers both ways a late-bound caller can omit the last argument of init: passing fewer
    // arguments, or passing the marker for a missing one.
    const auto initialise = [](ComHost& host, bool explicitlyMissing) {
        host.call([&] {
            std::vector<Variant> arguments;
            arguments.emplace_back(host.name.c_str());
            arguments.emplace_back(static_cast<long>(hwndValue(host.thread.hwnd())));
            if (explicitlyMissing) arguments.push_back(Variant::missing());
            EXPECT_EQ(invoke(host.dispatch.get(), L"init", DISPATCH_METHOD, std::move(arguments)).hr, S_OK);
        });
    };
    initialise(alpha, false);
    initialise(beta, true);

    beta.sink->onEvent = [&](const HeardEvent& event) {
        if (event.id != 2) return;
        std::vector<Variant> arguments;
        arguments.emplace_back(std::stol(event.arguments[0]));
        // Accept gets only the connection number. Its omitted text must become the empty text,
        // which alpha then hears as Connected(5,).
        const auto accepted = invoke(beta.dispatch.get(), L"Accept", DISPATCH_METHOD, std::move(arguments));
        EXPECT_EQ(accepted.hr, S_OK);
        EXPECT_EQ(accepted.result.text(), L"0");
    };
    alpha.call([&] {
        std::vector<Variant> arguments;
        arguments.emplace_back(5L);
        arguments.emplace_back(L"Beta");
        const auto opened = invoke(alpha.dispatch.get(), L"openConnection", DISPATCH_METHOD, std::move(arguments));
        EXPECT_EQ(opened.hr, S_OK);
        // The method's last parameter, a pointer to a Long in the early-bound calls, turns into
        // the return value for late-bound callers.
        EXPECT_EQ(opened.result.type(), VT_I4);
        EXPECT_EQ(opened.result.text(), L"0");
    });
    ASSERT_TRUE(alpha.sink->awaitCount(1));
    EXPECT_EQ(beta.sink->texts(), Texts{"ConnectionRequest(99,)"});
    EXPECT_EQ(alpha.sink->texts(), Texts{"Connected(5,)"});

    alpha.call([&] {
        std::vector<Variant> arguments;
        arguments.emplace_back(5L);
        // Here the optional text is marked as missing instead of being left off, and the other end
        // must still hear an empty text.
        arguments.push_back(Variant::missing());
        const auto closed = invoke(alpha.dispatch.get(), L"closeConnection", DISPATCH_METHOD, std::move(arguments));
        EXPECT_EQ(closed.hr, S_OK);
        EXPECT_EQ(closed.result.text(), L"0");
    });
    ASSERT_TRUE(beta.sink->awaitCount(2));
    ASSERT_TRUE(alpha.sink->awaitCount(2));
    EXPECT_EQ(beta.sink->texts().back(), "connectionClosed(99,2,)");
    EXPECT_EQ(alpha.sink->texts().back(), "connectionClosed(5,1,)");
}

// A required argument left out is the wrong number of arguments, whether
// it is left off the end or given as missing before one that is given.
TEST(ControlsOverCom, LateBoundCallsWithoutARequiredArgumentHaveTheWrongNumberOfArguments) {
    // Left without init on purpose: what counts is the HRESULT of Invoke itself, not a result code
    // from the control.
    ComHost host(L"Missing arguments", false);
    host.call([&] {
        const long hwnd = static_cast<long>(hwndValue(host.thread.hwnd()));
        const auto text = [] { return Variant(L"text"); };
        // Returns a maker that remembers n, so that a table entry can yield a new Variant whenever
        // it is called.
        const auto number = [](long n) { return [n] { return Variant(n); }; };
        const auto missing = [] { return Variant::missing(); };
        // The table stores functions that build the arguments, not the arguments themselves; each
        // row's Variants are made just before the call and moved into it. In the third row a
        // required argument is marked missing although a later one is given, and that must count
        // as a wrong number too.
        const struct {
            const char* shown;
            const wchar_t* member;
            std::vector<std::function<Variant()>> arguments;
        } cases[] = {
            {"init()", L"init", {}},
            {"init(name)", L"init", {text}},
            {"init(name, missing, true)", L"init", {text, missing, number(-1)}},
            {"init(missing, hwnd)", L"init", {missing, number(hwnd)}},
            {"sendUnitData(title)", L"sendUnitData", {text}},
            {"sendData(5)", L"sendData", {number(5)}},
            {"sendData(missing, text)", L"sendData", {missing, text}},
            {"openConnection(5)", L"openConnection", {number(5)}},
            {"closeConnection()", L"closeConnection", {}},
            {"Accept()", L"Accept", {}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.shown);
            std::vector<Variant> arguments;
            for (const auto& make : c.arguments) arguments.push_back(make());
            const auto call = invoke(host.dispatch.get(), c.member, DISPATCH_METHOD, std::move(arguments));
            EXPECT_EQ(call.hr, DISP_E_BADPARAMCOUNT) << hex(call.hr);
        }
    });
}

// Script engines pass each variable as VT_BYREF | VT_VARIANT.
Variant referenceTo(Variant& variable) {
    // The result owns nothing: it points at the caller's variable, which must outlive the call.
    // Clearing a by-reference variant leaves the variable untouched.
    Variant reference;
    V_VT(reference.get()) = VT_BYREF | VT_VARIANT;
    V_VARIANTREF(reference.get()) = variable.get();
    return reference;
}

TEST(ControlsOverCom, ScriptVariablesReachTheControlAndTakeWhatItLeavesInThem) {
    // Its own title: the control sends unit data to the window it took over.
    ComHost host(L"Script variables", false);
    host.call([&] {
        // init converts the handle given as text, and gives it back as a Long.
        Variant name(host.name.c_str()), hwnd(std::to_wstring(hwndValue(host.thread.hwnd())).c_str());
        std::vector<Variant> arguments;
        arguments.push_back(referenceTo(name));
        arguments.push_back(referenceTo(hwnd));
        ASSERT_EQ(invoke(host.dispatch.get(), L"init", DISPATCH_METHOD, std::move(arguments)).hr, S_OK);
        // The variable went in as text, so a Long here shows that the converted handle was written
        // back through the reference and not just used inside the call.
        EXPECT_EQ(hwnd.type(), VT_I4);
        EXPECT_EQ(hwnd.text(), std::to_wstring(hwndValue(host.thread.hwnd())));

        // What sendUnitData gives back through its own parameter type: the
        // text as the code page carries it.
        const std::u16string original = u"\u4e2d|\u00e9";
        unique_bstr to = makeBstr(std::u16string(host.name.begin(), host.name.end()));
        // The string is released to raw from the start, as the method may replace it; handedBack
        // then takes over whatever pointer is left.
        BSTR raw = makeBstr(original).release();
        LONG result = -1;
        ASSERT_EQ(host.control->sendUnitData(to.get(), &raw, &result), S_OK);
        unique_bstr handedBack;
        *handedBack.put() = raw;
        // A view into handedBack, which has to stay alive until the table below has been built
        // from it.
        const std::u16string_view handedBackText = textOf(handedBack.get());
        // Guards the test itself: if the round trip changed nothing, a variable that was never
        // written to would look the same as one that was.
        ASSERT_NE(handedBackText, original) << "the code page has every character of the text";

        struct Case {
            const char* what;
            Variant text;
            std::wstring after;
        };
        Case cases[] = {
            {"text, which the method works on in place", Variant(reinterpret_cast<const wchar_t*>(original.c_str())),
             std::wstring(handedBackText.begin(), handedBackText.end())},
            {"a number, converted to text and back", Variant(42L), L"42"},
        };
        for (Case& c : cases) {
            SCOPED_TRACE(c.what);
            // Made anew for each round, so nothing the previous call left in its title can reach
            // the next.
            Variant title(host.name.c_str());
            std::vector<Variant> sent;
            sent.push_back(referenceTo(title));
            sent.push_back(referenceTo(c.text));
            const auto call = invoke(host.dispatch.get(), L"sendUnitData", DISPATCH_METHOD, std::move(sent));
            EXPECT_EQ(call.hr, S_OK) << hex(call.hr);
            EXPECT_EQ(call.result.text(), L"0");
            // The parameter is a string, so even the Long 42 comes back as the text "42" and not
            // as a number.
            EXPECT_EQ(c.text.type(), VT_BSTR);
            EXPECT_EQ(c.text.text(), c.after);
        }
    });
    // One arrival from the direct call and two from the table. The wait stands outside the job so
    // that the host's thread is free to run its message loop and deliver them.
    EXPECT_TRUE(host.sink->awaitCount(3));
}

TEST(ConnectionRegistry, HandsOutSharedRecordsInInsertionOrder) {
    Apartment apartment;
    auto control = createInstance<IUnknown>(CLSID_uctrlKVOS);
    ASSERT_TRUE(control);
    auto connections = connectionsOf(control.get());
    ASSERT_TRUE(connections);

    std::vector<com_ptr<_clsConnection>> added;
    // Neither ascending nor descending, so the walk further down can tell insertion order from
    // sorted order. In added, index 0 is record 3, index 1 is record 1 and index 2 is record 2.
    for (LONG id : {3, 1, 2}) {
        com_ptr<_clsConnection> record;
        ASSERT_EQ(connections->Add(&id, record.put()), S_OK);
        LONG localId = 0;
        record->get_LocalConId(&localId);
        EXPECT_EQ(localId, id);
        added.push_back(record);
    }
    LONG id = 1, count = 0;
    com_ptr<_clsConnection> duplicate;
    // A local number can be registered once only. The failed Add hands out no record, leaves error
    // information naming its source, and keeps the count at 3.
    EXPECT_EQ(connections->Add(&id, duplicate.put()), static_cast<HRESULT>(0x800A01C9));
    EXPECT_FALSE(duplicate);
    EXPECT_EQ(takeErrorInfo().source, "kvos.clsConnections");
    connections->get_Count(&count);
    EXPECT_EQ(count, 3);

    // One wrapper per record: the registry's record is the one Add gave.
    com_ptr<_clsConnection> item;
    ASSERT_EQ(connections->get_Item(&id, item.put()), S_OK);
    EXPECT_EQ(item.get(), added[1].get());
    // Set after the record was added, yet the lookup below finds it by 77, so the search goes by
    // the record's current value.
    item->put_RemoteConId(77);
    LONG remote = 77;
    com_ptr<_clsConnection> byRemote;
    ASSERT_EQ(connections->get_RemoteConId(&remote, byRemote.put()), S_OK);
    EXPECT_EQ(byRemote.get(), added[1].get());
    remote = 78;
    // An unknown remote number is an ordinary answer, S_OK with a null record, whereas get_Item
    // fails for an unknown local one.
    EXPECT_EQ(connections->get_RemoteConId(&remote, byRemote.put()), S_OK);
    EXPECT_FALSE(byRemote);

    Variant exists;
    for (auto [key, answer] : {std::pair{1L, VARIANT_TRUE}, std::pair{4L, VARIANT_FALSE}}) {
        LONG asked = key;
        ASSERT_EQ(connections->Exist(&asked, exists.get()), S_OK);
        EXPECT_EQ(exists.type(), VT_BOOL);
        EXPECT_EQ(V_BOOL(exists.get()), answer);
    }
    id = 4;
    EXPECT_EQ(connections->get_Item(&id, item.put()), static_cast<HRESULT>(0x800A0005));
    EXPECT_FALSE(item);

    // The enumerator walks by position over the live registry.
    com_ptr<IUnknown> newEnum;
    ASSERT_EQ(connections->get_NewEnum(newEnum.put()), S_OK);
    auto walk = newEnum.query<IEnumVARIANT>();
    ASSERT_TRUE(walk);
    // Reads the local numbers and clears each variant, dropping the reference that Next added, so
    // the same array can be filled again. Pass only the count that was fetched: the entries beyond
    // it are uninitialised.
    const auto idsOf = [](VARIANT* items, ULONG fetched) {
        std::vector<LONG> ids;
        for (ULONG i = 0; i < fetched; ++i) {
            EXPECT_EQ(V_VT(&items[i]), VT_DISPATCH);
            com_ptr<_clsConnection> record;
            V_DISPATCH(&items[i])->QueryInterface(IID__clsConnection, record.put_void());
            LONG localId = -1;
            record->get_LocalConId(&localId);
            ids.push_back(localId);
            VariantClear(&items[i]);
        }
        return ids;
    };
    VARIANT items[5];
    ULONG fetched = 0;
    ASSERT_EQ(walk->Next(2, items, &fetched), S_OK);
    EXPECT_EQ(idsOf(items, fetched), (std::vector<LONG>{3, 1}));
    com_ptr<IEnumVARIANT> clone;
    // The copy starts where the original stands, after records 3 and 1, and then moves on its own:
    // its next record is 2, even after the original has run to the end.
    ASSERT_EQ(walk->Clone(clone.put()), S_OK);
    id = 0;
    com_ptr<_clsConnection> late;
    // Added while the walk is under way. The original still finds it, returning 2 and 0, and
    // reports S_FALSE because two is fewer than the five asked for.
    connections->Add(&id, late.put());
    EXPECT_EQ(walk->Next(5, items, &fetched), S_FALSE);
    EXPECT_EQ(idsOf(items, fetched), (std::vector<LONG>{2, 0}));
    // The count pointer may be null only when a single item is asked for.
    EXPECT_EQ(clone->Next(1, items, nullptr), S_OK);
    EXPECT_EQ(idsOf(items, 1), std::vector<LONG>{2});
    walk->Reset();
    // With the order now 3, 1, 2, 0, skipping three from the start lands on record 0. Once that is
    // read, a further skip has nothing to pass over and says S_FALSE.
    EXPECT_EQ(walk->Skip(3), S_OK);
    EXPECT_EQ(walk->Next(1, items, &fetched), S_OK);
    EXPECT_EQ(idsOf(items, fetched), std::vector<LONG>{0});
    EXPECT_EQ(walk->Skip(1), S_FALSE);

    id = 3;
    EXPECT_EQ(connections->Remove(&id), S_OK);
    EXPECT_EQ(connections->Remove(&id), static_cast<HRESULT>(0x800A0005));
    // A removed record lives on in the hands of whoever holds it.
    LONG kept = 0;
    added[0]->get_LocalConId(&kept);
    EXPECT_EQ(kept, 3);

    // Late-bound: Item is the default member, NewEnum the enumerator.
    auto late_bound = connections.query<IDispatch>();
    std::vector<Variant> key;
    key.emplace_back(2L);
    // One positional argument and no named ones; key keeps ownership of the variant and must
    // outlive the call.
    DISPPARAMS params{key[0].get(), nullptr, 1, 0};
    Variant value;
    // Both flags together are what callers send when the syntax cannot tell an indexed property
    // from a method call.
    ASSERT_EQ(late_bound->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_PROPERTYGET | DISPATCH_METHOD, &params,
                                 value.get(), nullptr, nullptr),
              S_OK);
    ASSERT_EQ(value.type(), VT_DISPATCH);
    EXPECT_EQ(com_ptr<IUnknown>(V_DISPATCH(value.get())).query<_clsConnection>().get(), added[2].get());
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    Variant enumerator;
    ASSERT_EQ(late_bound->Invoke(DISPID_NEWENUM, IID_NULL, 0, DISPATCH_PROPERTYGET | DISPATCH_METHOD, &none,
                                 enumerator.get(), nullptr, nullptr),
              S_OK);
    ASSERT_TRUE(enumerator.type() == VT_UNKNOWN || enumerator.type() == VT_DISPATCH);
    // V_UNKNOWN is right for either type accepted above: both pointers share the variant's
    // storage, and IDispatch derives from IUnknown.
    EXPECT_TRUE(com_ptr<IUnknown>(V_UNKNOWN(enumerator.get())).query<IEnumVARIANT>());
}

TEST(ConnectionRegistry, RecordsCountAndOverflowAsTheCoreDoes) {
    Apartment apartment;
    auto control = createInstance<IUnknown>(CLSID_uctrlKVOS);
    ASSERT_TRUE(control);
    auto connections = connectionsOf(control.get());
    ASSERT_TRUE(connections);
    LONG id = 8;
    com_ptr<_clsConnection> record;
    ASSERT_EQ(connections->Add(&id, record.put()), S_OK);

    // Holds a Long beforehand so that VT_EMPTY shows the method cleared it.
    Variant result(1L);
    ASSERT_EQ(record->incMsgSend(result.get()), S_OK);
    EXPECT_EQ(result.type(), VT_EMPTY);
    SHORT heartbeats = 0;
    LONG sent = 0;
    record->get_MsgSend(&sent);
    record->get_HBmsgSend(&heartbeats);
    EXPECT_EQ(sent, 1);
    // A single incMsgSend raises two counters, the messages sent and the heartbeat count.
    EXPECT_EQ(heartbeats, 1);

    // The largest value a LONG can hold, so the next increment must report an overflow and not
    // wrap round to a negative count.
    record->put_MsgReceived(2147483647);
    EXPECT_EQ(record->incMsgRec(result.get()), static_cast<HRESULT>(0x800A0006));
    const ErrorInfo info = takeErrorInfo();
    EXPECT_EQ(info.source, "kvos.clsConnection");
    EXPECT_EQ(info.description, "Overflow");
    EXPECT_TRUE(IsEqualGUID(info.guid, IID__clsConnection));

    // Moved away from idle first; otherwise the check after clear would pass even if clear did
    // nothing.
    record->put_State(kvos::stateConnected);
    ASSERT_EQ(record->clear(), S_OK);
    LONG state = -1;
    record->get_State(&state);
    EXPECT_EQ(state, kvos::stateIdle);
}

TEST(ConnectionRegistry, ConnectAndDisconnectRequestsTakeOnlyRecordsOfOurs) {
    Apartment apartment;
    auto control = createInstance<_uctrlKVOS>(CLSID_uctrlKVOS);
    ASSERT_TRUE(control);
    auto connections = connectionsOf(control.get());
    ASSERT_TRUE(connections);
    LONG id = 7, result = -1;
    com_ptr<_clsConnection> record;
    ASSERT_EQ(connections->Add(&id, record.put()), S_OK);
    auto nobody = makeBstr(u"No window has this title");
    record->put_RemoteName(nobody.get());

    // The record reaches the core: it looks for its peer and finds none.
    _clsConnection* raw = record.get();
    EXPECT_EQ(control->connectReq(&raw, nullptr, &result), S_OK);
    EXPECT_EQ(result, kvos::resNoDestination);
    // Puts the record in a known state whatever connectReq left behind; a disconnect request on an
    // idle record is then refused by result code, not by HRESULT.
    record->put_State(kvos::stateIdle);
    EXPECT_EQ(control->discReq(&raw, nullptr, &result), S_OK);
    EXPECT_EQ(result, kvos::resWrongState);

    // Late-bound, with the optional text left out.
    IDispatch* asDispatch = nullptr;
    // Takes a reference into a raw pointer, because the by-reference variant needs the address of
    // an IDispatch pointer. Both the pointer and its reference must last until the call returns.
    record->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&asDispatch));
    std::vector<Variant> arguments;
    Variant reference;
    V_VT(reference.get()) = VT_BYREF | VT_DISPATCH;
    V_DISPATCHREF(reference.get()) = &asDispatch;
    arguments.push_back(std::move(reference));
    const auto late = invoke(control.query<IDispatch>().get(), L"connectReq", DISPATCH_METHOD, std::move(arguments));
    EXPECT_EQ(late.hr, S_OK);
    EXPECT_EQ(late.result.text(), L"101");
    if (asDispatch) asDispatch->Release();

    // Someone else's object is refused.
    auto foreign = EventRecorder::create();
    // A live COM object, but its vtable is not that of _clsConnection. The control has to find out
    // whose object it is before calling any record method on it.
    auto* impostor = reinterpret_cast<_clsConnection*>(static_cast<IDispatch*>(foreign.get()));
    EXPECT_EQ(control->connectReq(&impostor, nullptr, &result), E_INVALIDARG);
    EXPECT_EQ(takeErrorInfo().source, "kvos.uctrlKVOS");
    EXPECT_EQ(control->discReq(&impostor, nullptr, &result), E_INVALIDARG);
    // Null is told apart from a foreign object: a null record and a null pointer to the record
    // both give E_POINTER, not E_INVALIDARG.
    _clsConnection* nothing = nullptr;
    EXPECT_EQ(control->connectReq(&nothing, nullptr, &result), E_POINTER);
    EXPECT_EQ(control->discReq(nullptr, nullptr, &result), E_POINTER);
}

// Plays a peer without any control: posts the ANSI text straight to the window as WM_COPYDATA.
// SendMessage returns only once the window has dealt with it, so the text need not live any longer
// than the call.
void sendUnitData(HWND window, const char* text) {
    COPYDATASTRUCT copyData{};
    copyData.dwData = 0;
    // The size includes the terminator: "while held" has 10 characters and is sent as 11 bytes.
    copyData.cbData = static_cast<DWORD>(std::char_traits<char>::length(text) + 1);
    copyData.lpData = const_cast<char*>(text);
    SendMessageA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copyData));
}

TEST(ModuleLifetime, DllCanUnloadNowWaitsForObjectsLocksAndTheTakenOverWindow) {
    const auto canUnloadNow = ocxExport<HRESULT(STDAPICALLTYPE*)()>("DllCanUnloadNow");
    const auto getClassObject = ocxExport<HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**)>("DllGetClassObject");
    ASSERT_NE(canUnloadNow, nullptr);
    // The starting point for every check below. An object left over from an earlier test would
    // already show here.
    EXPECT_EQ(canUnloadNow(), S_OK);

    WindowThread host(kvos::wintest::uniqueTitle(L"Lifetime"), WindowThread::CopyDataAnswer::asDefault);
    std::unique_ptr<Apartment> apartment;
    com_ptr<_uctrlKVOS> control;
    auto heard = EventRecorder::create();
    host.call([&] {
        apartment = std::make_unique<Apartment>();
        control = createInstance<_uctrlKVOS>(CLSID_uctrlKVOS);
        ASSERT_TRUE(control);
        advise(control.get(), heard.get());
        auto name = makeBstr(u"Lifetime");
        BSTR raw = name.get();
        LONG hwnd = hwndValue(host.hwnd());
        ASSERT_EQ(control->init(&raw, &hwnd, nullptr), S_OK);
    });
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    // The control holds the window: what it receives reaches the control.
    sendUnitData(host.hwnd(), "while held");
    ASSERT_TRUE(heard->awaitCount(1));
    EXPECT_EQ(heard->texts(), Texts{"UnitDataArrival(while held)"});

    host.call([&] { control.reset(); });
    // S_OK means that the control is gone and the window is no longer tied to the module, whose
    // code could otherwise be unloaded while the window still needed it.
    EXPECT_EQ(canUnloadNow(), S_OK);

    // Given back: a later control of the thread hears nothing of what the
    // window receives now, which the window's own procedure still gets.
    auto later = EventRecorder::create();
    host.call([&] {
        // Advised but never given to init, so it has no claim on the window.
        control = createInstance<_uctrlKVOS>(CLSID_uctrlKVOS);
        advise(control.get(), later.get());
    });
    // Counts what the window's own procedure received. The send is synchronous, so one more is
    // expected as soon as it returns.
    const std::size_t before = host.received().size();
    sendUnitData(host.hwnd(), "after release");
    EXPECT_EQ(host.received().size(), before + 1);
    // An event that must not come cannot be awaited, so messages are pumped for a while to give a
    // stray one time to arrive.
    kvos::wintest::pumpFor(300ms);
    EXPECT_TRUE(later->events().empty());
    host.call([&] { control.reset(); });
    EXPECT_EQ(canUnloadNow(), S_OK);

    // Server locks and other objects count too.
    {
        com_ptr<IClassFactory> factory;
        ASSERT_EQ(getClassObject(CLSID_clsMsg, IID_IClassFactory, factory.put_void()), S_OK);
        EXPECT_EQ(canUnloadNow(), S_FALSE);
        // The lock must outlast the factory it was taken through: with the factory released, it
        // alone keeps the answer at S_FALSE.
        factory->LockServer(TRUE);
        factory.reset();
        EXPECT_EQ(canUnloadNow(), S_FALSE);
        // Lock counts belong to the module, so a second factory can undo the lock taken through
        // the first.
        ASSERT_EQ(getClassObject(CLSID_clsMsg, IID_IClassFactory, factory.put_void()), S_OK);
        factory->LockServer(FALSE);
        com_ptr<_clsMsg> msg;
        ASSERT_EQ(factory->CreateInstance(nullptr, IID__clsMsg, msg.put_void()), S_OK);
        // With the lock undone and the factory gone, the msg object is the one thing left that
        // holds the module, until the block ends.
        factory.reset();
        EXPECT_EQ(canUnloadNow(), S_FALSE);
    }
    EXPECT_EQ(canUnloadNow(), S_OK);
    // The apartment closes on the thread that opened it, and only after the last control there has
    // been released.
    host.call([&] { apartment.reset(); });
}

}  // namespace
