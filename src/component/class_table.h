// The component's classes, from the one table the build reads
// (class_table.txt): registration, the class objects, each object's error
// source, the control's misc status and the assembly manifest all come from
// it.
#pragma once

#include <span>

#include "component/error_info.h"

namespace kvos::com {

// Creates an object and queries it for iid; never throws.
using Creator = HRESULT (*)(REFIID iid, void** out);

struct ClassEntry {
    const CLSID& clsid;
    const IID& defaultInterface;
    const wchar_t* name;
    const wchar_t* progId;
    Creator create;  // null for a class that COM does not create
    bool control;
    DWORD contentMiscStatus;  // OLEMISC for DVASPECT_CONTENT; 0 but for a control
};

std::span<const ClassEntry> classTable() noexcept;
// The entry of a class of the table, or null.
const ClassEntry* findClass(REFCLSID clsid) noexcept;
// The entry of a class known to be in the table.
const ClassEntry& classEntry(REFCLSID clsid) noexcept;

// Failures of the class's default interface, reported under its ProgID.
inline ErrorSource errorSourceOf(const ClassEntry& entry) noexcept { return {entry.defaultInterface, entry.progId}; }

}  // namespace kvos::com
