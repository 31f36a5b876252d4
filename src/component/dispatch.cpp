/*
 * Answers IDispatch calls from the module's type library and supplies values for optional
 * by-reference parameters that the caller left out. interfaceInfo loads the library on first use
 * and keeps one InterfaceInfo per GUID, under a mutex; building one reads the type information and
 * notes the members that may need filling. invokeMember looks the member up there and either
 * passes the call on unchanged or rebuilds the argument list with temporary values.
 * releaseTypeLibrary deletes the whole cache, so it must come after the last use of an
 * InterfaceInfo.
 */
#include "component/dispatch.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <tuple>
#include <utility>
#include <vector>

#include "component/com_headers.h"
#include "component/error_info.h"
#include "component/module.h"

namespace kvos::com {

namespace {

// An optional by-reference parameter that ITypeInfo::Invoke cannot fill in
// with a value of its type.
struct OptionalByRef {
    UINT index;
    VARTYPE type;
    VARIANT defaultValue;  // VT_EMPTY: none given
};

struct MemberFill {
    MEMBERID member;
    INVOKEKIND kind;
    UINT parameters;  // without the retval
    std::vector<OptionalByRef> optionals;
};

// Types for which an all-zero value is valid: zero, false or, for VT_BSTR, a null pointer.
// Interfaces, arrays and VARIANT itself are refused, so parameters pointing to those go on as
// given.
bool fillable(VARTYPE type) {
    switch (type) {
        case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8:
        case VT_INT: case VT_UINT: case VT_R4: case VT_R8: case VT_CY: case VT_DATE: case VT_BOOL: case VT_BSTR:
            return true;
        default:
            return false;
    }
}

// An omitted argument is marked with VT_ERROR and DISP_E_PARAMNOTFOUND, either directly or in a
// VARIANT passed by reference. One such reference is followed.
bool isMissing(const VARIANTARG& argument) {
    const VARIANTARG* value = &argument;
    if (V_VT(value) == (VT_BYREF | VT_VARIANT) && V_VARIANTREF(value)) value = V_VARIANTREF(value);
    return V_VT(value) == VT_ERROR && V_ERROR(value) == DISP_E_PARAMNOTFOUND;
}

void check(HRESULT hr, const char* what) {
    if (FAILED(hr)) throw HResultError(hr, what);
}

}  // namespace

class InterfaceInfo {
public:
    InterfaceInfo(ITypeLib& library, REFGUID guid) {
        check(library.GetTypeInfoOfGuid(guid, described_.put()), "The type library does not describe this interface");
        vtable_ = described_;
        TYPEATTR* attributes = nullptr;
        check(described_->GetTypeAttr(&attributes), "GetTypeAttr");
        // Worked out before the release below, after which attributes may no longer be read.
        const bool dual = attributes->typekind == TKIND_DISPATCH && (attributes->wTypeFlags & TYPEFLAG_FDUAL);
        described_->ReleaseTypeAttr(attributes);
        // A dual interface's members are invoked through its vtable half.
        if (dual) {
            HREFTYPE vtableHalf = 0;
            // Index -1 asks a dual dispinterface for its other half, the vtable interface.
            check(described_->GetRefTypeOfImplType(-1, &vtableHalf), "GetRefTypeOfImplType");
            check(described_->GetRefTypeInfo(vtableHalf, vtable_.put()), "GetRefTypeInfo");
        }
        collectFills();
    }
    ~InterfaceInfo() {
        for (auto& fill : fills_)
            for (auto& optional : fill.optionals) VariantClear(&optional.defaultValue);
    }
    InterfaceInfo(const InterfaceInfo&) = delete;
    InterfaceInfo& operator=(const InterfaceInfo&) = delete;

    ITypeInfo* described() const { return described_.get(); }
    ITypeInfo* vtable() const { return vtable_.get(); }

    const MemberFill* fillFor(MEMBERID member, WORD flags) const {
        // INVOKEKIND and the DISPATCH_ flags use the same bits, so flags of 3, method or property
        // get, match a member of either kind. Null means that the member has nothing to fill in.
        for (const auto& fill : fills_)
            if (fill.member == member && (fill.kind & flags)) return &fill;
        return nullptr;
    }

private:
    void collectFills() {
        TYPEATTR* attributes = nullptr;
        check(vtable_->GetTypeAttr(&attributes), "GetTypeAttr");
        const WORD functions = attributes->cFuncs;
        vtable_->ReleaseTypeAttr(attributes);
        for (UINT i = 0; i < functions; ++i) {
            FUNCDESC* function = nullptr;
            // A member that cannot be described gets no entry and is later invoked unadapted.
            if (FAILED(vtable_->GetFuncDesc(i, &function))) continue;
            MemberFill fill{function->memid, function->invkind, 0, {}};
            for (SHORT p = 0; p < function->cParams; ++p) {
                const ELEMDESC& parameter = function->lprgelemdescParam[p];
                const USHORT flags = parameter.paramdesc.wParamFlags;
                if (flags & (PARAMFLAG_FRETVAL | PARAMFLAG_FLCID)) continue;
                ++fill.parameters;
                const TYPEDESC& type = parameter.tdesc;
                // Only an optional pointer to a fillable type is noted, such as an optional BSTR*,
                // which is VT_PTR leading to VT_BSTR.
                if (!(flags & PARAMFLAG_FOPT) || type.vt != VT_PTR || !type.lptdesc || !fillable(type.lptdesc->vt))
                    continue;
                OptionalByRef optional{static_cast<UINT>(p), type.lptdesc->vt, {}};
                VariantInit(&optional.defaultValue);
                if ((flags & PARAMFLAG_FHASDEFAULT) && parameter.paramdesc.pparamdescex)
                    VariantCopy(&optional.defaultValue, &parameter.paramdesc.pparamdescex->varDefaultValue);
                // This copies the VARIANT bit by bit, so the list's copy takes over the default
                // value and the local one must not be cleared.
                fill.optionals.push_back(optional);
            }
            vtable_->ReleaseFuncDesc(function);
            if (!fill.optionals.empty()) fills_.push_back(std::move(fill));
        }
    }

    com_ptr<ITypeInfo> described_;
    com_ptr<ITypeInfo> vtable_;
    std::vector<MemberFill> fills_;
};

namespace {

struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

struct Library {
    // Declared before infos so that it is destroyed after them and outlives the type information
    // taken from it.
    com_ptr<ITypeLib> library;
    std::map<GUID, InterfaceInfo, GuidLess> infos;
};

std::mutex libraryMutex;
// On the heap and never destroyed with the statics: at process exit the
// library's own DLL may be gone already. releaseTypeLibrary() frees it when
// the module is unloaded.
Library* library = nullptr;

Library& loadedLibrary() {
    if (!library) {
        auto loaded = std::make_unique<Library>();
        const std::wstring path = modulePath();
        // REGKIND_NONE loads the library without registering it. The global pointer is set only
        // once loading has succeeded, so after a failure the next call tries again.
        check(LoadTypeLibEx(path.c_str(), REGKIND_NONE, loaded->library.put()), "The type library cannot be loaded");
        library = loaded.release();
    }
    return *library;
}

}  // namespace

// The map's nodes do not move, so the reference stays valid after the lock is gone and while other
// entries are added. If InterfaceInfo throws, nothing is inserted and a later call starts over.
const InterfaceInfo& interfaceInfo(REFGUID guid) {
    const std::lock_guard lock(libraryMutex);
    Library& loaded = loadedLibrary();
    auto found = loaded.infos.find(guid);
    if (found == loaded.infos.end())
        found = loaded.infos.emplace(std::piecewise_construct, std::forward_as_tuple(guid),
                                     std::forward_as_tuple(*loaded.library, guid)).first;
    return found->second;
}

void releaseTypeLibrary() noexcept {
    const std::lock_guard lock(libraryMutex);
    delete std::exchange(library, nullptr);
}

ITypeInfo* describedTypeInfo(const InterfaceInfo& info) noexcept {
    info.described()->AddRef();
    return info.described();
}

HRESULT idsOfNames(const InterfaceInfo& info, LPOLESTR* names, UINT count, DISPID* ids) noexcept {
    return DispGetIDsOfNames(info.vtable(), names, count, ids);
}

HRESULT invokeMember(const InterfaceInfo& info, void* instance, DISPID member, WORD flags, DISPPARAMS* params,
                     VARIANT* result, EXCEPINFO* exception, UINT* argumentError) noexcept {
    ITypeInfo* const vtable = info.vtable();
    const auto passOn = [&] { return vtable->Invoke(instance, member, flags, params, result, exception, argumentError); };
    // Must come first: more named arguments than arguments in total would make the unsigned
    // subtraction below wrap. Property puts name their value with DISPID_PROPERTYPUT, which is no
    // parameter position.
    if (params->cNamedArgs > params->cArgs || (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)))
        return passOn();
    const MemberFill* fill = info.fillFor(member, flags);
    if (!fill) return passOn();

    try {
        // The argument each parameter got, by position or by name. Anything
        // out of place is left for ITypeInfo::Invoke to refuse.
        const UINT positional = params->cArgs - params->cNamedArgs;
        if (positional > fill->parameters) return passOn();
        std::vector<VARIANTARG*> given(fill->parameters, nullptr);
        std::vector<UINT> originalIndex(fill->parameters, 0);
        for (UINT j = 0; j < positional; ++j) {
            // rgvarg holds the arguments last first: with three positional ones, parameter 0 is
            // rgvarg[2] and parameter 2 is rgvarg[0].
            given[j] = &params->rgvarg[params->cArgs - 1 - j];
            originalIndex[j] = params->cArgs - 1 - j;
        }
        for (UINT k = 0; k < params->cNamedArgs; ++k) {
            const DISPID name = params->rgdispidNamedArgs[k];
            if (name < 0 || static_cast<UINT>(name) >= fill->parameters) return passOn();
            given[name] = &params->rgvarg[k];
            originalIndex[name] = k;
        }

        std::vector<VARIANT> scratch(fill->parameters);
        std::vector<bool> substituted(fill->parameters, false);
        // Frees the temporaries however the block is left, including a BSTR that the method has
        // put in place of the one it was given.
        struct ClearScratch {
            std::vector<VARIANT>& values;
            ~ClearScratch() {
                for (auto& value : values) VariantClear(&value);
            }
        } clearScratch{scratch};
        for (auto& value : scratch) VariantInit(&value);

        bool any = false;
        for (const auto& optional : fill->optionals) {
            if (given[optional.index] && !isMissing(*given[optional.index])) continue;
            VARIANT& value = scratch[optional.index];
            // A default that does not convert to the parameter's type counts as none.
            const bool fromDefault =
                V_VT(&optional.defaultValue) != VT_EMPTY &&
                SUCCEEDED(VariantChangeType(&value, const_cast<VARIANT*>(&optional.defaultValue), 0, optional.type));
            if (!fromDefault) {
                // Empty text, zero, false: a null BSTR is the empty text.
                std::memset(&value, 0, sizeof value);
                V_VT(&value) = optional.type;
            }
            substituted[optional.index] = true;
            any = true;
        }
        if (!any) return passOn();

        // Trailing parameters with no argument are dropped, but gaps before the last used one are
        // kept: with 0 given, 1 omitted and 2 filled in, count is 3 and parameter 1 gets the
        // missing marker.
        UINT count = 0;
        for (UINT p = 0; p < fill->parameters; ++p)
            if (given[p] || substituted[p]) count = p + 1;
        std::vector<VARIANTARG> arguments(count);
        for (UINT p = 0; p < count; ++p) {
            VARIANTARG& argument = arguments[count - 1 - p];
            if (substituted[p]) {
                V_VT(&argument) = static_cast<VARTYPE>(VT_BYREF | V_VT(&scratch[p]));
                // These union members share one address, so &V_I4 serves whichever fillable type
                // is stored. What the method writes lands in scratch and is discarded after the
                // call.
                V_BYREF(&argument) = &V_I4(&scratch[p]);
            } else if (given[p]) {
                // A shallow copy: by-reference arguments still point at the
                // caller's storage.
                argument = *given[p];
            } else {
                V_VT(&argument) = VT_ERROR;
                V_ERROR(&argument) = DISP_E_PARAMNOTFOUND;
            }
        }
        DISPPARAMS normalised{arguments.data(), nullptr, count, 0};
        UINT failedArgument = 0;
        const HRESULT hr = vtable->Invoke(instance, member, flags, &normalised, result, exception, &failedArgument);
        if (argumentError && (hr == DISP_E_TYPEMISMATCH || hr == DISP_E_PARAMNOTFOUND) && failedArgument < count) {
            // Invoke reports an index into the rebuilt array. With a count of 3, index 0 is
            // parameter 2, and originalIndex turns that into the index in the caller's own rgvarg.
            const UINT p = count - 1 - failedArgument;
            *argumentError = given[p] ? originalIndex[p] : failedArgument;
        }
        return hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

}  // namespace kvos::com
