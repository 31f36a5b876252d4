#include "component/dispatch_arguments.h"

#include <cstddef>
#include <cstring>
#include <utility>


namespace kvos::com {

namespace {

// The types a left-out optional gets a value of.
bool fillable(VARTYPE type) {
    switch (type) {
        case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8:
        case VT_INT: case VT_UINT: case VT_R4: case VT_R8: case VT_CY: case VT_DATE: case VT_BOOL: case VT_BSTR:
            return true;
        default:
            return false;
    }
}

// The types a referenced VARIANT is converted to.
bool convertible(VARTYPE type) { return fillable(type) || type == VT_DISPATCH || type == VT_UNKNOWN; }

VARTYPE variantTypeOf(ITypeInfo& owner, const TYPEDESC& type);

VARTYPE variantTypeOfUserDefined(ITypeInfo& owner, HREFTYPE reference) {
    com_ptr<ITypeInfo> referenced;
    if (FAILED(owner.GetRefTypeInfo(reference, referenced.put()))) return VT_EMPTY;
    TYPEATTR* attributes = nullptr;
    if (FAILED(referenced->GetTypeAttr(&attributes))) return VT_EMPTY;
    VARTYPE type = VT_EMPTY;
    switch (attributes->typekind) {
        case TKIND_ENUM: type = VT_I4; break;
        case TKIND_DISPATCH: type = VT_DISPATCH; break;
        case TKIND_INTERFACE: type = (attributes->wTypeFlags & TYPEFLAG_FDUAL) ? VT_DISPATCH : VT_UNKNOWN; break;
        case TKIND_ALIAS: type = variantTypeOf(*referenced, attributes->tdescAlias); break;
        default: break;
    }
    referenced->ReleaseTypeAttr(attributes);
    return type;
}

// How a VARIANT carries a value of the type: VT_BYREF for a pointer, except a
// pointer to an interface, which is the value itself. VT_EMPTY for what the
// adapter leaves alone.
VARTYPE variantTypeOf(ITypeInfo& owner, const TYPEDESC& type) {
    switch (type.vt) {
        case VT_PTR: {
            if (!type.lptdesc) return VT_EMPTY;
            const VARTYPE pointee = variantTypeOf(owner, *type.lptdesc);
            const bool isInterface = pointee == VT_DISPATCH || pointee == VT_UNKNOWN;
            if (type.lptdesc->vt == VT_USERDEFINED && isInterface) return pointee;
            if (pointee == VT_EMPTY || (pointee & VT_BYREF)) return VT_EMPTY;
            return static_cast<VARTYPE>(VT_BYREF | pointee);
        }
        case VT_USERDEFINED:
            return variantTypeOfUserDefined(owner, type.hreftype);
        default:
            return type.vt;
    }
}

// What a by-reference parameter points at; VT_EMPTY for a by-value one.
VARTYPE referencedType(const ParameterType& parameter) {
    return static_cast<VARTYPE>((parameter.type & VT_BYREF) ? parameter.type & ~VT_BYREF : VT_EMPTY);
}

bool fillsWhenLeftOut(const ParameterType& parameter) {
    return parameter.optional && fillable(referencedType(parameter));
}

bool convertsVariantReferences(const ParameterType& parameter) { return convertible(referencedType(parameter)); }

bool isVariantReference(const VARIANTARG& argument) {
    return V_VT(&argument) == (VT_BYREF | VT_VARIANT) && V_VARIANTREF(&argument);
}

bool isMissing(const VARIANTARG& argument) {
    const VARIANTARG* value = isVariantReference(argument) ? V_VARIANTREF(&argument) : &argument;
    return V_VT(value) == VT_ERROR && V_ERROR(value) == DISP_E_PARAMNOTFOUND;
}

// An optional that the caller left out, which gets a value of its own.
bool isLeftOutOptional(const ParameterType& parameter, const VARIANTARG* argument) {
    return fillsWhenLeftOut(parameter) && (!argument || isMissing(*argument));
}

// A VARIANT reference for a typed by-reference parameter.
bool isVariableToConvert(const ParameterType& parameter, const VARIANTARG* argument) {
    return convertsVariantReferences(parameter) && argument && isVariantReference(*argument) && !isMissing(*argument);
}

// A script's variable that is itself a reference to another variable (a
// by-reference parameter of a script's own procedure) names that one. A
// chain too long, or a loop, ends at a reference, which does not convert.
VARIANT* innermostVariable(const VARIANTARG& reference) {
    constexpr int longestChain = 8;
    VARIANT* variable = V_VARIANTREF(&reference);
    for (int link = 0; link < longestChain && isVariantReference(*variable); ++link) variable = V_VARIANTREF(variable);
    return variable;
}

// The bytes a reference of the type points at; 0 for what is not stored
// through a reference here.
std::size_t storageSize(VARTYPE type) {
    switch (type) {
        case VT_I1: case VT_UI1: return 1;
        case VT_I2: case VT_UI2: case VT_BOOL: return 2;
        case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
        case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: return 8;
        case VT_BSTR: case VT_DISPATCH: case VT_UNKNOWN: return sizeof(void*);
        default: return 0;
    }
}

// A variable that is itself a typed reference (a compiled host's variable
// handed on inside a Variant) keeps its type: the method's value goes into
// the storage it points at, converted back, and what was there is freed. A
// value that does not convert back leaves the storage as it was.
void storeThroughReference(VARIANT& reference, VARIANT& value) noexcept {
    const auto target = static_cast<VARTYPE>(V_VT(&reference) & ~VT_BYREF);
    unique_variant converted;
    if (FAILED(VariantChangeType(converted.addressof(), &value, 0, target))) return;
    if (target == VT_DECIMAL) {
        DECIMAL number = V_DECIMAL(converted.addressof());
        number.wReserved = 0;  // where a VARIANT keeps its type
        *V_DECIMALREF(&reference) = number;
        return;
    }
    const std::size_t size = storageSize(target);
    if (size == 0) return;
    unique_variant previous;
    V_VT(previous.addressof()) = target;
    // Every member of the union but DECIMAL starts here.
    std::memcpy(&V_I4(previous.addressof()), V_BYREF(&reference), size);
    std::memcpy(V_BYREF(&reference), &V_I4(converted.addressof()), size);
    V_VT(converted.addressof()) = VT_EMPTY;  // its value belongs to the storage now
}

// What ITypeInfo::Invoke gets for a parameter that the caller left out.
VARIANTARG missingArgument() {
    VARIANTARG argument;
    V_VT(&argument) = VT_ERROR;
    V_ERROR(&argument) = DISP_E_PARAMNOTFOUND;
    return argument;
}

VARIANTARG referenceTo(VARIANT& value) {
    VARIANTARG argument;
    V_VT(&argument) = static_cast<VARTYPE>(VT_BYREF | V_VT(&value));
    // Every member of the value's union but DECIMAL starts here.
    V_BYREF(&argument) = &V_I4(&value);
    return argument;
}

const VARIANTARG* argumentFor(const DISPPARAMS& given, UINT parameter) {
    const UINT positional = given.cArgs - given.cNamedArgs;
    if (parameter < positional) return &given.rgvarg[given.cArgs - 1 - parameter];
    for (UINT k = 0; k < given.cNamedArgs; ++k)
        if (given.rgdispidNamedArgs[k] == static_cast<DISPID>(parameter)) return &given.rgvarg[k];
    return nullptr;
}

bool argumentsFitParameters(const MemberSignature& signature, const DISPPARAMS& given) {
    if (given.cNamedArgs > given.cArgs || (given.cArgs && !given.rgvarg)) return false;
    if (given.cNamedArgs && !given.rgdispidNamedArgs) return false;
    const UINT count = static_cast<UINT>(signature.parameters.size());
    if (given.cArgs - given.cNamedArgs > count) return false;
    for (UINT k = 0; k < given.cNamedArgs; ++k) {
        const DISPID name = given.rgdispidNamedArgs[k];
        if (name < 0 || static_cast<UINT>(name) >= count) return false;
    }
    return true;
}

}  // namespace

std::optional<UINT> repeatedArgument(const DISPPARAMS& given) noexcept {
    if (given.cNamedArgs == 0 || given.cNamedArgs > given.cArgs || !given.rgdispidNamedArgs) return std::nullopt;
    const UINT positional = given.cArgs - given.cNamedArgs;
    for (UINT k = 0; k < given.cNamedArgs; ++k) {
        const DISPID name = given.rgdispidNamedArgs[k];
        // Negative names (DISPID_PROPERTYPUT) stand for no position.
        if (name < 0) continue;
        if (static_cast<UINT>(name) < positional) return k;
        for (UINT earlier = 0; earlier < k; ++earlier)
            if (given.rgdispidNamedArgs[earlier] == name) return k;
    }
    return std::nullopt;
}

std::optional<MemberSignature> adaptableSignature(ITypeInfo& owner, const FUNCDESC& function) {
    MemberSignature signature{function.memid, function.invkind, {}};
    bool adaptable = false;
    for (SHORT p = 0; p < function.cParams; ++p) {
        const ELEMDESC& described = function.lprgelemdescParam[p];
        const USHORT flags = described.paramdesc.wParamFlags;
        if (flags & (PARAMFLAG_FRETVAL | PARAMFLAG_FLCID)) continue;
        ParameterType parameter{variantTypeOf(owner, described.tdesc),
                                (flags & (PARAMFLAG_FOPT | PARAMFLAG_FHASDEFAULT)) != 0, {}};
        if (fillsWhenLeftOut(parameter) && (flags & PARAMFLAG_FHASDEFAULT) && described.paramdesc.pparamdescex)
            VariantCopy(parameter.defaultValue.addressof(), &described.paramdesc.pparamdescex->varDefaultValue);
        adaptable = adaptable || fillsWhenLeftOut(parameter) || convertsVariantReferences(parameter);
        signature.parameters.push_back(std::move(parameter));
    }
    if (!adaptable) return std::nullopt;
    return signature;
}

bool needsAdapting(const MemberSignature& signature, const DISPPARAMS& given, WORD flags) noexcept {
    if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) return false;
    if (!argumentsFitParameters(signature, given)) return false;
    for (UINT p = 0; p < signature.parameters.size(); ++p) {
        const ParameterType& parameter = signature.parameters[p];
        const VARIANTARG* argument = argumentFor(given, p);
        if (isLeftOutOptional(parameter, argument) || isVariableToConvert(parameter, argument)) return true;
    }
    return false;
}

bool lacksRequiredArgument(const MemberSignature& signature, const DISPPARAMS& given, WORD flags) noexcept {
    if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) return false;
    if (!argumentsFitParameters(signature, given)) return false;
    for (UINT p = 0; p < signature.parameters.size(); ++p) {
        if (signature.parameters[p].optional) continue;
        const VARIANTARG* argument = argumentFor(given, p);
        if (!argument || isMissing(*argument)) return true;
    }
    return false;
}

AdaptedArguments::AdaptedArguments(const MemberSignature& signature, const DISPPARAMS& given)
    : signature_(signature), slots_(signature.parameters.size()) {
    locate(given);
    fillLeftOutOptionals();
}

// The argument each parameter got, by position or by name.
void AdaptedArguments::locate(const DISPPARAMS& given) {
    for (auto& slot : slots_) slot.passed = missingArgument();
    const UINT positional = given.cArgs - given.cNamedArgs;
    for (UINT p = 0; p < positional; ++p) {
        slots_[p].callersIndex = given.cArgs - 1 - p;
        slots_[p].given = &given.rgvarg[slots_[p].callersIndex];
    }
    for (UINT k = 0; k < given.cNamedArgs; ++k) {
        Slot& slot = slots_[given.rgdispidNamedArgs[k]];
        slot.callersIndex = k;
        slot.given = &given.rgvarg[k];
    }
    // A shallow copy: by-reference arguments still point at the caller's storage.
    for (auto& slot : slots_)
        if (slot.given) slot.passed = *slot.given;
}

void AdaptedArguments::fillLeftOutOptionals() {
    for (UINT p = 0; p < slots_.size(); ++p) {
        const ParameterType& parameter = signature_.parameters[p];
        Slot& slot = slots_[p];
        if (!isLeftOutOptional(parameter, slot.given)) continue;
        const VARTYPE type = referencedType(parameter);
        VARIANT* value = slot.value.addressof();
        const bool fromDefault =
            V_VT(parameter.defaultValue.addressof()) != VT_EMPTY &&
            SUCCEEDED(VariantChangeType(value, const_cast<VARIANT*>(parameter.defaultValue.addressof()), 0, type));
        if (!fromDefault) {
            // Empty text, zero, false: a null BSTR is the empty text.
            std::memset(value, 0, sizeof *value);
            V_VT(value) = type;
        }
        slot.passed = referenceTo(*value);
        slot.filled = true;
    }
}

HRESULT AdaptedArguments::convert(UINT* argumentError) {
    for (UINT p = 0; p < slots_.size(); ++p) {
        const HRESULT hr = convertReference(p);
        if (FAILED(hr)) {
            if (argumentError) *argumentError = slots_[p].callersIndex;
            return hr;
        }
    }
    arrange();
    return S_OK;
}

HRESULT AdaptedArguments::convertReference(UINT parameter) {
    const ParameterType& type = signature_.parameters[parameter];
    Slot& slot = slots_[parameter];
    if (!isVariableToConvert(type, slot.given)) return S_OK;
    VARIANT* variable = innermostVariable(*slot.given);
    // Already of the parameter's type: the method works on the variable itself.
    if (V_VT(variable) == referencedType(type)) {
        slot.passed = referenceTo(*variable);
        return S_OK;
    }
    if (V_VT(variable) == type.type) {
        slot.passed = *variable;
        return S_OK;
    }
    const HRESULT hr = VariantChangeType(slot.value.addressof(), variable, 0, referencedType(type));
    if (FAILED(hr)) return hr == DISP_E_OVERFLOW ? hr : DISP_E_TYPEMISMATCH;
    slot.passed = referenceTo(*slot.value.addressof());
    slot.variable = variable;
    return S_OK;
}

// By position, the last first, up to the last parameter that has an argument.
void AdaptedArguments::arrange() {
    UINT count = 0;
    for (UINT p = 0; p < slots_.size(); ++p)
        if (slots_[p].given || slots_[p].filled) count = p + 1;
    arguments_.resize(count);
    for (UINT p = 0; p < count; ++p) arguments_[count - 1 - p] = slots_[p].passed;
    params_ = DISPPARAMS{arguments_.data(), nullptr, count, 0};
}

void AdaptedArguments::writeBack() noexcept {
    for (auto& slot : slots_) {
        if (!slot.variable) continue;
        if (V_VT(slot.variable) & VT_BYREF) {
            storeThroughReference(*slot.variable, *slot.value.addressof());
            continue;
        }
        VariantClear(slot.variable);
        *slot.variable = slot.value.release();
    }
}

std::optional<UINT> AdaptedArguments::callersIndex(UINT failedArgument) const noexcept {
    const UINT count = params_.cArgs;
    if (failedArgument >= count) return std::nullopt;
    const Slot& slot = slots_[count - 1 - failedArgument];
    return slot.given ? slot.callersIndex : failedArgument;
}

}  // namespace kvos::com
