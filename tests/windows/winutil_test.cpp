// The shared Windows layer: the object template's QueryInterface and
// reference counts, failures converted both ways, the handle owner and text
// across the boundary.

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "platform/error.h"
#include "winutil/com_object.h"
#include "winutil/resource.h"
#include "winutil/result.h"
#include "winutil/text.h"

namespace {

using namespace kvos::winutil;

// A site with a second interface, counting its own destruction.
class TwoFaced final : public ComObject<TwoFaced, IOleClientSite, IDispatch> {
public:
    explicit TwoFaced(int& destroyed) : destroyed_(destroyed) {}
    ~TwoFaced() { ++destroyed_; }

    // The tests call none of these methods; they are defined because both interfaces are abstract
    // and the class has to be instantiated.
    STDMETHODIMP SaveObject() override { return E_NOTIMPL; }
    STDMETHODIMP GetMoniker(DWORD, DWORD, IMoniker**) override { return E_NOTIMPL; }
    STDMETHODIMP GetContainer(IOleContainer**) override { return E_NOTIMPL; }
    STDMETHODIMP ShowObject() override { return S_OK; }
    STDMETHODIMP OnShowWindow(WINBOOL) override { return S_OK; }
    STDMETHODIMP RequestNewObjectLayout() override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return S_OK;
    }

private:
    // Refers to a counter in the test, which can still be read once the object is gone.
    int& destroyed_;
};

// Release() returns the count after undoing the AddRef(), which is the count before the call: 2
// goes to 3 and back to 2. The caller must hold a reference, or the Release() here would be the
// last.
ULONG references(IUnknown* object) {
    object->AddRef();
    return object->Release();
}

TEST(ComObject, AnswersEachListedInterfaceWithOneReferenceMore) {
    int destroyed = 0;
    auto object = TwoFaced::create(destroyed);
    // Each of the two interfaces brings its own IUnknown base, so a direct cast would be ambiguous
    // and the path has to be named.
    IUnknown* const identity = static_cast<IOleClientSite*>(object.get());
    static const struct {
        const char* name;
        const IID* iid;
        bool answered;
    } cases[] = {
        {"IUnknown", &IID_IUnknown, true},
        {"IOleClientSite", &IID_IOleClientSite, true},
        {"IDispatch", &IID_IDispatch, true},
        {"IPersist", &IID_IPersist, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Starts non-null so that a refused query is seen to clear it.
        void* out = reinterpret_cast<void*>(1);
        const HRESULT hr = identity->QueryInterface(*test.iid, &out);
        if (!test.answered) {
            EXPECT_EQ(hr, E_NOINTERFACE);
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(references(identity), 1u);
            continue;
        }
        ASSERT_EQ(hr, S_OK);
        ASSERT_NE(out, nullptr);
        // One reference is held by object, the other came from the query.
        EXPECT_EQ(references(identity), 2u);
        // Every interface leads back to the one identity.
        auto* answered = static_cast<IUnknown*>(out);
        void* unknown = nullptr;
        ASSERT_EQ(answered->QueryInterface(IID_IUnknown, &unknown), S_OK);
        EXPECT_EQ(unknown, identity);
        // With this and the next Release() both queries are paid back, so the following case
        // starts from one reference again.
        static_cast<IUnknown*>(unknown)->Release();
        answered->Release();
    }
    EXPECT_EQ(identity->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    // The IDispatch base has its own address inside the object, so the query must return that
    // adjusted pointer. The lambda gives its reference back at once; the pointer is only compared,
    // and object keeps the target alive.
    EXPECT_EQ(static_cast<void*>(static_cast<IDispatch*>(object.get())),
              [&] {
                  void* dispatch = nullptr;
                  identity->QueryInterface(IID_IDispatch, &dispatch);
                  static_cast<IUnknown*>(dispatch)->Release();
                  return dispatch;
              }());
    // Drops the last reference. Had a query above leaked one, destroyed would still be 0.
    object.reset();
    EXPECT_EQ(destroyed, 1);
}

// An interface that lives inside another object.
class Inner final : public ContainedObject<IPersist> {
public:
    explicit Inner(IUnknown& outer) : ContainedObject(outer) {}
    STDMETHODIMP GetClassID(CLSID* out) override {
        *out = CLSID_NULL;
        return S_OK;
    }
};

TEST(ContainedObject, ReferencesAreTheOuterObjects) {
    int destroyed = 0;
    auto outer = TwoFaced::create(destroyed);
    IUnknown* const outerIdentity = static_cast<IOleClientSite*>(outer.get());
    Inner inner(*outerIdentity);
    void* out = nullptr;
    ASSERT_EQ(inner.QueryInterface(IID_IPersist, &out), S_OK);
    EXPECT_EQ(out, static_cast<IPersist*>(&inner));
    // The query on inner took the outer count from 1 to 2. As inner is a local variable, its
    // Release() may lower that count but must not delete inner.
    EXPECT_EQ(references(outerIdentity), 2u);
    inner.Release();
    EXPECT_EQ(references(outerIdentity), 1u);
    // The outer object does offer IDispatch, so this shows that inner does not pass the query on.
    // out still holds the earlier pointer, which the refusal has to clear.
    EXPECT_EQ(inner.QueryInterface(IID_IDispatch, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
}

TEST(Failures, EachExceptionBecomesItsHresult) {
    static const struct {
        const char* name;
        // A lambda without captures converts to a function pointer, so each row can carry its own
        // throw.
        void (*raise)();
        HRESULT hr;
        const char* description;
    } cases[] = {
        {"core error", [] { throw kvos::Error::overflow(); }, static_cast<HRESULT>(0x800A0006), "Overflow"},
        {"HRESULT", [] { throw HResultError(E_POINTER, "no pointer"); }, E_POINTER, "no pointer"},
        {"no memory", [] { throw std::bad_alloc(); }, E_OUTOFMEMORY, "Out of memory"},
        {"standard", [] { throw std::runtime_error("broken"); }, E_FAIL, "broken"},
        {"anything", [] { throw 42; }, E_UNEXPECTED, "Unexpected failure"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        try {
            test.raise();
            ADD_FAILURE() << "nothing thrown";
        } catch (...) {
            // Takes no argument and works from the exception being handled, so it has to be called
            // inside the catch block.
            const Failure failure = currentFailure();
            EXPECT_EQ(failure.hr, test.hr) << hresultHex(failure.hr);
            EXPECT_STREQ(failure.description, test.description);
        }
    }
}

TEST(Failures, AFailedHresultComesBackAsTheSameFailure) {
    static const struct {
        HRESULT hr;
        // For codes from 0x800A0000 up this is the low 16 bits: 0x800A01C9 ends in 0x01C9, which
        // is 457.
        int coreNumber;  // 0: not the core's error
    } cases[] = {
        {static_cast<HRESULT>(0x800A0005), 5},
        {static_cast<HRESULT>(0x800A01C9), 457},
        {E_INVALIDARG, 0},
        {HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(hresultHex(test.hr));
        try {
            THROW_IF_FAILED(test.hr);
            ADD_FAILURE() << "nothing thrown";
        } catch (const kvos::Error& error) {
            EXPECT_EQ(error.number(), test.coreNumber);
            // Converting the caught error again must give the code it was made from.
            EXPECT_EQ(currentFailure().hr, test.hr);
        } catch (const HResultError& error) {
            EXPECT_EQ(test.coreNumber, 0);
            EXPECT_EQ(error.hr(), test.hr);
            EXPECT_EQ(currentFailure().hr, test.hr);
        }
    }
    // S_FALSE is 1, a success code, so only negative values may throw.
    EXPECT_NO_THROW(THROW_IF_FAILED(S_FALSE));
}

TEST(UniqueAny, ClosesWhatItOwnsOnceAndHandsOwnershipOn) {
    // raw stays behind as a copy that owns nothing, used to ask the system whether the handle is
    // still open.
    HANDLE raw = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(raw, nullptr);
    DWORD flags = 0;
    {
        unique_handle first(raw);
        unique_handle second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_TRUE(second);
        EXPECT_EQ(second.get(), raw);
        EXPECT_TRUE(GetHandleInformation(raw, &flags));
    }
    // Both owners have left their scope, so the query fails if the handle was closed.
    EXPECT_FALSE(GetHandleInformation(raw, &flags));
    // This value is not null, yet it must count as empty, since functions such as CreateFileW
    // return it on failure.
    EXPECT_FALSE(unique_handle(INVALID_HANDLE_VALUE));

    unique_hkey key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, key.put()), ERROR_SUCCESS);
    // From here the test has to close the key; that RegCloseKey() succeeds shows release() left it
    // open.
    const HKEY taken = key.release();
    EXPECT_FALSE(key);
    EXPECT_EQ(RegCloseKey(taken), ERROR_SUCCESS);
}

TEST(UniqueAny, AVariantOwnsItsText) {
    unique_variant value;
    EXPECT_FALSE(value);
    // The type tag tells a later clear that the union holds a string to free, so tag and string
    // are set together.
    V_VT(value.addressof()) = VT_BSTR;
    V_BSTR(value.addressof()) = allocBstr(u"held");
    unique_variant moved(std::move(value));
    // The source must be empty after the move, or both variants would free the same string.
    EXPECT_FALSE(value);
    ASSERT_TRUE(moved);
    EXPECT_EQ(textOf(V_BSTR(moved.addressof())), u"held");
    moved.reset();
    EXPECT_EQ(V_VT(moved.addressof()), VT_EMPTY);
}

TEST(Text, Utf8AndUtf16RoundTrip) {
    // The last row mixes lengths: U+4E2D is one UTF-16 unit and three UTF-8 bytes, U+1F600 a
    // surrogate pair and four bytes, so three units become seven bytes.
    static const struct {
        const char16_t* text;
        const char* utf8;
    } cases[] = {
        {u"", ""},
        {u"plain", "plain"},
        {u"caf\u00e9", "caf\xc3\xa9"},
        {u"\u4e2d\U0001F600", "\xe4\xb8\xad\xf0\x9f\x98\x80"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.utf8);
        EXPECT_EQ(toUtf8(std::u16string_view(test.text)), test.utf8);
        EXPECT_EQ(fromUtf8(test.utf8), test.text);
        const auto bstr = makeBstr(test.text);
        EXPECT_EQ(textOf(bstr.get()), test.text);
    }
    // By COM convention a null BSTR means the empty string.
    EXPECT_EQ(textOf(nullptr), u"");
    // wchar_t has 16 bits on Windows, so the units carry over one for one and only their type
    // changes.
    EXPECT_EQ(utf16(L"w\u00e9de"), u"w\u00e9de");
}

}  // namespace
