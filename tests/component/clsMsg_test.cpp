// clsMsg through COM: created from the registration, used early-bound
// through its vtable and late-bound by name, its failures as automation
// errors with error info; and what else the DLL offers a host before any
// control exists: which classes it makes, its resources.

#include <gtest/gtest.h>

#include <vector>

#include "component_test_support.h"

using namespace kvos::comtest;

namespace {

// The sender wrote this, so its own name and two numbers come first and the receiver's follow;
// Decode has to swap them into Remote and Local. The receiver's numbers are the largest and
// smallest a Long can hold, and the data has bars of its own.
const std::u16string received = u"Beta|-7|9|Alpha|2147483647|-2147483648|payload|with|bars";

TEST(ClsMsg, PropertiesAndEncodeThroughTheVtable) {
    Apartment apartment;
    auto msg = createInstance<_clsMsg>(CLSID_clsMsg);
    ASSERT_TRUE(msg);
    const auto alpha = makeBstr(u"Alpha");
    const auto beta = makeBstr(u"Beta");
    const auto data = makeBstr(u"hello");
    ASSERT_EQ(msg->put_LocalName(alpha.get()), S_OK);
    msg->put_LocalHwnd(-12);
    msg->put_LocalConId(3);
    msg->put_RemoteName(beta.get());
    msg->put_RemoteHwnd(34);
    msg->put_RemoteConId(2147483647);
    // A nonzero type makes Encode write the six address fields before the data. The type itself
    // does not appear in the text, so a receiver must learn it some other way.
    msg->put_DataType(7);
    msg->put_data(data.get());

    unique_bstr text;
    ASSERT_EQ(msg->Encode(text.put()), S_OK);
    // The local three come first, then the remote three, then the data: the mirror image of how
    // Decode reads them.
    EXPECT_EQ(textOf(text.get()), u"Alpha|-12|3|Beta|34|2147483647|hello");
    LONG number = 0;
    msg->get_RemoteConId(&number);
    EXPECT_EQ(number, 2147483647);

    // Unit data is its text alone; a null BSTR is the empty text.
    msg->put_DataType(0);
    msg->put_data(nullptr);
    ASSERT_EQ(msg->Encode(text.put()), S_OK);
    // A null BSTR also stands for empty text in COM, so the pointer is checked on its own: Encode
    // has to hand back an allocated string even when it is empty.
    ASSERT_NE(text.get(), nullptr);
    EXPECT_EQ(textOf(text.get()), u"");

    // Null output pointers are answered with an HRESULT, not dereferenced.
    EXPECT_EQ(msg->Encode(nullptr), E_POINTER);
    EXPECT_EQ(msg->get_LocalName(nullptr), E_POINTER);
}

TEST(ClsMsg, DecodeReadsTheSendersViewAndLeavesItsArgumentsAlone) {
    Apartment apartment;
    auto msg = createInstance<_clsMsg>(CLSID_clsMsg);
    ASSERT_TRUE(msg);
    LONG type = 7;
    const auto text = makeBstr(received);
    // Decode takes a BSTR by reference and could replace it. Comparing the pointer and then the
    // text afterwards shows that it neither swapped the string nor changed it in place.
    BSTR passed = text.get();
    ASSERT_EQ(msg->Decode(&type, &passed), S_OK);
    EXPECT_EQ(type, 7);
    EXPECT_EQ(passed, text.get());
    EXPECT_EQ(textOf(text.get()), received);

    unique_bstr localName, remoteName, data;
    LONG localHwnd = 0, localConId = 0, remoteHwnd = 0, remoteConId = 0, dataType = 0;
    msg->get_LocalName(localName.put());
    msg->get_LocalHwnd(&localHwnd);
    msg->get_LocalConId(&localConId);
    msg->get_RemoteName(remoteName.put());
    msg->get_RemoteHwnd(&remoteHwnd);
    msg->get_RemoteConId(&remoteConId);
    msg->get_DataType(&dataType);
    msg->get_data(data.put());
    // "Alpha" is the fourth field of the text yet lands in LocalName, and "Beta", the first, lands
    // in RemoteName.
    EXPECT_EQ(textOf(localName.get()), u"Alpha");
    EXPECT_EQ(localHwnd, 2147483647);
    EXPECT_EQ(localConId, -2147483648L);
    EXPECT_EQ(textOf(remoteName.get()), u"Beta");
    EXPECT_EQ(remoteHwnd, -7);
    EXPECT_EQ(remoteConId, 9);
    EXPECT_EQ(dataType, 7);
    // Only the first six bars separate fields; everything after the sixth is data, bars included.
    EXPECT_EQ(textOf(data.get()), u"payload|with|bars");
}

TEST(ClsMsg, LateBoundByName) {
    Apartment apartment;
    auto msg = createInstance<IDispatch>(CLSID_clsMsg);
    ASSERT_TRUE(msg);
    struct Property {
        const wchar_t* name;
        const wchar_t* value;
    };
    // DataType is set to a nonzero value so that the Encode below writes the address fields. Each
    // value is read back as text, which also shows that the numbers survived the conversion both
    // ways.
    for (const Property& p : {Property{L"LocalName", L"Alpha"}, Property{L"LocalHwnd", L"1"},
                              Property{L"LocalConId", L"2"}, Property{L"RemoteName", L"Beta"},
                              Property{L"RemoteHwnd", L"3"}, Property{L"RemoteConId", L"4"},
                              Property{L"DataType", L"7"}, Property{L"data", L"x|y"}}) {
        SCOPED_TRACE(narrow(p.name));
        // Numbers arrive as text, as a script may pass them; Invoke coerces.
        EXPECT_EQ(putProperty(msg.get(), p.name, Variant(p.value)).hr, S_OK);
        const auto got = invoke(msg.get(), p.name, DISPATCH_PROPERTYGET);
        ASSERT_EQ(got.hr, S_OK);
        EXPECT_EQ(got.result.text(), p.value);
    }
    const auto encoded = invoke(msg.get(), L"Encode", DISPATCH_METHOD);
    ASSERT_EQ(encoded.hr, S_OK);
    EXPECT_EQ(encoded.result.type(), VT_BSTR);
    EXPECT_EQ(encoded.result.text(), L"Alpha|1|2|Beta|3|4|x|y");

    // Decode's by-reference parameters take values as well as references.
    std::vector<Variant> byValue;
    byValue.emplace_back(7L);
    byValue.emplace_back(L"B|5|6|A|7|8|text");
    ASSERT_EQ(invoke(msg.get(), L"Decode", DISPATCH_METHOD, std::move(byValue)).hr, S_OK);
    // The third field is the sender's connection id, so 6 becomes RemoteConId.
    EXPECT_EQ(invoke(msg.get(), L"RemoteConId", DISPATCH_PROPERTYGET).result.text(), L"6");

    LONG type = 7;
    auto text = makeBstr(u"C|9|10|D|11|12|more");
    // Ownership leaves the wrapper during the call, since Decode receives the address of `raw` and
    // may replace the string. Whatever `raw` holds afterwards goes back into the wrapper, so it is
    // freed once.
    BSTR raw = text.release();
    std::vector<Variant> byReference;
    byReference.push_back(Variant::byRef(&type));
    byReference.push_back(Variant::byRef(&raw));
    ASSERT_EQ(invoke(msg.get(), L"Decode", DISPATCH_METHOD, std::move(byReference)).hr, S_OK);
    text.reset(raw);
    EXPECT_EQ(textOf(text.get()), u"C|9|10|D|11|12|more");
    EXPECT_EQ(invoke(msg.get(), L"data", DISPATCH_PROPERTYGET).result.text(), L"more");
}

// Variables as script engines pass them: VT_BYREF | VT_VARIANT, each
// pointing at the caller's VARIANT.
struct ReferenceCall {
    // Both defaults differ from what the cases expect: argument errors are 0 or 1 there, so a 99
    // left in place shows that Invoke never reported an index.
    HRESULT hr = E_FAIL;
    UINT argumentError = 99;
};

// Calls a method by name with each variable passed by reference, in the order the method declares
// them. The variables stay the caller's, and anything the method writes back is seen in them
// afterwards.
ReferenceCall invokeWithVariables(IDispatch* object, const wchar_t* name, std::vector<VARIANT*> variables) {
    ReferenceCall call;
    DISPID id = DISPID_UNKNOWN;
    auto* names = const_cast<LPOLESTR>(name);
    call.hr = object->GetIDsOfNames(IID_NULL, &names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(call.hr)) return call;
    std::vector<VARIANTARG> references(variables.size());
    for (std::size_t i = 0; i < variables.size(); ++i) {
        // DISPPARAMS lists arguments last first. With {kind, text}, kind goes to index 1 and text
        // to index 0, which is why an argument error of 1 means the first argument.
        VARIANTARG& reference = references[variables.size() - 1 - i];
        V_VT(&reference) = VT_BYREF | VT_VARIANT;
        V_VARIANTREF(&reference) = variables[i];
    }
    // There are no named arguments, so their array may be null.
    DISPPARAMS params{references.data(), nullptr, static_cast<UINT>(references.size()), 0};
    Variant result;
    call.hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, result.get(), nullptr,
                             &call.argumentError);
    return call;
}

// Sets only the type tag and leaves the value as the constructor left it. The case that asks for
// VT_I2 expects that value to read as 0.
Variant ofType(VARTYPE type) {
    Variant value;
    V_VT(value.get()) = type;
    return value;
}

Variant anArray() {
    Variant value;
    V_VT(value.get()) = VT_ARRAY | VT_VARIANT;
    // Two elements from index 0. The contents do not matter, since an array cannot be converted to
    // a String.
    V_ARRAY(value.get()) = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    return value;
}

// A compiled host's typed variable handed on inside a Variant: a reference
// to the variable's own storage.
Variant integerVariable() {
    // Static because the Variant holds only a pointer to it, which must stay valid after this
    // function returns. It is set again on every call because Decode writes through the pointer,
    // and all Variants made here share it.
    static SHORT storage;
    storage = 10;
    Variant value;
    V_VT(value.get()) = VT_BYREF | VT_I2;
    V_I2REF(value.get()) = &storage;
    return value;
}

Variant longVariable() {
    // Static for the same reason as the Integer above. Passed for the String, 12345 is turned into
    // text for the call and back into a Long afterwards.
    static LONG storage;
    storage = 12345;
    Variant value;
    V_VT(value.get()) = VT_BYREF | VT_I4;
    V_I4REF(value.get()) = &storage;
    return value;
}

TEST(ClsMsg, DecodeTakesVariablesConvertedToItsTypesAndGivesThemBack) {
    struct Case {
        const char* what;
        // Functions rather than values, so each case builds its variables fresh just before the
        // call that may change them.
        Variant (*kind)();
        Variant (*text)();
        HRESULT hr;
        UINT argumentError;  // the caller's index, last argument first; for failures
        VARTYPE kindAfter;
        const wchar_t* kindTextAfter;
        VARTYPE textAfter;
        const wchar_t* textTextAfter;
        const wchar_t* data;  // after a successful Decode
    };
    // After a success a plain variable takes the parameter's type: text "10" comes back as the
    // Long 10. A variable that is itself a typed reference keeps its type, and the value is
    // converted back into its storage. After a failure both variables are as they were. With type
    // 0 the text is taken whole as data, which is why "12345" and "" decode without any bars.
    const Case cases[] = {
        {"text that is a number, for the Long", [] { return Variant(L"10"); },
         [] { return Variant(L"Gamma|-1|2|Delta|3|4|payload"); }, S_OK, 0, VT_I4, L"10", VT_BSTR,
         L"Gamma|-1|2|Delta|3|4|payload", L"payload"},
        {"a Long for the String", [] { return Variant(0L); }, [] { return Variant(12345L); }, S_OK, 0, VT_I4, L"0",
         VT_BSTR, L"12345", L"12345"},
        {"an Integer for the Long, an empty variable for the String", [] { return ofType(VT_I2); },
         [] { return ofType(VT_EMPTY); }, S_OK, 0, VT_I4, L"0", VT_BSTR, L"", L""},
        {"an Integer variable by reference for the Long, given back through the reference", integerVariable,
         [] { return Variant(L"Gamma|-1|2|Delta|3|4|payload"); }, S_OK, 0, VT_BYREF | VT_I2, L"10", VT_BSTR,
         L"Gamma|-1|2|Delta|3|4|payload", L"payload"},
        {"a Long variable by reference for the String, given back through the reference", [] { return Variant(0L); },
         longVariable, S_OK, 0, VT_I4, L"0", VT_BYREF | VT_I4, L"12345", L"12345"},
        {"text that is no number", [] { return Variant(L"seven"); }, [] { return Variant(L"x"); },
         DISP_E_TYPEMISMATCH, 1, VT_BSTR, L"seven", VT_BSTR, L"x", nullptr},
        {"null for the Long", [] { return ofType(VT_NULL); }, [] { return Variant(L"x"); }, DISP_E_TYPEMISMATCH, 1,
         VT_NULL, L"<not text>", VT_BSTR, L"x", nullptr},
        {"an array for the String", [] { return Variant(0L); }, anArray, DISP_E_TYPEMISMATCH, 0, VT_I4, L"0",
         VT_ARRAY | VT_VARIANT, L"<not text>", nullptr},
        {"a number too big for a Long", [] { return Variant(L"99999999999"); }, [] { return Variant(L"x"); },
         DISP_E_OVERFLOW, 1, VT_BSTR, L"99999999999", VT_BSTR, L"x", nullptr},
    };
    Apartment apartment;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new object for each case, so data left by an earlier Decode cannot make a later one
        // pass.
        auto msg = createInstance<IDispatch>(CLSID_clsMsg);
        ASSERT_TRUE(msg);
        Variant kind = c.kind(), text = c.text();
        const ReferenceCall call = invokeWithVariables(msg.get(), L"Decode", {kind.get(), text.get()});
        EXPECT_EQ(call.hr, c.hr) << hex(call.hr);
        // The index is compared only after a failure; a successful call has no argument to blame.
        if (FAILED(c.hr)) {
            EXPECT_EQ(call.argumentError, c.argumentError);
        }
        EXPECT_EQ(kind.type(), c.kindAfter);
        EXPECT_EQ(kind.text(), c.kindTextAfter);
        EXPECT_EQ(text.type(), c.textAfter);
        EXPECT_EQ(text.text(), c.textTextAfter);
        if (c.data) {
            EXPECT_EQ(invoke(msg.get(), L"data", DISPATCH_PROPERTYGET).result.text(), c.data);
        }
    }

    // A variable that refers to another (a script procedure's ByRef
    // parameter) passes the other on.
    auto msg = createInstance<IDispatch>(CLSID_clsMsg);
    ASSERT_TRUE(msg);
    // `parameter` refers to `kind`, and invokeWithVariables wraps `parameter` in a further
    // reference, so Invoke has two references to follow. The converted Long must land in `kind`,
    // while `parameter` must still be a reference afterwards and not be overwritten with the
    // value.
    Variant kind(L"7"), text(L"a|1|2|b|3|4|x"), parameter;
    V_VT(parameter.get()) = VT_BYREF | VT_VARIANT;
    V_VARIANTREF(parameter.get()) = kind.get();
    EXPECT_EQ(invokeWithVariables(msg.get(), L"Decode", {parameter.get(), text.get()}).hr, S_OK);
    EXPECT_EQ(parameter.type(), VT_BYREF | VT_VARIANT);
    EXPECT_EQ(kind.type(), VT_I4);
    EXPECT_EQ(kind.text(), L"7");
}

// A named argument for a parameter that already has one, by position or by
// an earlier name, is refused with that argument's index, whether the values
// would need converting or not; the method does not run.
TEST(ClsMsg, ANamedArgumentForAParameterAlreadyGivenIsRefused) {
    struct Case {
        const char* what;
        // Named arguments stand first in rgvarg. Here 0 names the type and 1 the text.
        std::vector<DISPID> names;  // of rgvarg[0], rgvarg[1]; rgvarg[2] is the type by position
        UINT argumentError;
    };
    // In {1, 0} the name at index 1 asks for the type, which index 2 has already given by
    // position. In {1, 1} index 1 repeats the text named at index 0. Either way the later claim,
    // at index 1, is the one reported.
    const Case cases[] = {
        {"the type also by name", {1, 0}, 1},
        {"the text named twice", {1, 1}, 1},
    };
    Apartment apartment;
    for (const Case& c : cases) {
        // Values already have the parameters' types, while variables arrive as references that
        // have to be followed, so both ways through Invoke are tried.
        for (const bool asVariables : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (asVariables ? ", as variables" : ", as values"));
            auto msg = createInstance<IDispatch>(CLSID_clsMsg);
            ASSERT_TRUE(msg);
            DISPID decode = DISPID_UNKNOWN;
            auto* name = const_cast<LPOLESTR>(L"Decode");
            ASSERT_EQ(msg->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &decode), S_OK);
            Variant named0(L"a|1|2|b|3|4|first"), named1(8L), positional(7L);
            // Gives the second argument text when it names the text, so that its type fits and the
            // duplicate name is the only reason to refuse.
            if (c.names[1] == 1) named1 = Variant(L"c|1|2|d|3|4|second");
            std::vector<VARIANTARG> arguments;
            for (Variant* value : {&named0, &named1, &positional}) {
                // A bitwise copy that owns nothing. The three Variants keep their strings and must
                // outlive the Invoke below.
                VARIANTARG argument = *value->get();
                if (asVariables) {
                    V_VT(&argument) = VT_BYREF | VT_VARIANT;
                    V_VARIANTREF(&argument) = value->get();
                }
                arguments.push_back(argument);
            }
            // Copied because DISPPARAMS takes a pointer to names that are not const, and the case
            // is.
            std::vector<DISPID> names = c.names;
            DISPPARAMS params{arguments.data(), names.data(), 3, 2};
            Variant result;
            UINT argumentError = 99;
            const HRESULT hr = msg->Invoke(decode, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                                           result.get(), nullptr, &argumentError);
            EXPECT_EQ(hr, DISP_E_PARAMNOTFOUND) << hex(hr);
            EXPECT_EQ(argumentError, c.argumentError);
            // The object is new, so its data is empty unless Decode ran; had it run, this would
            // read "first" or "second".
            EXPECT_EQ(invoke(msg.get(), L"data", DISPATCH_PROPERTYGET).result.text(), L"");
        }
    }
}

TEST(ClsMsg, DecodeFailuresAreAutomationErrorsWithErrorInfo) {
    struct Case {
        const char16_t* text;
        HRESULT hr;
        const char* description;
    };
    // Visual Basic's error numbers sit in the low word of 0x800A0000: 5 for a text with too few
    // fields, 6 for a number outside a Long. The first text has five fields and no data; the last
    // holds a number one below the smallest Long, -2147483648. All are decoded with type 7, since
    // type 0 would take the text whole.
    const Case cases[] = {
        {u"a|1|2|b|3", static_cast<HRESULT>(0x800A0005), "Invalid procedure call or argument"},
        {u"", static_cast<HRESULT>(0x800A0005), "Invalid procedure call or argument"},
        {u"a|1|99999999999|b|3|4|x", static_cast<HRESULT>(0x800A0006), "Overflow"},
        {u"a|1|2|b|3|-2147483649|x", static_cast<HRESULT>(0x800A0006), "Overflow"},
    };
    Apartment apartment;
    auto msg = createInstance<_clsMsg>(CLSID_clsMsg);
    ASSERT_TRUE(msg);
    // The same object as `msg` through its other interface, so both ways of calling are compared
    // on one instance.
    com_ptr<IDispatch> late = msg.query<IDispatch>();
    for (const Case& c : cases) {
        SCOPED_TRACE(narrow(c.text));
        LONG type = 7;
        auto text = makeBstr(c.text);
        BSTR raw = text.get();
        EXPECT_EQ(msg->Decode(&type, &raw), c.hr);
        // Error info belongs to the thread and a later COM call may replace it, so it is taken
        // straight after the Decode that set it.
        const ErrorInfo info = takeErrorInfo();
        ASSERT_TRUE(info.present);
        EXPECT_EQ(info.description, c.description);
        EXPECT_EQ(info.source, "kvos.clsMsg");
        EXPECT_TRUE(IsEqualGUID(info.guid, IID__clsMsg));

        // Late-bound callers see the same error as an exception.
        std::vector<Variant> arguments;
        arguments.emplace_back(7L);
        // char16_t and wchar_t are both 16 bits wide on Windows, which lets one literal serve both
        // the early-bound and the late-bound call.
        arguments.emplace_back(reinterpret_cast<const wchar_t*>(c.text));
        const auto call = invoke(late.get(), L"Decode", DISPATCH_METHOD, std::move(arguments));
        EXPECT_EQ(call.hr, DISP_E_EXCEPTION);
        // Invoke's own result says only that the method raised an error; the method's HRESULT
        // travels in scode.
        EXPECT_EQ(call.exception.scode, c.hr);
        EXPECT_EQ(narrow(textOf(call.exception.bstrDescription)), c.description);
        EXPECT_EQ(narrow(textOf(call.exception.bstrSource)), "kvos.clsMsg");
    }
    com_ptr<ISupportErrorInfo> support = msg.query<ISupportErrorInfo>();
    ASSERT_TRUE(support);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID__clsMsg), S_OK);
    // Error info is promised for the class's own interface only. Callers through IDispatch get the
    // same details from the exception record instead.
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
}

TEST(ClsMsg, DescribesItsClass) {
    Apartment apartment;
    auto msg = createInstance<IUnknown>(CLSID_clsMsg);
    ASSERT_TRUE(msg);
    com_ptr<IProvideClassInfo2> classInfo = msg.query<IProvideClassInfo2>();
    ASSERT_TRUE(classInfo);
    com_ptr<ITypeInfo> coclass;
    ASSERT_EQ(classInfo->GetClassInfo(coclass.put()), S_OK);
    unique_bstr name;
    // MEMBERID_NIL asks for the name of the type itself rather than of one of its members.
    coclass->GetDocumentation(MEMBERID_NIL, name.put(), nullptr, nullptr, nullptr);
    EXPECT_EQ(textOf(name.get()), u"clsMsg");
    GUID source{};
    EXPECT_EQ(classInfo->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source), E_FAIL);  // it raises no events
    // One identity, whichever interface is asked.
    com_ptr<IUnknown> again = classInfo.query<IUnknown>();
    EXPECT_EQ(again.get(), msg.get());
}

TEST(ClassObjects, OnlyTheMessageAndTheControlAreCreatable) {
    Apartment apartment;
    using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    // Calling the export directly leaves the registry out of it, so the answers are the DLL's own.
    const auto getClassObject = ocxExport<GetClassObject>("DllGetClassObject");
    ASSERT_NE(getClassObject, nullptr);
    struct Case {
        const CLSID* clsid;
        HRESULT hr;
    };
    const GUID unknown = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    for (const Case& c : {Case{&CLSID_clsMsg, S_OK}, Case{&CLSID_uctrlKVOS, S_OK},
                          Case{&CLSID_clsConnection, CLASS_E_CLASSNOTAVAILABLE},
                          Case{&CLSID_clsConnections, CLASS_E_CLASSNOTAVAILABLE},
                          Case{&unknown, CLASS_E_CLASSNOTAVAILABLE}}) {
        com_ptr<IClassFactory> factory;
        EXPECT_EQ(getClassObject(*c.clsid, IID_IClassFactory, factory.put_void()), c.hr);
        // A refused class must also leave the output pointer null, not only return an error.
        EXPECT_EQ(static_cast<bool>(factory), c.hr == S_OK);
        if (!factory) continue;
        com_ptr<IUnknown> object;
        // Any IUnknown will do as the outer object, because aggregation has to be refused whatever
        // it is; the factory is simply at hand.
        com_ptr<IUnknown> outer = factory.query<IUnknown>();
        EXPECT_EQ(factory->CreateInstance(outer.get(), IID_IUnknown, object.put_void()), CLASS_E_NOAGGREGATION);
        // The class can be made but does not offer this interface, so the call has to fail and
        // leave `object` null.
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, object.put_void()), E_NOINTERFACE);
        EXPECT_FALSE(object);
    }
    // Registered, but COM cannot make them either.
    for (const CLSID* clsid : {&CLSID_clsConnection, &CLSID_clsConnections}) {
        com_ptr<IUnknown> object;
        EXPECT_TRUE(FAILED(CoCreateInstance(*clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, object.put_void())));
    }
}

std::wstring versionString(const std::vector<BYTE>& block, const wchar_t* name, bool* present = nullptr) {
    // The block's name is a language and a code page in hex: 0409 is US English and 04B0 is 1200,
    // Unicode. It has to agree with the Translation entry, which is checked further down as 0x409
    // and 1200.
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    void* value = nullptr;
    UINT length = 0;
    const bool found = VerQueryValueW(block.data(), path.c_str(), &value, &length) != FALSE;
    // Tells an entry that is missing from one that is there but empty, as both return empty text.
    // OLESelfRegister depends on this: it is expected to be present with no value.
    if (present) *present = found;
    if (!found || !value) return {};
    return std::wstring(static_cast<const wchar_t*>(value)).substr(0, length);
}

TEST(Resources, VersionBlockToolboxGlyphAndTypeLibrary) {
    const std::wstring path = ocxPath();
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    ASSERT_GT(size, 0u);
    // VerQueryValueW returns pointers into this block rather than copies, so it has to outlive
    // `fixed` and `translation`.
    std::vector<BYTE> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0u);

    struct Entry {
        const wchar_t* name;
        const wchar_t* value;
    };
    for (const Entry& e : {Entry{L"FileVersion", L"1.00"}, Entry{L"ProductVersion", L"1.00"},
                           Entry{L"ProductName", L"kvos"}, Entry{L"InternalName", L"kvos"},
                           Entry{L"OriginalFilename", L"kvos.ocx"}, Entry{L"OLESelfRegister", L""}}) {
        SCOPED_TRACE(narrow(e.name));
        bool present = false;
        EXPECT_EQ(versionString(block, e.name, &present), e.value);
        EXPECT_TRUE(present);
    }
    WORD* translation = nullptr;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length));
    // The length is in bytes here: four make one pair of WORDs, language then code page, so
    // exactly one translation is listed.
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(translation[0], 0x409);
    EXPECT_EQ(translation[1], 1200);

    const HMODULE module = ocxModule();
    const HRSRC glyph = FindResourceW(module, MAKEINTRESOURCEW(30000), MAKEINTRESOURCEW(2) /* RT_BITMAP */);
    ASSERT_NE(glyph, nullptr);
    // A bitmap resource starts at its BITMAPINFOHEADER, without the file header a .bmp file has,
    // so the cast applies to its first byte. The memory belongs to the loaded module and is not
    // freed here.
    const auto* header = static_cast<const BITMAPINFOHEADER*>(LockResource(LoadResource(module, glyph)));
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->biWidth, 16);
    EXPECT_EQ(header->biHeight, 15);
    EXPECT_EQ(header->biBitCount, 24);

    com_ptr<ITypeLib> library;
    // REGKIND_NONE loads the type library from the file without registering it, so the test leaves
    // the registry as it was.
    ASSERT_EQ(LoadTypeLibEx(path.c_str(), REGKIND_NONE, library.put()), S_OK);
    TLIBATTR* attributes = nullptr;
    ASSERT_EQ(library->GetLibAttr(&attributes), S_OK);
    EXPECT_TRUE(IsEqualGUID(attributes->guid, LIBID_KVOS));
    // The attributes belong to the library and must be given back through it while it is still
    // held.
    library->ReleaseTLibAttr(attributes);
}

}  // namespace
