// Defines the GUIDs of the generated header, once for the module.
#include "winutil/windows_headers.h"

#include <ole2.h>
#include <ocidl.h>

#include <initguid.h>

#include "kvos_idl.h"
