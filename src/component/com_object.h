// The base of every object of the component: the shared object template,
// with a lock that keeps the module loaded for as long as the object lives.
#pragma once

#include "component/com_headers.h"
#include "component/module.h"
#include "winutil/com_object.h"

namespace kvos::com {

template <class Derived, class... Interfaces>
class ComponentObject : public winutil::ComObject<Derived, Interfaces...> {
protected:
    ComponentObject() = default;
    ~ComponentObject() = default;

private:
    ModuleLock module_;
};

}  // namespace kvos::com
