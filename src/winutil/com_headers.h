// The one way kvos includes the COM, automation and OLE control headers.
#pragma once

#include "winutil/windows_headers.h"

#include <ole2.h>
#include <oleauto.h>
#include <olectl.h>
#include <ocidl.h>
#include <cguid.h>
