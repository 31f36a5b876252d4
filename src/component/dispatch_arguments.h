// The arguments of a late-bound call, adapted to what ITypeInfo::Invoke
// passes on correctly. Two kinds of argument need it:
//   - an optional by-reference parameter the caller left out: Invoke may hand
//     the method a VARIANT holding DISP_E_PARAMNOTFOUND, or a null pointer,
//     where it reads a BSTR or a VARIANT_BOOL; it gets a value of its own type
//     instead (its default, or empty text, zero or false);
//   - a VARIANT reference (VT_BYREF | VT_VARIANT, how script engines pass
//     every variable) for a typed by-reference parameter, which Invoke
//     refuses as a type mismatch: the method gets a reference to the value
//     converted to its type, and the caller's variable gets what the method
//     left there, as that type (or, for a variable that is a reference of
//     another type, through that reference as the type it refers to); a
//     variable that holds that type already is handed to the method itself.
// Arguments of exactly the parameter's type, and by-value parameters, are
// left to Invoke as they are.
#pragma once

#include <optional>
#include <vector>

#include "component/com_headers.h"

namespace kvos::com {

struct ParameterType {
    VARTYPE type;    // as a VARIANT carries it: VT_BYREF | VT_BSTR for a BSTR*
    bool optional;   // [optional], or a default value
    unique_variant defaultValue;  // VT_EMPTY: none given
};

// The parameters of a member that some arguments need adapting for, in
// order, without the LCID and the return value.
struct MemberSignature {
    MEMBERID member;
    INVOKEKIND kind;
    std::vector<ParameterType> parameters;
};

// The signature of `function`, a member of `owner`, if any argument for it
// could need adapting.
std::optional<MemberSignature> adaptableSignature(ITypeInfo& owner, const FUNCDESC& function);

// The caller's index of a named argument for a parameter that already has
// one, by position or by an earlier name: such a call is refused as
// DISP_E_PARAMNOTFOUND, whatever the member, rather than one of the two
// values being chosen. None for arguments that are out of shape, which are
// for ITypeInfo::Invoke to refuse.
std::optional<UINT> repeatedArgument(const DISPPARAMS& given) noexcept;

// Whether these arguments need adapting for the member: false too when they
// are out of place (too many, or a name that is no parameter), which is for
// ITypeInfo::Invoke to refuse. Takes no copies.
bool needsAdapting(const MemberSignature& signature, const DISPPARAMS& given, WORD flags) noexcept;

// Whether a parameter that is not optional has no argument: none in its
// place, or one that says it is missing (DISP_E_PARAMNOTFOUND). Callers
// count that as the wrong number of arguments, however many come after it.
bool lacksRequiredArgument(const MemberSignature& signature, const DISPPARAMS& given, WORD flags) noexcept;

// The caller's arguments with left-out optionals filled and VARIANT
// references converted, all by position. Throws std::bad_alloc.
class AdaptedArguments {
public:
    AdaptedArguments(const MemberSignature& signature, const DISPPARAMS& given);
    AdaptedArguments(const AdaptedArguments&) = delete;
    AdaptedArguments& operator=(const AdaptedArguments&) = delete;

    // DISP_E_TYPEMISMATCH (or DISP_E_OVERFLOW) when a referenced value does
    // not convert to its parameter's type; argumentError is then the
    // caller's index of that argument.
    HRESULT convert(UINT* argumentError);
    DISPPARAMS* params() noexcept { return &params_; }
    // After a successful call: each converted variable gets the method's value.
    void writeBack() noexcept;
    // The caller's index of the argument that ITypeInfo::Invoke reports as
    // failed by its index into params(); none when that is no argument.
    std::optional<UINT> callersIndex(UINT failedArgument) const noexcept;

private:
    struct Slot {
        VARIANTARG* given = nullptr;  // the caller's argument, or null: left out
        UINT callersIndex = 0;
        VARIANTARG passed{};          // what ITypeInfo::Invoke gets
        bool filled = false;          // a left-out optional, given a value of its own
        VARIANT* variable = nullptr;  // the caller's variable, converted into value
        unique_variant value;
    };

    void locate(const DISPPARAMS& given);
    void fillLeftOutOptionals();
    HRESULT convertReference(UINT parameter);
    void arrange();

    const MemberSignature& signature_;
    std::vector<Slot> slots_;
    std::vector<VARIANTARG> arguments_;
    DISPPARAMS params_{};
};

}  // namespace kvos::com
