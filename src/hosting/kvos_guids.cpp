// Defines the GUIDs of the control's generated header, once for the program.
#include "winutil/windows_headers.h"

#include <ole2.h>
#include <ocidl.h>

#include <initguid.h>

#include "kvos_idl.h"
