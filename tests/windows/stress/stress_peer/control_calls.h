// The control's calls as the stress peer makes them, through the control's
// published interface: each gives the control's result code, or the failing
// HRESULT as a negative number.
#pragma once

#include <string>

#include "winutil/com_headers.h"

#include "kvos_idl.h"

namespace kvos::stress {

LONG sendUnitData(_uctrlKVOS& control, const std::wstring& title, const std::wstring& text);
LONG openConnection(_uctrlKVOS& control, LONG ConId, const std::wstring& title);
LONG accept(_uctrlKVOS& control, LONG ConId);
LONG sendData(_uctrlKVOS& control, LONG ConId, const std::wstring& text);

}  // namespace kvos::stress
