// The same folder's control without the host's manifest: nothing points COM
// at it, so the classes the manifested host creates are unknown here.

#include <gtest/gtest.h>

#include "component_test_support.h"

using namespace kvos::comtest;

namespace {

TEST(WithoutTheManifest, TheClassesAreNotRegistered) {
    Apartment apartment;
    for (REFCLSID clsid : {CLSID_clsMsg, CLSID_uctrlKVOS}) {
        com_ptr<IUnknown> object;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, object.put_void()),
                  REGDB_E_CLASSNOTREG);
        EXPECT_FALSE(object);
    }
    CLSID byName{};
    EXPECT_EQ(CLSIDFromProgID(L"kvos.clsMsg", &byName), CO_E_CLASSSTRING);
    EXPECT_EQ(GetModuleHandleW(L"kvos.ocx"), nullptr);
}

}  // namespace
