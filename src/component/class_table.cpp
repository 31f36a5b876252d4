/*
 * Builds one constant array of the component's classes, one row per class, and finds rows in it by
 * CLSID. What can be created is settled at compile time: a row holds either a creation function or
 * null.
 */
#include "component/class_table.h"

#include <cstdlib>

#include "component/class_factory.h"
#include "component/connection_object.h"
#include "component/connections_object.h"
#include "component/control_object.h"
#include "component/msg_object.h"

namespace kvos::com {

namespace {

template <class T, bool creatable>
constexpr Creator creatorFor() noexcept {
    // The address is taken only for a creatable class, so a class without a create() that takes no
    // arguments still compiles here.
    if constexpr (creatable)
        return &createAndQuery<T>;
    else
        return nullptr;
}

#define KVOS_CLASS(name, implementation, creatable, control, miscStatus) \
    {CLSID_##name, IID__##name, L"" #name, L"kvos." #name, creatorFor<implementation, creatable>(), control, miscStatus},

const ClassEntry classes[] = {
#include "class_table.inc"
};

#undef KVOS_CLASS

}  // namespace

std::span<const ClassEntry> classTable() noexcept { return classes; }

const ClassEntry* findClass(REFCLSID clsid) noexcept {
    for (const ClassEntry& entry : classes)
        if (IsEqualCLSID(entry.clsid, clsid)) return &entry;
    return nullptr;
}

const ClassEntry& classEntry(REFCLSID clsid) noexcept {
    const ClassEntry* entry = findClass(clsid);
    // A reference cannot say "not found", so a CLSID outside the table ends the process.
    if (!entry) std::abort();
    return *entry;
}

}  // namespace kvos::com
