// The one way the component includes the Windows and COM headers, and the
// interfaces generated from kvos.idl. The component's code names the shared
// COM layer's pieces as its own.
#pragma once

#include "winutil/com_headers.h"
#include "winutil/com_ptr.h"
#include "winutil/resource.h"
#include "winutil/result.h"
#include "winutil/text.h"

#include "kvos_idl.h"

namespace kvos::com {

using winutil::allocBstr;
using winutil::automationError;
using winutil::com_ptr;
using winutil::HResultError;
using winutil::makeBstr;
using winutil::replaceBstr;
using winutil::textOf;
using winutil::unique_bstr;
using winutil::unique_variant;

}  // namespace kvos::com
