// The published type library as hosts see it: loads kvos.tlb, or kvos.ocx
// (resource TYPELIB 1), with LoadTypeLibEx and checks every identifier,
// flag, dispid, slot and parameter that early- and late-bound callers rely
// on. The file comes from the command line, else from KVOS_TYPELIB_PATH.
//
//   typelib_test.exe [gtest options] path\to\kvos.tlb|kvos.ocx

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "host/events.h"
#include "winutil/com_headers.h"
#include "winutil/com_ptr.h"
#include "winutil/resource.h"
#include "winutil/text.h"

using kvos::winutil::com_ptr;
using kvos::winutil::textOf;
using kvos::winutil::toUtf8;
using kvos::winutil::unique_bstr;

namespace {

// Filled by main before the tests start and read by the fixture's SetUp for each test. An empty
// path makes every test fail there.
std::wstring libraryPath;

// Records a malformed literal as a non-fatal failure of the running test and still returns, so
// callers need no error path of their own.
GUID guid(const wchar_t* text) {
    GUID g{};
    if (FAILED(CLSIDFromString(text, &g))) ADD_FAILURE() << "bad GUID literal " << toUtf8(text);
    return g;
}

// The result is braced with upper-case hex digits. Tests compare GUIDs as this text, so the
// literals in the tables below must be written the same way.
std::string guidText(const GUID& g) {
    // The braced form takes 38 characters plus the terminator, so 40 is enough.
    wchar_t buf[40] = {};
    StringFromGUID2(g, buf, 40);
    return toUtf8(buf);
}

// A BSTR's text as a wide string, for comparisons with literals.
std::wstring wideText(const unique_bstr& text) {
    return std::wstring(kvos::winutil::wideView(textOf(text.get())));
}

// A description a type info lends out, handed back when the owner goes.
template <class Desc, void (STDMETHODCALLTYPE ITypeInfo::*Release)(Desc*)>
class Lent {
public:
    // Keeps only a plain pointer to the type info and takes no reference. The type info must
    // outlive this object; the tests see to that by declaring its com_ptr first, since locals are
    // destroyed in reverse order.
    template <class Get>
    Lent(ITypeInfo* ti, Get get) : ti_(ti) {
        // A null descriptor marks failure: operator bool turns false and the destructor has
        // nothing to hand back.
        if (FAILED(get(&desc_))) desc_ = nullptr;
    }
    // A copy would hand the same descriptor back twice.
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;
    // A descriptor belongs to the type info that lent it, so it goes back through that same object
    // and the release method named in the template argument.
    ~Lent() {
        if (desc_) (ti_->*Release)(desc_);
    }
    // Does not check for null, so test the object with operator bool before using the arrow.
    const Desc* operator->() const { return desc_; }
    explicit operator bool() const { return desc_ != nullptr; }

private:
    ITypeInfo* ti_;
    Desc* desc_ = nullptr;
};

// The lambda captures the parameter ti rather than this, because it runs while the base class is
// still being constructed.
struct TypeAttr : Lent<TYPEATTR, &ITypeInfo::ReleaseTypeAttr> {
    explicit TypeAttr(ITypeInfo* ti) : Lent(ti, [ti](TYPEATTR** out) { return ti->GetTypeAttr(out); }) {}
};

// The index is the function's zero-based position in the type info, not its dispid or vtable slot.
// An index past the end gives an object that tests false.
struct FuncDesc : Lent<FUNCDESC, &ITypeInfo::ReleaseFuncDesc> {
    FuncDesc(ITypeInfo* ti, UINT index) : Lent(ti, [ti, index](FUNCDESC** out) { return ti->GetFuncDesc(index, out); }) {}
};

// With the default MEMBERID_NIL, GetDocumentation gives the name of the type itself instead of one
// of its members. The result code is not looked at here; callers compare the returned text with
// the name they expect.
std::wstring nameOf(ITypeInfo* ti, MEMBERID id = MEMBERID_NIL) {
    unique_bstr name;
    ti->GetDocumentation(id, name.put(), nullptr, nullptr, nullptr);
    return wideText(name);
}

// An unreadable attribute block gives GUID_NULL, which matches no GUID in the tables, so the
// caller's comparison reports it.
GUID guidOf(ITypeInfo* ti) {
    TypeAttr attr(ti);
    return attr ? attr->guid : GUID_NULL;
}

// The vtable view of a dual interface (the dispatch view is what the library
// hands out for the IID).
com_ptr<ITypeInfo> vtableView(ITypeInfo* dispatchView) {
    // Index -1 is the special request for the interface twin of a dual's dispatch view. It fails
    // for a pure dispinterface, and the function then returns a null pointer that callers must
    // check.
    HREFTYPE href = 0;
    com_ptr<ITypeInfo> ti;
    if (SUCCEEDED(dispatchView->GetRefTypeOfImplType(static_cast<UINT>(-1), &href)))
        dispatchView->GetRefTypeInfo(href, ti.put());
    return ti;
}

// A parameter's type as written: `ptrs` levels of VT_PTR over `vt`; for
// VT_USERDEFINED, `udt` names the referenced type.
struct Type {
    int ptrs;
    VARTYPE vt;
    // Null for every other kind. It is compared by name, not by GUID.
    const wchar_t* udt;
};

constexpr Type tBSTR{0, VT_BSTR, nullptr}, tpBSTR{1, VT_BSTR, nullptr};
constexpr Type tI4{0, VT_I4, nullptr}, tpI4{1, VT_I4, nullptr};
constexpr Type tI2{0, VT_I2, nullptr}, tpI2{1, VT_I2, nullptr};
constexpr Type tpBOOL{1, VT_BOOL, nullptr};
constexpr Type tpVARIANT{1, VT_VARIANT, nullptr};
// VT_UNKNOWN already stands for an interface pointer, so one VT_PTR level describes an IUnknown**.
constexpr Type tpUNKNOWN{1, VT_UNKNOWN, nullptr};
// A user-defined interface type carries no pointer of its own, so both levels of _clsConnection**
// are counted here, unlike with VT_UNKNOWN.
constexpr Type tppConnection{2, VT_USERDEFINED, L"_clsConnection"};

// Follows the pointer chain recursively to build text for failure messages. TYPEDESC is a union:
// lptdesc may be read only for VT_PTR and hreftype only for VT_USERDEFINED, and an hreftype has
// meaning only to the type info it came from.
std::string describe(ITypeInfo* ti, const TYPEDESC& td) {
    switch (td.vt) {
        case VT_PTR:
            return "VT_PTR->" + describe(ti, *td.lptdesc);
        case VT_USERDEFINED: {
            com_ptr<ITypeInfo> ref;
            if (FAILED(ti->GetRefTypeInfo(td.hreftype, ref.put()))) return "VT_USERDEFINED(unresolved)";
            return "VT_USERDEFINED(" + toUtf8(nameOf(ref.get())) + ")";
        }
        default:
            return "vt " + std::to_string(td.vt);
    }
}

// Uses the same wording as the overload above so that actual and expected types line up in a
// message. For example, tpI4 gives "VT_PTR->vt 3".
std::string describe(const Type& t) {
    std::string s;
    for (int i = 0; i < t.ptrs; ++i)
        s += "VT_PTR->";
    if (t.vt == VT_USERDEFINED) return s + "VT_USERDEFINED(" + toUtf8(t.udt) + ")";
    return s + "vt " + std::to_string(t.vt);
}

// A parameter's default value: kind VT_EMPTY means none.
struct Default {
    // Selects which of the two fields below is compared; VT_EMPTY compares neither and requires
    // that no default is present.
    VARTYPE vt;
    const wchar_t* text;  // VT_BSTR
    LONG number;          // every other kind, compared as a long
};

constexpr Default none{VT_EMPTY, nullptr, 0};
constexpr Default emptyString{VT_BSTR, L"", 0};
constexpr Default falseBool{VT_BOOL, nullptr, VARIANT_FALSE};

// These are combined into the exact value expected in wParamFlags, so a missing bit and an extra
// one both fail. InOut | Opt | HasDef, for instance, is 0x33. A row with HasDef also needs a def
// other than none, or checkDefault fails.
constexpr USHORT In = PARAMFLAG_FIN;
constexpr USHORT InOut = PARAMFLAG_FIN | PARAMFLAG_FOUT;
constexpr USHORT RetVal = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;
constexpr USHORT Opt = PARAMFLAG_FOPT;
constexpr USHORT HasDef = PARAMFLAG_FHASDEFAULT;

struct Param {
    const wchar_t* name;
    Type type;
    USHORT flags;
    Default def;
};

// Counts the return value as a parameter: openConnection, with three arguments and its result,
// fills all four places. It also sizes the name buffer in checkFunction, so a longer signature
// means raising it here.
constexpr int maxParams = 4;

struct Member {
    const wchar_t* name;
    MEMBERID id;
    INVOKEKIND kind;
    int slot;  // vtable slot; unused for dispinterface methods
    WORD funcflags;
    Param params[maxParams];
};

// Places a row leaves out are zero-initialised, so the first null name ends the list. The bound is
// needed for full rows such as openConnection, which have no null name to stop at.
int paramCount(const Member& m) {
    int n = 0;
    while (n < maxParams && m.params[n].name)
        ++n;
    return n;
}

constexpr INVOKEKIND GET = INVOKE_PROPERTYGET, PUT = INVOKE_PROPERTYPUT, FUNC = INVOKE_FUNC;

// A read/write field: the get at `slot`, the put right after it.
#define FIELD(name, id, slot, type, ptype)                           \
    {name, id, GET, slot, 0, {{name, ptype, RetVal, none}}},         \
    {name, id, PUT, (slot) + 1, 0, {{name, type, In, none}}}

// Rows must stay in the library's function order, because the row number is used as the function
// index. Slots start at 7, after three methods of IUnknown and four of IDispatch. LocalName's get
// is at 7 and its put at 8; the eight fields end at 22, so Decode is at 23. Results are listed as
// a last RetVal parameter, since the vtable functions themselves return HRESULT.
const Member clsMsgMembers[] = {
    FIELD(L"LocalName", 0x40030000, 7, tBSTR, tpBSTR),
    FIELD(L"LocalHwnd", 0x40030001, 9, tI4, tpI4),
    FIELD(L"LocalConId", 0x40030002, 11, tI4, tpI4),
    FIELD(L"RemoteName", 0x40030003, 13, tBSTR, tpBSTR),
    FIELD(L"RemoteHwnd", 0x40030004, 15, tI4, tpI4),
    FIELD(L"RemoteConId", 0x40030005, 17, tI4, tpI4),
    FIELD(L"DataType", 0x40030006, 19, tI4, tpI4),
    FIELD(L"data", 0x40030007, 21, tBSTR, tpBSTR),
    {L"Decode", 0x60030001, FUNC, 23, 0,
     {{L"msgDataType", tpI4, InOut, none}, {L"msgData", tpBSTR, InOut, none}}},
    {L"Encode", 0x60030002, FUNC, 24, 0, {{L"Encode", tpBSTR, RetVal, none}}},
};

// Twelve fields take slots 7 to 30, two each, which puts clear at 31. A get and its put share one
// dispid and differ only in kind and slot.
const Member clsConnectionMembers[] = {
    FIELD(L"LocalName", 0x40030000, 7, tBSTR, tpBSTR),
    FIELD(L"LocalHwnd", 0x40030001, 9, tI4, tpI4),
    FIELD(L"LocalConId", 0x40030002, 11, tI4, tpI4),
    FIELD(L"RemoteName", 0x40030003, 13, tBSTR, tpBSTR),
    FIELD(L"RemoteHwnd", 0x40030004, 15, tI4, tpI4),
    FIELD(L"RemoteConId", 0x40030005, 17, tI4, tpI4),
    FIELD(L"MsgSend", 0x40030006, 19, tI4, tpI4),
    FIELD(L"MsgReceived", 0x40030007, 21, tI4, tpI4),
    FIELD(L"State", 0x40030008, 23, tI4, tpI4),
    FIELD(L"HBmsgSend", 0x40030009, 25, tI2, tpI2),
    FIELD(L"HBmsgRec", 0x4003000A, 27, tI2, tpI2),
    FIELD(L"HBticks", 0x4003000B, 29, tI2, tpI2),
    {L"clear", 0x60030000, FUNC, 31, 0, {}},
    {L"incMsgSend", 0x60030001, FUNC, 32, 0, {{L"incMsgSend", tpVARIANT, RetVal, none}}},
    {L"incMsgRec", 0x60030002, FUNC, 33, 0, {{L"incMsgRec", tpVARIANT, RetVal, none}}},
};

#undef FIELD

// Slots run on from 7 to 14 although the dispids are out of order, so sorting the rows by dispid
// would break the index pairing. Item has DISPID_VALUE, which makes it the default member, and
// NewEnum has DISPID_NEWENUM, which Automation clients use for enumeration.
const Member clsConnectionsMembers[] = {
    {L"Add", 0x60030002, FUNC, 7, 0,
     {{L"ConId", tpI4, InOut, none}, {L"Add", tppConnection, RetVal, none}}},
    {L"Exist", 0x60030003, FUNC, 8, 0,
     {{L"ConId", tpI4, InOut, none}, {L"Exist", tpVARIANT, RetVal, none}}},
    {L"HeartBeat", 0x60030004, FUNC, 9, 0, {}},
    {L"Item", DISPID_VALUE, GET, 10, 0,
     {{L"ConId", tpI4, InOut, none}, {L"Item", tppConnection, RetVal, none}}},
    {L"RemoteConId", 0x68030001, GET, 11, 0,
     {{L"ConId", tpI4, InOut, none}, {L"RemoteConId", tppConnection, RetVal, none}}},
    {L"Count", 0x68030000, GET, 12, 0, {{L"Count", tpI4, RetVal, none}}},
    {L"Remove", 0x60030005, FUNC, 13, 0, {{L"ConId", tpI4, InOut, none}}},
    {L"NewEnum", DISPID_NEWENUM, GET, 14, FUNCFLAG_FHIDDEN, {{L"NewEnum", tpUNKNOWN, RetVal, none}}},
};

// The hosting base's block fills slots 7..488 of _uctrlKVOS.
constexpr int placeholderCount = 482;
// Placeholder i has this dispid plus i. The last one, i = 481, gets 0x600201E1, still below the
// 0x60030000 where the control's own members begin.
constexpr MEMBERID placeholderFirstId = 0x60020000;

// The first row sits at function index 482, after the placeholders, and at slot 7 + 482 = 489. A
// change in the placeholder count moves every slot here.
const Member uctrlKVOSMembers[] = {
    {L"Accept", 0x60030000, FUNC, 489, 0,
     {{L"ConId", tpI4, InOut, none}, {L"data", tpBSTR, InOut | Opt, none},
      {L"Accept", tpI4, RetVal, none}}},
    {L"openConnection", 0x60030006, FUNC, 490, 0,
     {{L"ConId", tI4, In, none}, {L"Destination", tBSTR, In, none},
      {L"data", tpBSTR, InOut | Opt, none}, {L"openConnection", tpI4, RetVal, none}}},
    {L"closeConnection", 0x60030007, FUNC, 491, 0,
     {{L"ConId", tI4, In, none}, {L"data", tpBSTR, InOut | Opt, none},
      {L"closeConnection", tpI4, RetVal, none}}},
    {L"sendUnitData", 0x60030008, FUNC, 492, 0,
     {{L"sendTo", tBSTR, In, none}, {L"data", tpBSTR, InOut, none},
      {L"sendUnitData", tpI4, RetVal, none}}},
    {L"sendData", 0x60030009, FUNC, 493, 0,
     {{L"ConId", tpI4, InOut, none}, {L"data", tpBSTR, InOut, none},
      {L"sendData", tpI4, RetVal, none}}},
    {L"Trace", 0x6003000B, FUNC, 494, 0,
     {{L"TraceOn", tpBOOL, InOut, none}, {L"Trace", tpVARIANT, RetVal, none}}},
    {L"connectReq", 0x6003000C, FUNC, 495, 0,
     {{L"connection", tppConnection, InOut, none}, {L"data", tBSTR, In | Opt | HasDef, emptyString},
      {L"connectReq", tpI4, RetVal, none}}},
    {L"discReq", 0x6003000D, FUNC, 496, 0,
     {{L"con", tppConnection, InOut, none}, {L"data", tBSTR, In | Opt | HasDef, emptyString},
      {L"discReq", tpI4, RetVal, none}}},
    {L"init", 0x60030013, FUNC, 497, 0,
     {{L"Name", tpBSTR, InOut, none}, {L"Hwnd", tpI4, InOut, none},
      {L"NoHeartBeat", tpBOOL, InOut | Opt | HasDef, falseBool}}},
    {L"quit", 0x60030014, FUNC, 498, 0, {}},
};

// Rows are in the function order of the dispinterface. Their order does not matter to the
// comparison with kvos::controlEvents, which finds rows by dispid. The slot of -1 is never
// compared.
const Member eventMembers[] = {
    {L"UnitDataArrival", 1, FUNC, -1, 0, {{L"data", tpBSTR, InOut, none}}},
    {L"ConnectionRequest", 2, FUNC, -1, 0,
     {{L"ConId", tpI4, InOut, none}, {L"data", tpBSTR, InOut, none}}},
    {L"Connected", 3, FUNC, -1, 0,
     {{L"ConId", tpI4, InOut, none}, {L"data", tpBSTR, InOut, none}}},
    {L"connectionClosed", 4, FUNC, -1, 0,
     {{L"ConId", tpI4, InOut, none}, {L"Reason", tpI4, InOut, none}, {L"data", tpBSTR, InOut, none}}},
    {L"DataArrival", 5, FUNC, -1, 0,
     {{L"ConId", tpI4, InOut, none}, {L"data", tpBSTR, InOut, none}}},
};

// These serve both as lookup keys, parsed by guid(), and as text compared with guidText(), which
// is why their spelling matters as well as their value.
const wchar_t* const libid = L"{E678B8C5-6696-46F5-89FF-5B6995D8C5B1}";
const wchar_t* const iidClsMsg = L"{CE44BB80-8E1B-4D41-902F-2FACEAB789B8}";
const wchar_t* const iidClsConnection = L"{E272CDC0-13B2-48BB-8236-DFBFDAC058CA}";
const wchar_t* const iidClsConnections = L"{3537E790-87B5-4356-B039-12FCDD5D0430}";
const wchar_t* const iidUctrlKVOS = L"{1D5C5854-3774-4A36-BEFE-1E0398D94758}";
const wchar_t* const eventsName = L"__uctrlKVOS";
const wchar_t* const eventsIid = L"{DE4CDB05-CA55-4658-8A71-D64345D0304A}";
const wchar_t* const stdoleLibid = L"{00020430-0000-0000-C000-000000000046}";
const wchar_t* const iidIDispatch = L"{00020400-0000-0000-C000-000000000046}";

// The exact set expected on the vtable view, 0x11D0. The dispatch view is expected to show the
// same without the oleautomation bit, 0x10D0.
constexpr WORD dualFlags = TYPEFLAG_FHIDDEN | TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE |
                            TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;

struct Interface {
    const wchar_t* name;
    const wchar_t* iid;
    const Member* members;
    size_t count;
    // Functions of this interface that come before the first row of members: row i is function
    // leadingPlaceholders + i.
    int leadingPlaceholders;
};

// Drives the loops over dual interfaces, so a new row is checked for flags, members, slots and
// name lookup at once. The event interface is left out because it has no vtable view.
const Interface interfaces[] = {
    {L"_clsMsg", iidClsMsg, clsMsgMembers, std::size(clsMsgMembers), 0},
    {L"_clsConnection", iidClsConnection, clsConnectionMembers, std::size(clsConnectionMembers), 0},
    {L"_clsConnections", iidClsConnections, clsConnectionsMembers, std::size(clsConnectionsMembers), 0},
    {L"_uctrlKVOS", iidUctrlKVOS, uctrlKVOSMembers, std::size(uctrlKVOSMembers), placeholderCount},
};

// One entry of a coclass's interface list: the interface and the IMPLTYPEFLAG bits set on it
// there.
struct Implemented {
    const wchar_t* iid;
    INT flags;
};

struct Coclass {
    const wchar_t* name;
    const wchar_t* clsid;
    WORD flags;
    Implemented impl[2];
    // How many entries of impl are in use; the rest are zero and are not read.
    int implCount;
};

// Each impl list follows the library's order, since entries are paired by index. uctrlKVOS has two
// defaults without conflict: one for calls into the control and one, marked as source, for the
// events it fires.
const Coclass coclasses[] = {
    {L"clsMsg", L"{475FB1B0-B2AA-4C08-AD0C-87FB066E84B0}",
     TYPEFLAG_FAPPOBJECT | TYPEFLAG_FCANCREATE | TYPEFLAG_FPREDECLID,
     {{iidClsMsg, IMPLTYPEFLAG_FDEFAULT}}, 1},
    {L"uctrlKVOS", L"{8D5C9E2D-20A5-4800-81A1-35F238900EB0}",
     TYPEFLAG_FCONTROL | TYPEFLAG_FCANCREATE,
     {{iidUctrlKVOS, IMPLTYPEFLAG_FDEFAULT},
      {eventsIid, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}}, 2},
    {L"clsConnection", L"{F1409CF7-7E1A-47AE-908E-1DDDFEB9B61D}", 0,
     {{iidClsConnection, IMPLTYPEFLAG_FDEFAULT}}, 1},
    {L"clsConnections", L"{1F65375E-2DBC-49FF-BBF8-DFD807E140BA}", 0,
     {{iidClsConnections, IMPLTYPEFLAG_FDEFAULT}}, 1},
};

// Loads the library anew for each test, so no test depends on another or on their order.
class TypeLibrary : public testing::Test {
protected:
    // A fatal failure here makes the framework skip the test body, which is why the tests use lib
    // without checking it.
    void SetUp() override {
        ASSERT_FALSE(libraryPath.empty()) << "no type library path given";
        // REGKIND_NONE only reads the library. Other modes could register it and change the
        // machine the tests run on.
        HRESULT hr = LoadTypeLibEx(libraryPath.c_str(), REGKIND_NONE, lib.put());
        ASSERT_EQ(hr, S_OK) << "LoadTypeLibEx(" << toUtf8(libraryPath) << "): hr 0x" << std::hex
                            << static_cast<unsigned long>(hr);
    }

    // For a dual interface this returns the dispatch view; use vtableView to get from there to
    // slots. A fatal assertion needs a void function, so a failed lookup is only recorded and
    // callers must check the pointer before using it.
    com_ptr<ITypeInfo> type(const wchar_t* id) {
        com_ptr<ITypeInfo> ti;
        HRESULT hr = lib->GetTypeInfoOfGuid(guid(id), ti.put());
        EXPECT_EQ(hr, S_OK) << "GetTypeInfoOfGuid " << toUtf8(id);
        return ti;
    }

    com_ptr<ITypeLib> lib;
};

void checkType(ITypeInfo* ti, const TYPEDESC& td, const Type& want, const std::string& what) {
    const TYPEDESC* t = &td;
    bool ok = true;
    // Takes off exactly want.ptrs pointer levels and stops at the first that is not VT_PTR, before
    // lptdesc could be read from the wrong union member. An extra level is caught by the
    // comparison after the loop: for I4** against tpI4, one step leaves VT_PTR where VT_I4 is
    // expected.
    for (int i = 0; ok && i < want.ptrs; ++i) {
        ok = t->vt == VT_PTR;
        if (ok) t = t->lptdesc;
    }
    ok = ok && t->vt == want.vt;
    if (ok && want.vt == VT_USERDEFINED) {
        com_ptr<ITypeInfo> ref;
        // The reference is resolved through the type info that owns the parameter, as an hreftype
        // cannot be carried over to another one.
        ok = SUCCEEDED(ti->GetRefTypeInfo(t->hreftype, ref.put())) && nameOf(ref.get()) == want.udt;
    }
    EXPECT_TRUE(ok) << what << ": type " << describe(ti, td) << ", expected " << describe(want);
}

void checkDefault(const ELEMDESC& e, const Default& want, const std::string& what) {
    // The pointer to the default value counts only when the flag is set, so both are required
    // before it is followed.
    const bool has = (e.paramdesc.wParamFlags & PARAMFLAG_FHASDEFAULT) && e.paramdesc.pparamdescex;
    if (want.vt == VT_EMPTY) {
        EXPECT_FALSE(has) << what << ": unexpected default value";
        return;
    }
    ASSERT_TRUE(has) << what << ": no default value";
    const VARIANT& v = e.paramdesc.pparamdescex->varDefaultValue;
    // Fatal because the reads below pick a member of the VARIANT's union by the expected kind.
    ASSERT_EQ(V_VT(&v), want.vt) << what << ": default value's kind";
    if (want.vt == VT_BSTR) {
        // A null BSTR is a valid empty string. Taking the length from SysStringLen keeps any
        // embedded null characters in the comparison.
        std::wstring got = V_BSTR(&v) ? std::wstring(V_BSTR(&v), SysStringLen(V_BSTR(&v))) : L"";
        EXPECT_EQ(got, want.text) << what << ": default value";
    } else {
        kvos::winutil::unique_variant n;
        // Converts into a separate VARIANT, leaving the one that belongs to the type info
        // unchanged. A VT_BOOL default becomes 0 for false and -1 for true.
        ASSERT_EQ(VariantChangeType(n.addressof(), const_cast<VARIANT*>(&v), 0, VT_I4), S_OK) << what;
        EXPECT_EQ(V_I4(n.addressof()), want.number) << what << ": default value";
    }
}

// Everything about one function but its slot, which only the vtable view has.
void checkFunction(ITypeInfo* ti, UINT index, const Member& m, FUNCKIND funckind, VARTYPE result) {
    const std::string what = toUtf8(m.name) + (m.kind == GET ? " (get)" : m.kind == PUT ? " (put)" : "");
    FuncDesc f(ti, index);
    ASSERT_TRUE(f) << what << ": GetFuncDesc(" << index << ")";
    EXPECT_EQ(f->memid, m.id) << what;
    EXPECT_EQ(f->invkind, m.kind) << what;
    EXPECT_EQ(f->funckind, funckind) << what;
    EXPECT_EQ(f->callconv, CC_STDCALL) << what;
    EXPECT_EQ(f->wFuncFlags, m.funcflags) << what;
    EXPECT_EQ(f->elemdescFunc.tdesc.vt, result) << what << ": result";
    // A count of -1 is how a type library marks a vararg function.
    EXPECT_GE(f->cParamsOpt, 0) << what << ": vararg";
    const int count = paramCount(m);
    // Fatal because the last loop indexes the library's parameter array with the table's count.
    ASSERT_EQ(f->cParams, count) << what << ": parameter count";

    // The member's own name comes first and the parameters follow, hence the extra place:
    // openConnection fills all five.
    BSTR names[1 + maxParams] = {};
    UINT got = 0;
    // GetNames looks the member up by dispid, so a put answers with its get's
    // names; the tables give both the same ones.
    ASSERT_EQ(ti->GetNames(f->memid, names, 1 + maxParams, &got), S_OK) << what;
    EXPECT_EQ(got, static_cast<UINT>(1 + count)) << what << ": names";
    // Runs over what was returned, not what was expected, so that every BSTR is freed. The checks
    // inside are non-fatal for the same reason. A surplus name meets a null from the zeroed table
    // row, which EXPECT_STREQ reports as a mismatch.
    for (UINT i = 0; i < got; ++i) {
        const wchar_t* want = i == 0 ? m.name : m.params[i - 1].name;
        EXPECT_STREQ(names[i], want) << what << ": name " << i;
        SysFreeString(names[i]);
    }

    for (int i = 0; i < count; ++i) {
        const Param& p = m.params[i];
        const std::string parameterWhat = what + " parameter " + toUtf8(p.name);
        const ELEMDESC& e = f->lprgelemdescParam[i];
        // The tables give these types for the vtable form of a function, where a property's value
        // is an explicit pointer parameter.
        checkType(ti, e.tdesc, p.type, parameterWhat);
        EXPECT_EQ(e.paramdesc.wParamFlags, p.flags) << parameterWhat << ": flags";
        checkDefault(e, p.def, parameterWhat);
    }
}

TEST_F(TypeLibrary, LibraryAttributes) {
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
    EXPECT_EQ(guidText(attr->guid), toUtf8(libid));
    EXPECT_EQ(attr->lcid, 0x0409u);
    EXPECT_EQ(attr->wMajorVerNum, 1);
    EXPECT_EQ(attr->wMinorVerNum, 0);
    // A library for the other pointer size would put every slot off.
    EXPECT_EQ(attr->syskind, sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32);
    // Only non-fatal checks stand between GetLibAttr and this line, so the block is handed back
    // even when one of them fails.
    lib->ReleaseTLibAttr(attr);

    unique_bstr name, doc;
    // Index -1 asks for the name and description of the library itself, not of one of its types.
    ASSERT_EQ(lib->GetDocumentation(-1, name.put(), doc.put(), nullptr, nullptr), S_OK);
    EXPECT_EQ(wideText(name), L"KVOS");
    EXPECT_EQ(wideText(doc), L"KVOS");
}

// Compares complete sets of "name GUID" strings, so a missing type, an extra one and a changed
// identifier all show up. The tables give nine entries: four interfaces, the event interface and
// four coclasses.
TEST_F(TypeLibrary, HoldsExactlyThePublishedTypes) {
    std::set<std::string> want;
    for (const auto& i : interfaces)
        want.insert(toUtf8(i.name) + " " + toUtf8(i.iid));
    want.insert(toUtf8(eventsName) + " " + toUtf8(eventsIid));
    for (const auto& c : coclasses)
        want.insert(toUtf8(c.name) + " " + toUtf8(c.clsid));

    std::set<std::string> got;
    for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
        com_ptr<ITypeInfo> ti;
        ASSERT_EQ(lib->GetTypeInfo(i, ti.put()), S_OK) << i;
        got.insert(toUtf8(nameOf(ti.get())) + " " + guidText(guidOf(ti.get())));
    }
    EXPECT_EQ(got, want);
}

TEST_F(TypeLibrary, Coclasses) {
    for (const auto& c : coclasses) {
        SCOPED_TRACE(toUtf8(c.name));
        com_ptr<ITypeInfo> ti = type(c.clsid);
        ASSERT_TRUE(ti);
        EXPECT_EQ(nameOf(ti.get()), c.name);
        TypeAttr attr(ti.get());
        ASSERT_TRUE(attr);
        EXPECT_EQ(attr->typekind, TKIND_COCLASS);
        // Exact: also catches can-create on the two classes hosts only
        // receive, and a lost predeclared-id on clsMsg.
        EXPECT_EQ(attr->wTypeFlags, c.flags) << std::hex << "flags 0x" << attr->wTypeFlags;
        EXPECT_EQ(attr->wMajorVerNum, 1);
        EXPECT_EQ(attr->wMinorVerNum, 0);
        // Fatal because the loop below asks for implemented types by index, up to the expected
        // count.
        ASSERT_EQ(attr->cImplTypes, c.implCount);
        for (int i = 0; i < c.implCount; ++i) {
            HREFTYPE href = 0;
            com_ptr<ITypeInfo> ref;
            ASSERT_EQ(ti->GetRefTypeOfImplType(i, &href), S_OK) << i;
            ASSERT_EQ(ti->GetRefTypeInfo(href, ref.put()), S_OK) << i;
            EXPECT_EQ(guidText(guidOf(ref.get())), toUtf8(c.impl[i].iid)) << "implemented type " << i;
            // Starts at a value no table row uses, so it cannot pass for a result of the call.
            INT flags = -1;
            ASSERT_EQ(ti->GetImplTypeFlags(i, &flags), S_OK) << i;
            EXPECT_EQ(flags, c.impl[i].flags) << "implemented type " << i;
        }
    }
}

// Checks each interface as a whole from both sides: the dispatch view found by IID, then the
// vtable view behind it. Single members are left to MembersDispidsAndSlots.
TEST_F(TypeLibrary, DualInterfaces) {
    for (const auto& itf : interfaces) {
        SCOPED_TRACE(toUtf8(itf.name));
        com_ptr<ITypeInfo> disp = type(itf.iid);
        ASSERT_TRUE(disp);
        EXPECT_EQ(nameOf(disp.get()), itf.name);
        {
            TypeAttr attr(disp.get());
            ASSERT_TRUE(attr);
            EXPECT_EQ(attr->typekind, TKIND_DISPATCH);
            // The dispatch view never reports oleautomation: its calls go
            // through Invoke, not the vtable.
            EXPECT_EQ(attr->wTypeFlags, dualFlags & ~TYPEFLAG_FOLEAUTOMATION)
                << std::hex << "flags 0x" << attr->wTypeFlags;
        }

        com_ptr<ITypeInfo> vt = vtableView(disp.get());
        ASSERT_TRUE(vt) << "no vtable view";
        TypeAttr attr(vt.get());
        ASSERT_TRUE(attr);
        EXPECT_EQ(attr->typekind, TKIND_INTERFACE);
        EXPECT_EQ(guidText(attr->guid), toUtf8(itf.iid));
        EXPECT_EQ(attr->wTypeFlags, dualFlags) << std::hex << "flags 0x" << attr->wTypeFlags;
        EXPECT_EQ(attr->wMajorVerNum, 1);
        EXPECT_EQ(attr->wMinorVerNum, 0);
        // Fields are published as get and put functions, so none may appear as a variable.
        EXPECT_EQ(attr->cVars, 0);
        const size_t funcs = itf.leadingPlaceholders + itf.count;
        EXPECT_EQ(attr->cFuncs, funcs);
        // The size includes the seven inherited slots, which cFuncs leaves out. _clsMsg has 18
        // functions and so 25 slots: 200 bytes with 8-byte pointers, 100 with 4-byte ones.
        EXPECT_EQ(attr->cbSizeVft, (7 + funcs) * sizeof(void*));

        // Derived from IDispatch, taken from the imported stdole2.
        ASSERT_EQ(attr->cImplTypes, 1);
        HREFTYPE href = 0;
        com_ptr<ITypeInfo> base;
        ASSERT_EQ(vt->GetRefTypeOfImplType(0, &href), S_OK);
        ASSERT_EQ(vt->GetRefTypeInfo(href, base.put()), S_OK);
        EXPECT_EQ(guidText(guidOf(base.get())), toUtf8(iidIDispatch));
        com_ptr<ITypeLib> baseLibrary;
        UINT index = 0;
        // A matching IID alone would not show where the base comes from, so the library that
        // contains it is checked too.
        ASSERT_EQ(base->GetContainingTypeLib(baseLibrary.put(), &index), S_OK);
        TLIBATTR* lattr = nullptr;
        ASSERT_EQ(baseLibrary->GetLibAttr(&lattr), S_OK);
        EXPECT_EQ(guidText(lattr->guid), toUtf8(stdoleLibid));
        baseLibrary->ReleaseTLibAttr(lattr);
    }
}

TEST_F(TypeLibrary, MembersDispidsAndSlots) {
    for (const auto& itf : interfaces) {
        SCOPED_TRACE(toUtf8(itf.name));
        com_ptr<ITypeInfo> disp = type(itf.iid);
        ASSERT_TRUE(disp);
        com_ptr<ITypeInfo> vt = vtableView(disp.get());
        ASSERT_TRUE(vt);
        {
            TypeAttr attr(vt.get());
            ASSERT_TRUE(attr);
            // Fatal because table rows are paired with functions by position; with another count
            // each later comparison could be off by some rows.
            ASSERT_EQ(attr->cFuncs, itf.leadingPlaceholders + itf.count);
        }
        for (size_t i = 0; i < itf.count; ++i) {
            const Member& m = itf.members[i];
            SCOPED_TRACE(toUtf8(m.name));
            // For _uctrlKVOS, row 0 (Accept) becomes function 482; for the other interfaces the
            // index equals the row.
            const UINT index = static_cast<UINT>(itf.leadingPlaceholders + i);
            checkFunction(vt.get(), index, m, FUNC_PUREVIRTUAL, VT_HRESULT);
            FuncDesc f(vt.get(), index);
            ASSERT_TRUE(f);
            // oVft is a byte offset. The remainder is checked first because the division below
            // would hide a misaligned one. The get of LocalName is at offset 56 with 8-byte
            // pointers, giving slot 7.
            EXPECT_EQ(f->oVft % static_cast<SHORT>(sizeof(void*)), 0) << toUtf8(m.name);
            EXPECT_EQ(f->oVft / static_cast<SHORT>(sizeof(void*)), m.slot) << toUtf8(m.name) << ": slot";
        }
    }
}

TEST_F(TypeLibrary, ControlPlaceholderBlock) {
    com_ptr<ITypeInfo> disp = type(iidUctrlKVOS);
    ASSERT_TRUE(disp);
    com_ptr<ITypeInfo> vt = vtableView(disp.get());
    ASSERT_TRUE(vt);
    // Dispids of the control's real members; a placeholder sharing one would make calls by dispid
    // ambiguous.
    std::set<MEMBERID> own;
    for (const auto& m : uctrlKVOSMembers)
        own.insert(m.id);
    for (int i = 0; i < placeholderCount; ++i) {
        SCOPED_TRACE("placeholder " + std::to_string(i));
        FuncDesc f(vt.get(), i);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->memid, placeholderFirstId + i);
        EXPECT_EQ(own.count(f->memid), 0u) << "takes a member's dispid";
        EXPECT_EQ(f->invkind, INVOKE_FUNC);
        EXPECT_EQ(f->funckind, FUNC_PUREVIRTUAL);
        // Restricted and hidden together keep these functions away from macro languages and object
        // browsers; they are there to hold their slots.
        EXPECT_EQ(f->wFuncFlags, FUNCFLAG_FRESTRICTED | FUNCFLAG_FHIDDEN);
        EXPECT_EQ(f->cParams, 0);
        EXPECT_EQ(f->elemdescFunc.tdesc.vt, VT_HRESULT);
        // The last placeholder, i = 481, is in slot 488, directly before Accept: offset 3904 with
        // 8-byte pointers.
        EXPECT_EQ(f->oVft, static_cast<SHORT>((7 + i) * sizeof(void*)));
    }
}

// Late-bound hosts go through the dispatch view: every member's name must
// lead to its dispid there.
TEST_F(TypeLibrary, DispatchViewResolvesNames) {
    for (const auto& itf : interfaces) {
        SCOPED_TRACE(toUtf8(itf.name));
        com_ptr<ITypeInfo> disp = type(itf.iid);
        ASSERT_TRUE(disp);
        for (size_t i = 0; i < itf.count; ++i) {
            const Member& m = itf.members[i];
            // GetIDsOfNames takes a non-const pointer, hence the cast. With a single name it
            // resolves the member only, not its parameters.
            LPOLESTR name = const_cast<LPOLESTR>(m.name);
            // Must not start at 0, because that is DISPID_VALUE, the dispid expected for Item.
            MEMBERID id = MEMBERID_NIL;
            EXPECT_EQ(disp->GetIDsOfNames(&name, 1, &id), S_OK) << toUtf8(m.name);
            EXPECT_EQ(id, m.id) << toUtf8(m.name);
        }
    }
}

TEST_F(TypeLibrary, EventInterface) {
    com_ptr<ITypeInfo> ti = type(eventsIid);
    ASSERT_TRUE(ti);
    EXPECT_EQ(nameOf(ti.get()), eventsName);
    TypeAttr attr(ti.get());
    ASSERT_TRUE(attr);
    EXPECT_EQ(attr->typekind, TKIND_DISPATCH);
    EXPECT_EQ(attr->wTypeFlags, TYPEFLAG_FHIDDEN | TYPEFLAG_FDISPATCHABLE)
        << std::hex << "flags 0x" << attr->wTypeFlags;
    EXPECT_EQ(attr->cVars, 0);
    // Fatal because the loop below takes each table row's number as a function index.
    ASSERT_EQ(attr->cFuncs, std::size(eventMembers));
    // A pure dispinterface: no vtable interface behind it.
    HREFTYPE href = 0;
    // The same request as in vtableView, here expected to fail.
    EXPECT_NE(ti->GetRefTypeOfImplType(static_cast<UINT>(-1), &href), S_OK);
    for (size_t i = 0; i < std::size(eventMembers); ++i) {
        SCOPED_TRACE(toUtf8(eventMembers[i].name));
        checkFunction(ti.get(), static_cast<UINT>(i), eventMembers[i], FUNC_DISPATCH, VT_VOID);
    }
}

// The table the control fires by, and our hosts decode by, is the
// published event interface.
TEST_F(TypeLibrary, EventTableOfTheCodeMatchesTheEventInterface) {
    // The loop below runs over the code's table only, so this is what notices a published event
    // that the code lacks.
    ASSERT_EQ(std::size(kvos::controlEvents), std::size(eventMembers));
    for (const auto& entry : kvos::controlEvents) {
        SCOPED_TRACE(std::string(entry.name));
        // Looked up by dispid and not by position, so the two tables may list the events in
        // different orders.
        const Member* published = nullptr;
        for (const auto& member : eventMembers)
            if (member.id == entry.id) published = &member;
        ASSERT_NE(published, nullptr) << "dispid " << entry.id;
        EXPECT_EQ(toUtf8(published->name), entry.name);
        std::string letters;
        for (int p = 0; p < paramCount(*published); ++p) {
            const VARTYPE vt = published->params[p].type.vt;
            // One letter for each parameter: connectionClosed, with ConId, Reason and data, gives
            // "iis". Another kind gives '?', so that it stands out in the comparison. Pointer
            // levels are not reflected here; EventInterface checks those.
            letters += vt == VT_I4 ? 'i' : vt == VT_BSTR ? 's' : '?';
        }
        EXPECT_EQ(letters, entry.arguments);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Must run before argv is read: it removes the framework's own options, which leaves the
    // library path as argv[1].
    testing::InitGoogleTest(&argc, argv);
    const char* path = argc > 1 ? argv[1] : nullptr;
#ifdef KVOS_TYPELIB_PATH
    // A path on the command line wins over the one built in at compile time.
    if (!path) path = KVOS_TYPELIB_PATH;
#endif
    if (!path) {
        std::fprintf(stderr, "usage: %s [gtest options] kvos.tlb|kvos.ocx\n", argv[0]);
        return 2;
    }
    // With length -1 the count includes the terminator, so "kvos.tlb" gives n = 9 and a string of
    // 8. The second call writes that terminator over the string's own. If the conversion fails, n
    // is 0, the path stays empty and SetUp reports it.
    const int n = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
    libraryPath.resize(n > 0 ? n - 1 : 0);
    MultiByteToWideChar(CP_ACP, 0, path, -1, libraryPath.data(), n);
    return RUN_ALL_TESTS();
}
