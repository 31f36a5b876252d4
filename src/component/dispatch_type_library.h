// The type information of one interface of the module's type library, as
// dispatch needs it: the half that describes it, the half that invokes it,
// and the members whose arguments may need adapting.
#pragma once

#include <vector>

#include "component/com_headers.h"
#include "component/dispatch_arguments.h"

namespace kvos::com {

class InterfaceInfo {
public:
    // Throws HResultError when the library does not describe the interface.
    InterfaceInfo(ITypeLib& library, REFGUID guid);
    InterfaceInfo(const InterfaceInfo&) = delete;
    InterfaceInfo& operator=(const InterfaceInfo&) = delete;

    ITypeInfo* described() const noexcept { return described_.get(); }
    // A dual interface's members are invoked through its vtable half.
    ITypeInfo* vtable() const noexcept { return vtable_.get(); }
    // The member's signature if some arguments for it could need adapting.
    const MemberSignature* signatureOf(MEMBERID member, WORD flags) const noexcept;

private:
    void findVtableHalf();
    void collectSignatures();

    com_ptr<ITypeInfo> described_;
    com_ptr<ITypeInfo> vtable_;
    std::vector<MemberSignature> signatures_;
};

}  // namespace kvos::com
