// The DLL's entry points for COM.
#include "component/class_factory.h"
#include "component/class_table.h"
#include "component/dispatch.h"
#include "component/module.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            // Thread notifications stay on: the static runtime destroys each
            // thread's platform through them.
            kvos::com::setModuleInstance(instance);
            break;
        case DLL_PROCESS_DETACH:
            // Unloaded by FreeLibrary: nothing of ours is alive, and oleaut32
            // still is. At process exit neither holds, so nothing is freed.
            if (!reserved) kvos::com::releaseTypeLibrary();
            break;
        default:
            break;
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
    using namespace kvos::com;
    if (!out) return E_POINTER;
    *out = nullptr;
    const ClassEntry* entry = findClass(clsid);
    if (!entry || !entry->create) return CLASS_E_CLASSNOTAVAILABLE;
    try {
        return ClassFactory::create(entry->create)->QueryInterface(iid, out);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

STDAPI DllCanUnloadNow() { return kvos::com::moduleLocks() == 0 ? S_OK : S_FALSE; }
