// The published type library as hosts see it: loads kvos.tlb, or kvos.ocx
// (resource TYPELIB 1), with LoadTypeLibEx and checks every identifier,
// flag, dispid, slot and parameter that early- and late-bound callers rely
// on. The file comes from the command line, else from KVOS_TYPELIB_PATH.
//
//   typelib_test.exe [gtest options] path\to\kvos.tlb|kvos.ocx

#include <windows.h>
#include <oleauto.h>
#include <wrl/client.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "host/events.h"

using Microsoft::WRL::ComPtr;

namespace {

std::wstring g_path;

std::string narrow(const std::wstring& s)
{
    std::string out;
    for (wchar_t c : s)
        out += (c > 0 && c < 0x80) ? static_cast<char>(c) : '?';
    return out;
}

GUID guid(const wchar_t* text)
{
    GUID g{};
    if (FAILED(CLSIDFromString(text, &g)))
        ADD_FAILURE() << "bad GUID literal " << narrow(text);
    return g;
}

std::string str(const GUID& g)
{
    wchar_t buf[40] = {};
    StringFromGUID2(g, buf, 40);
    return narrow(buf);
}

class Bstr {
public:
    Bstr() = default;
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    ~Bstr() { SysFreeString(s_); }
    BSTR* put() { SysFreeString(s_); s_ = nullptr; return &s_; }
    std::wstring get() const { return s_ ? std::wstring(s_, SysStringLen(s_)) : std::wstring(); }
private:
    BSTR s_ = nullptr;
};

class TypeAttr {
public:
    explicit TypeAttr(ITypeInfo* ti) : ti_(ti)
    {
        if (FAILED(ti_->GetTypeAttr(&a_)))
            a_ = nullptr;
    }
    TypeAttr(const TypeAttr&) = delete;
    TypeAttr& operator=(const TypeAttr&) = delete;
    ~TypeAttr() { if (a_) ti_->ReleaseTypeAttr(a_); }
    const TYPEATTR* operator->() const { return a_; }
    explicit operator bool() const { return a_ != nullptr; }
private:
    ITypeInfo* ti_;
    TYPEATTR* a_ = nullptr;
};

class FuncDesc {
public:
    FuncDesc(ITypeInfo* ti, UINT index) : ti_(ti)
    {
        if (FAILED(ti_->GetFuncDesc(index, &f_)))
            f_ = nullptr;
    }
    FuncDesc(const FuncDesc&) = delete;
    FuncDesc& operator=(const FuncDesc&) = delete;
    ~FuncDesc() { if (f_) ti_->ReleaseFuncDesc(f_); }
    const FUNCDESC* operator->() const { return f_; }
    explicit operator bool() const { return f_ != nullptr; }
private:
    ITypeInfo* ti_;
    FUNCDESC* f_ = nullptr;
};

std::wstring name_of(ITypeInfo* ti, MEMBERID id = MEMBERID_NIL)
{
    Bstr name;
    ti->GetDocumentation(id, name.put(), nullptr, nullptr, nullptr);
    return name.get();
}

GUID guid_of(ITypeInfo* ti)
{
    TypeAttr attr(ti);
    return attr ? attr->guid : GUID_NULL;
}

// The vtable view of a dual interface (the dispatch view is what the library
// hands out for the IID).
ComPtr<ITypeInfo> vtable_view(ITypeInfo* dispatch_view)
{
    HREFTYPE href = 0;
    ComPtr<ITypeInfo> ti;
    if (SUCCEEDED(dispatch_view->GetRefTypeOfImplType(static_cast<UINT>(-1), &href)))
        dispatch_view->GetRefTypeInfo(href, &ti);
    return ti;
}

// A parameter's type as written: `ptrs` levels of VT_PTR over `vt`; for
// VT_USERDEFINED, `udt` names the referenced type.
struct Type {
    int ptrs;
    VARTYPE vt;
    const wchar_t* udt;
};

constexpr Type tBSTR{0, VT_BSTR, nullptr}, tpBSTR{1, VT_BSTR, nullptr};
constexpr Type tI4{0, VT_I4, nullptr}, tpI4{1, VT_I4, nullptr};
constexpr Type tI2{0, VT_I2, nullptr}, tpI2{1, VT_I2, nullptr};
constexpr Type tpBOOL{1, VT_BOOL, nullptr};
constexpr Type tpVARIANT{1, VT_VARIANT, nullptr};
constexpr Type tpUNKNOWN{1, VT_UNKNOWN, nullptr};
constexpr Type tppConnection{2, VT_USERDEFINED, L"_clsConnection"};

std::string describe(ITypeInfo* ti, const TYPEDESC& td)
{
    switch (td.vt) {
    case VT_PTR:
        return "VT_PTR->" + describe(ti, *td.lptdesc);
    case VT_USERDEFINED: {
        ComPtr<ITypeInfo> ref;
        if (FAILED(ti->GetRefTypeInfo(td.hreftype, &ref)))
            return "VT_USERDEFINED(unresolved)";
        return "VT_USERDEFINED(" + narrow(name_of(ref.Get())) + ")";
    }
    default:
        return "vt " + std::to_string(td.vt);
    }
}

std::string describe(const Type& t)
{
    std::string s;
    for (int i = 0; i < t.ptrs; ++i)
        s += "VT_PTR->";
    if (t.vt == VT_USERDEFINED)
        return s + "VT_USERDEFINED(" + narrow(t.udt) + ")";
    return s + "vt " + std::to_string(t.vt);
}

// A parameter's default value: kind VT_EMPTY means none.
struct Default {
    VARTYPE vt;
    const wchar_t* text;   // VT_BSTR
    LONG number;           // every other kind, compared as a long
};

constexpr Default none{VT_EMPTY, nullptr, 0};
constexpr Default empty_string{VT_BSTR, L"", 0};
constexpr Default false_bool{VT_BOOL, nullptr, VARIANT_FALSE};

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

constexpr int max_params = 4;

struct Member {
    const wchar_t* name;
    MEMBERID id;
    INVOKEKIND kind;
    int slot;   // vtable slot; unused for dispinterface methods
    WORD funcflags;
    Param params[max_params];
};

int param_count(const Member& m)
{
    int n = 0;
    while (n < max_params && m.params[n].name)
        ++n;
    return n;
}

constexpr INVOKEKIND GET = INVOKE_PROPERTYGET, PUT = INVOKE_PROPERTYPUT, FUNC = INVOKE_FUNC;

// A read/write field: the get at `slot`, the put right after it.
#define FIELD(name, id, slot, type, ptype)                           \
    {name, id, GET, slot, 0, {{name, ptype, RetVal, none}}},         \
    {name, id, PUT, (slot) + 1, 0, {{name, type, In, none}}}

const Member clsMsg_members[] = {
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

const Member clsConnection_members[] = {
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

const Member clsConnections_members[] = {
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
constexpr int placeholder_count = 482;
constexpr MEMBERID placeholder_first_id = 0x60020000;

const Member uctrlKVOS_members[] = {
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
     {{L"connection", tppConnection, InOut, none}, {L"data", tBSTR, In | Opt | HasDef, empty_string},
      {L"connectReq", tpI4, RetVal, none}}},
    {L"discReq", 0x6003000D, FUNC, 496, 0,
     {{L"con", tppConnection, InOut, none}, {L"data", tBSTR, In | Opt | HasDef, empty_string},
      {L"discReq", tpI4, RetVal, none}}},
    {L"init", 0x60030013, FUNC, 497, 0,
     {{L"Name", tpBSTR, InOut, none}, {L"Hwnd", tpI4, InOut, none},
      {L"NoHeartBeat", tpBOOL, InOut | Opt | HasDef, false_bool}}},
    {L"quit", 0x60030014, FUNC, 498, 0, {}},
};

const Member event_members[] = {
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

const wchar_t* const libid = L"{E678B8C5-6696-46F5-89FF-5B6995D8C5B1}";
const wchar_t* const iid_clsMsg = L"{CE44BB80-8E1B-4D41-902F-2FACEAB789B8}";
const wchar_t* const iid_clsConnection = L"{E272CDC0-13B2-48BB-8236-DFBFDAC058CA}";
const wchar_t* const iid_clsConnections = L"{3537E790-87B5-4356-B039-12FCDD5D0430}";
const wchar_t* const iid_uctrlKVOS = L"{1D5C5854-3774-4A36-BEFE-1E0398D94758}";
const wchar_t* const events_name = L"__uctrlKVOS";
const wchar_t* const events_iid = L"{DE4CDB05-CA55-4658-8A71-D64345D0304A}";
const wchar_t* const stdole_libid = L"{00020430-0000-0000-C000-000000000046}";
const wchar_t* const iid_IDispatch = L"{00020400-0000-0000-C000-000000000046}";

constexpr WORD dual_flags = TYPEFLAG_FHIDDEN | TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE |
                            TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;

struct Interface {
    const wchar_t* name;
    const wchar_t* iid;
    const Member* members;
    size_t count;
    int leading_placeholders;
};

const Interface interfaces[] = {
    {L"_clsMsg", iid_clsMsg, clsMsg_members, std::size(clsMsg_members), 0},
    {L"_clsConnection", iid_clsConnection, clsConnection_members, std::size(clsConnection_members), 0},
    {L"_clsConnections", iid_clsConnections, clsConnections_members, std::size(clsConnections_members), 0},
    {L"_uctrlKVOS", iid_uctrlKVOS, uctrlKVOS_members, std::size(uctrlKVOS_members), placeholder_count},
};

struct Implemented {
    const wchar_t* iid;
    INT flags;
};

struct Coclass {
    const wchar_t* name;
    const wchar_t* clsid;
    WORD flags;
    Implemented impl[2];
    int impl_count;
};

const Coclass coclasses[] = {
    {L"clsMsg", L"{475FB1B0-B2AA-4C08-AD0C-87FB066E84B0}",
     TYPEFLAG_FAPPOBJECT | TYPEFLAG_FCANCREATE | TYPEFLAG_FPREDECLID,
     {{iid_clsMsg, IMPLTYPEFLAG_FDEFAULT}}, 1},
    {L"uctrlKVOS", L"{8D5C9E2D-20A5-4800-81A1-35F238900EB0}",
     TYPEFLAG_FCONTROL | TYPEFLAG_FCANCREATE,
     {{iid_uctrlKVOS, IMPLTYPEFLAG_FDEFAULT},
      {events_iid, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}}, 2},
    {L"clsConnection", L"{F1409CF7-7E1A-47AE-908E-1DDDFEB9B61D}", 0,
     {{iid_clsConnection, IMPLTYPEFLAG_FDEFAULT}}, 1},
    {L"clsConnections", L"{1F65375E-2DBC-49FF-BBF8-DFD807E140BA}", 0,
     {{iid_clsConnections, IMPLTYPEFLAG_FDEFAULT}}, 1},
};

class TypeLibrary : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(g_path.empty()) << "no type library path given";
        HRESULT hr = LoadTypeLibEx(g_path.c_str(), REGKIND_NONE, &lib);
        ASSERT_EQ(hr, S_OK) << "LoadTypeLibEx(" << narrow(g_path) << "): hr 0x" << std::hex
                            << static_cast<unsigned long>(hr);
    }

    ComPtr<ITypeInfo> type(const wchar_t* id)
    {
        ComPtr<ITypeInfo> ti;
        HRESULT hr = lib->GetTypeInfoOfGuid(guid(id), &ti);
        EXPECT_EQ(hr, S_OK) << "GetTypeInfoOfGuid " << narrow(id);
        return ti;
    }

    ComPtr<ITypeLib> lib;
};

void check_type(ITypeInfo* ti, const TYPEDESC& td, const Type& want, const std::string& what)
{
    const TYPEDESC* t = &td;
    bool ok = true;
    for (int i = 0; ok && i < want.ptrs; ++i) {
        ok = t->vt == VT_PTR;
        if (ok)
            t = t->lptdesc;
    }
    ok = ok && t->vt == want.vt;
    if (ok && want.vt == VT_USERDEFINED) {
        ComPtr<ITypeInfo> ref;
        ok = SUCCEEDED(ti->GetRefTypeInfo(t->hreftype, &ref)) && name_of(ref.Get()) == want.udt;
    }
    EXPECT_TRUE(ok) << what << ": type " << describe(ti, td) << ", expected " << describe(want);
}

void check_default(const ELEMDESC& e, const Default& want, const std::string& what)
{
    const bool has = (e.paramdesc.wParamFlags & PARAMFLAG_FHASDEFAULT) && e.paramdesc.pparamdescex;
    if (want.vt == VT_EMPTY) {
        EXPECT_FALSE(has) << what << ": unexpected default value";
        return;
    }
    ASSERT_TRUE(has) << what << ": no default value";
    const VARIANT& v = e.paramdesc.pparamdescex->varDefaultValue;
    ASSERT_EQ(V_VT(&v), want.vt) << what << ": default value's kind";
    if (want.vt == VT_BSTR) {
        std::wstring got = V_BSTR(&v) ? std::wstring(V_BSTR(&v), SysStringLen(V_BSTR(&v))) : L"";
        EXPECT_EQ(got, want.text) << what << ": default value";
    } else {
        VARIANT n;
        VariantInit(&n);
        ASSERT_EQ(VariantChangeType(&n, const_cast<VARIANT*>(&v), 0, VT_I4), S_OK) << what;
        EXPECT_EQ(V_I4(&n), want.number) << what << ": default value";
    }
}

// Everything about one function but its slot, which only the vtable view has.
void check_function(ITypeInfo* ti, UINT index, const Member& m, FUNCKIND funckind, VARTYPE result)
{
    const std::string what = narrow(m.name) + (m.kind == GET ? " (get)" : m.kind == PUT ? " (put)" : "");
    FuncDesc f(ti, index);
    ASSERT_TRUE(f) << what << ": GetFuncDesc(" << index << ")";
    EXPECT_EQ(f->memid, m.id) << what;
    EXPECT_EQ(f->invkind, m.kind) << what;
    EXPECT_EQ(f->funckind, funckind) << what;
    EXPECT_EQ(f->callconv, CC_STDCALL) << what;
    EXPECT_EQ(f->wFuncFlags, m.funcflags) << what;
    EXPECT_EQ(f->elemdescFunc.tdesc.vt, result) << what << ": result";
    EXPECT_GE(f->cParamsOpt, 0) << what << ": vararg";
    const int count = param_count(m);
    ASSERT_EQ(f->cParams, count) << what << ": parameter count";

    BSTR names[1 + max_params] = {};
    UINT got = 0;
    // GetNames looks the member up by dispid, so a put answers with its get's
    // names; the tables give both the same ones.
    ASSERT_EQ(ti->GetNames(f->memid, names, 1 + max_params, &got), S_OK) << what;
    EXPECT_EQ(got, static_cast<UINT>(1 + count)) << what << ": names";
    for (UINT i = 0; i < got; ++i) {
        const wchar_t* want = i == 0 ? m.name : m.params[i - 1].name;
        EXPECT_STREQ(names[i], want) << what << ": name " << i;
        SysFreeString(names[i]);
    }

    for (int i = 0; i < count; ++i) {
        const Param& p = m.params[i];
        const std::string pwhat = what + " parameter " + narrow(p.name);
        const ELEMDESC& e = f->lprgelemdescParam[i];
        check_type(ti, e.tdesc, p.type, pwhat);
        EXPECT_EQ(e.paramdesc.wParamFlags, p.flags) << pwhat << ": flags";
        check_default(e, p.def, pwhat);
    }
}

TEST_F(TypeLibrary, LibraryAttributes)
{
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
    EXPECT_EQ(str(attr->guid), narrow(libid));
    EXPECT_EQ(attr->lcid, 0x0409u);
    EXPECT_EQ(attr->wMajorVerNum, 1);
    EXPECT_EQ(attr->wMinorVerNum, 0);
    // A library for the other pointer size would put every slot off.
    EXPECT_EQ(attr->syskind, sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32);
    lib->ReleaseTLibAttr(attr);

    Bstr name, doc;
    ASSERT_EQ(lib->GetDocumentation(-1, name.put(), doc.put(), nullptr, nullptr), S_OK);
    EXPECT_EQ(name.get(), L"KVOS");
    EXPECT_EQ(doc.get(), L"KVOS");
}

TEST_F(TypeLibrary, HoldsExactlyThePublishedTypes)
{
    std::set<std::string> want;
    for (const auto& i : interfaces)
        want.insert(narrow(i.name) + " " + narrow(i.iid));
    want.insert(narrow(events_name) + " " + narrow(events_iid));
    for (const auto& c : coclasses)
        want.insert(narrow(c.name) + " " + narrow(c.clsid));

    std::set<std::string> got;
    for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
        ComPtr<ITypeInfo> ti;
        ASSERT_EQ(lib->GetTypeInfo(i, &ti), S_OK) << i;
        got.insert(narrow(name_of(ti.Get())) + " " + str(guid_of(ti.Get())));
    }
    EXPECT_EQ(got, want);
}

TEST_F(TypeLibrary, Coclasses)
{
    for (const auto& c : coclasses) {
        SCOPED_TRACE(narrow(c.name));
        ComPtr<ITypeInfo> ti = type(c.clsid);
        ASSERT_TRUE(ti);
        EXPECT_EQ(name_of(ti.Get()), c.name);
        TypeAttr attr(ti.Get());
        ASSERT_TRUE(attr);
        EXPECT_EQ(attr->typekind, TKIND_COCLASS);
        // Exact: also catches can-create on the two classes hosts only
        // receive, and a lost predeclared-id on clsMsg.
        EXPECT_EQ(attr->wTypeFlags, c.flags) << std::hex << "flags 0x" << attr->wTypeFlags;
        EXPECT_EQ(attr->wMajorVerNum, 1);
        EXPECT_EQ(attr->wMinorVerNum, 0);
        ASSERT_EQ(attr->cImplTypes, c.impl_count);
        for (int i = 0; i < c.impl_count; ++i) {
            HREFTYPE href = 0;
            ComPtr<ITypeInfo> ref;
            ASSERT_EQ(ti->GetRefTypeOfImplType(i, &href), S_OK) << i;
            ASSERT_EQ(ti->GetRefTypeInfo(href, &ref), S_OK) << i;
            EXPECT_EQ(str(guid_of(ref.Get())), narrow(c.impl[i].iid)) << "implemented type " << i;
            INT flags = -1;
            ASSERT_EQ(ti->GetImplTypeFlags(i, &flags), S_OK) << i;
            EXPECT_EQ(flags, c.impl[i].flags) << "implemented type " << i;
        }
    }
}

TEST_F(TypeLibrary, DualInterfaces)
{
    for (const auto& itf : interfaces) {
        SCOPED_TRACE(narrow(itf.name));
        ComPtr<ITypeInfo> disp = type(itf.iid);
        ASSERT_TRUE(disp);
        EXPECT_EQ(name_of(disp.Get()), itf.name);
        {
            TypeAttr attr(disp.Get());
            ASSERT_TRUE(attr);
            EXPECT_EQ(attr->typekind, TKIND_DISPATCH);
            // The dispatch view never reports oleautomation: its calls go
            // through Invoke, not the vtable.
            EXPECT_EQ(attr->wTypeFlags, dual_flags & ~TYPEFLAG_FOLEAUTOMATION)
                << std::hex << "flags 0x" << attr->wTypeFlags;
        }

        ComPtr<ITypeInfo> vt = vtable_view(disp.Get());
        ASSERT_TRUE(vt) << "no vtable view";
        TypeAttr attr(vt.Get());
        ASSERT_TRUE(attr);
        EXPECT_EQ(attr->typekind, TKIND_INTERFACE);
        EXPECT_EQ(str(attr->guid), narrow(itf.iid));
        EXPECT_EQ(attr->wTypeFlags, dual_flags) << std::hex << "flags 0x" << attr->wTypeFlags;
        EXPECT_EQ(attr->wMajorVerNum, 1);
        EXPECT_EQ(attr->wMinorVerNum, 0);
        EXPECT_EQ(attr->cVars, 0);
        const size_t funcs = itf.leading_placeholders + itf.count;
        EXPECT_EQ(attr->cFuncs, funcs);
        EXPECT_EQ(attr->cbSizeVft, (7 + funcs) * sizeof(void*));

        // Derived from IDispatch, taken from the imported stdole2.
        ASSERT_EQ(attr->cImplTypes, 1);
        HREFTYPE href = 0;
        ComPtr<ITypeInfo> base;
        ASSERT_EQ(vt->GetRefTypeOfImplType(0, &href), S_OK);
        ASSERT_EQ(vt->GetRefTypeInfo(href, &base), S_OK);
        EXPECT_EQ(str(guid_of(base.Get())), narrow(iid_IDispatch));
        ComPtr<ITypeLib> base_lib;
        UINT index = 0;
        ASSERT_EQ(base->GetContainingTypeLib(&base_lib, &index), S_OK);
        TLIBATTR* lattr = nullptr;
        ASSERT_EQ(base_lib->GetLibAttr(&lattr), S_OK);
        EXPECT_EQ(str(lattr->guid), narrow(stdole_libid));
        base_lib->ReleaseTLibAttr(lattr);
    }
}

TEST_F(TypeLibrary, MembersDispidsAndSlots)
{
    for (const auto& itf : interfaces) {
        SCOPED_TRACE(narrow(itf.name));
        ComPtr<ITypeInfo> disp = type(itf.iid);
        ASSERT_TRUE(disp);
        ComPtr<ITypeInfo> vt = vtable_view(disp.Get());
        ASSERT_TRUE(vt);
        {
            TypeAttr attr(vt.Get());
            ASSERT_TRUE(attr);
            ASSERT_EQ(attr->cFuncs, itf.leading_placeholders + itf.count);
        }
        for (size_t i = 0; i < itf.count; ++i) {
            const Member& m = itf.members[i];
            const UINT index = static_cast<UINT>(itf.leading_placeholders + i);
            check_function(vt.Get(), index, m, FUNC_PUREVIRTUAL, VT_HRESULT);
            FuncDesc f(vt.Get(), index);
            ASSERT_TRUE(f);
            EXPECT_EQ(f->oVft % static_cast<SHORT>(sizeof(void*)), 0) << narrow(m.name);
            EXPECT_EQ(f->oVft / static_cast<SHORT>(sizeof(void*)), m.slot) << narrow(m.name) << ": slot";
        }
    }
}

TEST_F(TypeLibrary, ControlPlaceholderBlock)
{
    ComPtr<ITypeInfo> disp = type(iid_uctrlKVOS);
    ASSERT_TRUE(disp);
    ComPtr<ITypeInfo> vt = vtable_view(disp.Get());
    ASSERT_TRUE(vt);
    std::set<MEMBERID> own;
    for (const auto& m : uctrlKVOS_members)
        own.insert(m.id);
    for (int i = 0; i < placeholder_count; ++i) {
        FuncDesc f(vt.Get(), i);
        ASSERT_TRUE(f) << "placeholder " << i;
        EXPECT_EQ(f->memid, placeholder_first_id + i) << "placeholder " << i;
        EXPECT_EQ(own.count(f->memid), 0u) << "placeholder " << i << " takes a member's dispid";
        EXPECT_EQ(f->invkind, INVOKE_FUNC) << "placeholder " << i;
        EXPECT_EQ(f->funckind, FUNC_PUREVIRTUAL) << "placeholder " << i;
        EXPECT_EQ(f->wFuncFlags, FUNCFLAG_FRESTRICTED | FUNCFLAG_FHIDDEN) << "placeholder " << i;
        EXPECT_EQ(f->cParams, 0) << "placeholder " << i;
        EXPECT_EQ(f->elemdescFunc.tdesc.vt, VT_HRESULT) << "placeholder " << i;
        EXPECT_EQ(f->oVft, static_cast<SHORT>((7 + i) * sizeof(void*))) << "placeholder " << i;
    }
}

// Late-bound hosts go through the dispatch view: every member's name must
// lead to its dispid there.
TEST_F(TypeLibrary, DispatchViewResolvesNames)
{
    for (const auto& itf : interfaces) {
        SCOPED_TRACE(narrow(itf.name));
        ComPtr<ITypeInfo> disp = type(itf.iid);
        ASSERT_TRUE(disp);
        for (size_t i = 0; i < itf.count; ++i) {
            const Member& m = itf.members[i];
            LPOLESTR name = const_cast<LPOLESTR>(m.name);
            MEMBERID id = MEMBERID_NIL;
            EXPECT_EQ(disp->GetIDsOfNames(&name, 1, &id), S_OK) << narrow(m.name);
            EXPECT_EQ(id, m.id) << narrow(m.name);
        }
    }
}

TEST_F(TypeLibrary, EventInterface)
{
    ComPtr<ITypeInfo> ti = type(events_iid);
    ASSERT_TRUE(ti);
    EXPECT_EQ(name_of(ti.Get()), events_name);
    TypeAttr attr(ti.Get());
    ASSERT_TRUE(attr);
    EXPECT_EQ(attr->typekind, TKIND_DISPATCH);
    EXPECT_EQ(attr->wTypeFlags, TYPEFLAG_FHIDDEN | TYPEFLAG_FDISPATCHABLE)
        << std::hex << "flags 0x" << attr->wTypeFlags;
    EXPECT_EQ(attr->cVars, 0);
    ASSERT_EQ(attr->cFuncs, std::size(event_members));
    // A pure dispinterface: no vtable interface behind it.
    HREFTYPE href = 0;
    EXPECT_NE(ti->GetRefTypeOfImplType(static_cast<UINT>(-1), &href), S_OK);
    for (size_t i = 0; i < std::size(event_members); ++i) {
        SCOPED_TRACE(narrow(event_members[i].name));
        check_function(ti.Get(), static_cast<UINT>(i), event_members[i], FUNC_DISPATCH, VT_VOID);
    }
}

// The table the control fires by, and our hosts decode by, is the
// published event interface.
TEST_F(TypeLibrary, EventTableOfTheCodeMatchesTheEventInterface)
{
    ASSERT_EQ(std::size(kvos::controlEvents), std::size(event_members));
    for (const auto& entry : kvos::controlEvents) {
        SCOPED_TRACE(std::string(entry.name));
        const Member* published = nullptr;
        for (const auto& member : event_members)
            if (member.id == entry.id) published = &member;
        ASSERT_NE(published, nullptr) << "dispid " << entry.id;
        EXPECT_EQ(narrow(published->name), entry.name);
        std::string letters;
        for (int p = 0; p < param_count(*published); ++p) {
            const VARTYPE vt = published->params[p].type.vt;
            letters += vt == VT_I4 ? 'i' : vt == VT_BSTR ? 's' : '?';
        }
        EXPECT_EQ(letters, entry.arguments);
    }
}

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    const char* path = argc > 1 ? argv[1] : nullptr;
#ifdef KVOS_TYPELIB_PATH
    if (!path)
        path = KVOS_TYPELIB_PATH;
#endif
    if (!path) {
        std::fprintf(stderr, "usage: %s [gtest options] kvos.tlb|kvos.ocx\n", argv[0]);
        return 2;
    }
    const int n = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
    g_path.resize(n > 0 ? n - 1 : 0);
    MultiByteToWideChar(CP_ACP, 0, path, -1, g_path.data(), n);
    return RUN_ALL_TESTS();
}
