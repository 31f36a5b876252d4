// The DLL as COM sees it: its instance handle and path, and the count of
// everything that keeps it loaded (objects alive and server locks).
#pragma once

#include <string>

#include "component/com_headers.h"

namespace kvos::com {

HINSTANCE moduleInstance() noexcept;
void setModuleInstance(HINSTANCE instance) noexcept;
// The full path of the DLL; throws HResultError when Windows refuses.
std::wstring modulePath();

// Keeps the DLL loaded for the rest of the process, whatever COM decides.
// Once a thread has run a control, its platform outlives every object: a
// window whose procedure is here and a thread-exit destructor that is here
// stay until the thread ends, so unloading before then would leave them
// pointing at nothing.
void pinModule() noexcept;

void lockModule() noexcept;
void unlockModule() noexcept;
long moduleLocks() noexcept;

// Keeps the module loaded for as long as it lives; objects hold one.
class ModuleLock {
public:
    ModuleLock() noexcept { lockModule(); }
    ModuleLock(const ModuleLock&) noexcept { lockModule(); }
    ModuleLock& operator=(const ModuleLock&) noexcept = default;
    ~ModuleLock() { unlockModule(); }
};

}  // namespace kvos::com
