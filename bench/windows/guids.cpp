// The GUIDs of the control's generated header, defined once for the program.
#include <windows.h>
#include <ole2.h>
#include <ocidl.h>

#include <initguid.h>

#include "kvos_idl.h"
