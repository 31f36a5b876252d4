// A member's invocation: through ITypeInfo::Invoke on the vtable half, with
// the arguments adapted first where they need it.
#include "component/dispatch.h"

#include <new>

#include "component/dispatch_arguments.h"
#include "component/dispatch_type_library.h"

namespace kvos::com {

namespace {

// The adapted arguments must outlive the Invoke call and the steps after it, because params()
// points into the object. Conversion, call and write-back run in that order on this one object.
HRESULT invokeAdapted(ITypeInfo& vtable, void* instance, const MemberSignature& signature, WORD flags,
                      const DISPPARAMS& params, VARIANT* result, EXCEPINFO* exception, UINT* argumentError) {
    AdaptedArguments adapted(signature, params);
    const HRESULT converted = adapted.convert(argumentError);
    // A value that does not convert ends the call here, before the method has run.
    if (FAILED(converted)) return converted;
    UINT failedArgument = 0;
    const HRESULT hr =
        vtable.Invoke(instance, signature.member, flags, adapted.params(), result, exception, &failedArgument);
    if (SUCCEEDED(hr)) {
        // Only success copies values back; after a failed call the converted variables keep what
        // the caller put there.
        adapted.writeBack();
    } else if (argumentError && (hr == DISP_E_TYPEMISMATCH || hr == DISP_E_PARAMNOTFOUND)) {
        // Invoke counts in the adapted array, which is ordered by position, so its index is
        // translated. Without a match the caller's argumentError stays untouched.
        if (const auto index = adapted.callersIndex(failedArgument)) *argumentError = *index;
    }
    return hr;
}

}  // namespace

HRESULT invokeMember(const InterfaceInfo& info, void* instance, DISPID member, WORD flags, DISPPARAMS* params,
                     VARIANT* result, EXCEPINFO* exception, UINT* argumentError) noexcept {
    // Checked ahead of the signature lookup, since the rule also holds for members that have no
    // signature.
    if (const auto repeated = repeatedArgument(*params)) {
        if (argumentError) *argumentError = *repeated;
        return DISP_E_PARAMNOTFOUND;
    }
    ITypeInfo& vtable = *info.vtable();
    const MemberSignature* signature = info.signatureOf(member, flags);
    // Before adapting, which would pass the gap on as a value that does
    // not convert.
    if (signature && lacksRequiredArgument(*signature, *params, flags)) return DISP_E_BADPARAMCOUNT;
    if (!signature || !needsAdapting(*signature, *params, flags))
        return vtable.Invoke(instance, member, flags, params, result, exception, argumentError);
    // This function is noexcept, so an exception leaving it would end the process; building the
    // adapted arguments can throw std::bad_alloc.
    try {
        return invokeAdapted(vtable, instance, *signature, flags, *params, result, exception, argumentError);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

}  // namespace kvos::com
