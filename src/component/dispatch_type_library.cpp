// The module's type library, loaded once from the DLL's TYPELIB resource, and
// the type information of each interface that dispatch asks for.
#include "component/dispatch_type_library.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

#include "component/dispatch.h"
#include "component/error_info.h"
#include "component/module.h"

namespace kvos::com {

namespace {

void check(HRESULT hr, const char* what) {
    if (FAILED(hr)) throw HResultError(hr, what);
}

}  // namespace

// Until the vtable half is looked up, both pointers name the same type information, which is how a
// non-dual interface stays. Signatures come last because they are read from vtable_.
InterfaceInfo::InterfaceInfo(ITypeLib& library, REFGUID guid) {
    check(library.GetTypeInfoOfGuid(guid, described_.put()), "The type library does not describe this interface");
    vtable_ = described_;
    findVtableHalf();
    collectSignatures();
}

void InterfaceInfo::findVtableHalf() {
    TYPEATTR* attributes = nullptr;
    check(described_->GetTypeAttr(&attributes), "GetTypeAttr");
    // Read before ReleaseTypeAttr, which makes the attributes invalid.
    const bool dual = attributes->typekind == TKIND_DISPATCH && (attributes->wTypeFlags & TYPEFLAG_FDUAL);
    described_->ReleaseTypeAttr(attributes);
    if (!dual) return;
    HREFTYPE vtableHalf = 0;
    // Index -1 asks a dual dispinterface for the reference to its own vtable interface, not for a
    // base.
    check(described_->GetRefTypeOfImplType(-1, &vtableHalf), "GetRefTypeOfImplType");
    check(described_->GetRefTypeInfo(vtableHalf, vtable_.put()), "GetRefTypeInfo");
}

void InterfaceInfo::collectSignatures() {
    TYPEATTR* attributes = nullptr;
    check(vtable_->GetTypeAttr(&attributes), "GetTypeAttr");
    const WORD functions = attributes->cFuncs;
    vtable_->ReleaseTypeAttr(attributes);
    for (UINT i = 0; i < functions; ++i) {
        FUNCDESC* function = nullptr;
        // A function whose description cannot be read gets no signature, so calls to it go to
        // ITypeInfo::Invoke unadapted.
        if (FAILED(vtable_->GetFuncDesc(i, &function))) continue;
        auto signature = adaptableSignature(*vtable_, *function);
        vtable_->ReleaseFuncDesc(function);
        if (signature) signatures_.push_back(std::move(*signature));
    }
}

// A property's get and put share one member id, so the invoke kind must match too: a put (4) is
// passed over for a get flag (2). With method and get combined (3), the first entry of either kind
// wins. The pointer lasts as long as this object, whose list is filled only in the constructor.
const MemberSignature* InterfaceInfo::signatureOf(MEMBERID member, WORD flags) const noexcept {
    for (const auto& signature : signatures_)
        if (signature.member == member && (signature.kind & flags)) return &signature;
    return nullptr;
}

namespace {

// An order for the map alone: equal bytes mean the same GUID, and the sequence has no other
// meaning.
struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

struct Library {
    com_ptr<ITypeLib> library;
    std::map<GUID, InterfaceInfo, GuidLess> infos;
};

// Guards the library pointer below and the map of infos behind it.
std::mutex libraryMutex;
// On the heap and never destroyed with the statics: at process exit the
// library's own DLL may be gone already. releaseTypeLibrary() frees it when
// the module is unloaded.
Library* library = nullptr;

// Call with libraryMutex held. The pointer is set only after a successful load, so a failure
// leaves it null and the next call tries again.
Library& loadedLibrary() {
    if (!library) {
        auto loaded = std::make_unique<Library>();
        const std::wstring path = modulePath();
        // REGKIND_NONE loads the library without registering it.
        check(LoadTypeLibEx(path.c_str(), REGKIND_NONE, loaded->library.put()), "The type library cannot be loaded");
        library = loaded.release();
    }
    return *library;
}

}  // namespace

// The reference stays valid after the lock is released, because map entries do not move when
// others are added; it ends with releaseTypeLibrary. If the constructor throws, nothing is
// inserted and a later request starts afresh.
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

// The caller receives a reference of its own and must release it.
ITypeInfo* describedTypeInfo(const InterfaceInfo& info) noexcept {
    info.described()->AddRef();
    return info.described();
}

// Names are resolved on the same half that invokeMember calls, so the ids fit it.
HRESULT idsOfNames(const InterfaceInfo& info, LPOLESTR* names, UINT count, DISPID* ids) noexcept {
    return DispGetIDsOfNames(info.vtable(), names, count, ids);
}

}  // namespace kvos::com
