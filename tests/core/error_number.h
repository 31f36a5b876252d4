// What the core's operations throw, as the number a host would see.
#pragma once

#include "platform/error.h"

namespace kvos::testing {

// The number of the kvos::Error that `action` throws, 0 when it returns.
template <class Action>
int errorNumberOf(Action&& action) {
    try {
        action();
    } catch (const kvos::Error& failure) {
        return failure.number();
    }
    return 0;
}

}  // namespace kvos::testing
