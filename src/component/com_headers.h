// The one way the component includes the Windows and COM headers, and the
// interfaces generated from kvos.idl.
#pragma once

#include "win32/windows_headers.h"

#include <ole2.h>
#include <oleauto.h>
#include <olectl.h>
#include <ocidl.h>
#include <cguid.h>

#include "kvos_idl.h"
