// Interfaces of the component that the type library does not publish. No
// proxy exists for them: they work in the apartment of the object only.
#pragma once

#include "component/com_headers.h"

// On the control: the thread's connection registry, which no published
// member hands out.
MIDL_INTERFACE("0a4a6c1a-cc82-4a55-b267-c3ff991aa14b")
IThreadConnections : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetConnections(_clsConnections** result) = 0;
};
__CRT_UUID_DECL(IThreadConnections, 0x0a4a6c1a, 0xcc82, 0x4a55, 0xb2, 0x67, 0xc3, 0xff, 0x99, 0x1a, 0xa1, 0x4b)
