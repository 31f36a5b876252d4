// The result codes that the control's methods return.
#pragma once

#include <cstdint>

namespace kvos {

enum ResultCode : std::int32_t {
    resOk = 0,
    resIdInUse = 1,
    resNoConnection = 2,
    resNotInitialised = 5,
    resWrongState = 11,
    resNoDestination = 101,
    resRejected = 999,
};

}  // namespace kvos
