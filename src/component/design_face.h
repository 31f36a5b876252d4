// What the control shows on a form being designed: a button-face area with
// the label "KVOS". At run time the control has no face at all.
#pragma once

#include "component/com_headers.h"

namespace kvos::com {

// The face as laid out at 96 dpi, in pixels; drawing scales it to the
// rectangle it is given.
struct FaceLayout {
    SIZE area;
    RECT label;
};
inline constexpr FaceLayout designFace{{55, 31}, {8, 8, 8 + 41, 8 + 17}};
inline constexpr const char designLabel[] = "KVOS";

// Draws the face into `bounds` of the DC, touching nothing outside it. The
// DC's objects, colours and modes are as they were afterwards.
void drawDesignFace(HDC dc, const RECT& bounds) noexcept;

}  // namespace kvos::com
