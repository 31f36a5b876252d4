#include "component/design_face.h"

namespace kvos::com {

namespace {

// The label's rectangle in the target: each edge scaled from the layout.
RECT scaled(const RECT& layout, const RECT& bounds) noexcept {
    const LONG width = bounds.right - bounds.left, height = bounds.bottom - bounds.top;
    const auto x = [&](LONG at) { return bounds.left + MulDiv(at, width, designFace.area.cx); };
    const auto y = [&](LONG at) { return bounds.top + MulDiv(at, height, designFace.area.cy); };
    return {x(layout.left), y(layout.top), x(layout.right), y(layout.bottom)};
}

// The label's font: 8 points at 96 dpi, grown with the face.
HFONT labelFont(const RECT& bounds) noexcept {
    const int height = MulDiv(11, bounds.bottom - bounds.top, designFace.area.cy);
    return CreateFontA(-height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, ANSI_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, "MS Sans Serif");
}

}  // namespace

void drawDesignFace(HDC dc, const RECT& bounds) noexcept {
    if (bounds.right <= bounds.left || bounds.bottom <= bounds.top) return;
    const int saved = SaveDC(dc);
    // Whatever the font makes of the text, it stays inside the face.
    IntersectClipRect(dc, bounds.left, bounds.top, bounds.right, bounds.bottom);
    FillRect(dc, &bounds, GetSysColorBrush(COLOR_BTNFACE));

    RECT label = scaled(designFace.label, bounds);
    // Deleted on the way out, once RestoreDC has taken it out of the DC.
    const winutil::unique_hgdiobj font(labelFont(bounds));
    if (font) SelectObject(dc, font.get());
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(0, 0, 0));
    DrawTextA(dc, designLabel, -1, &label, DT_LEFT | DT_TOP | DT_SINGLELINE | DT_NOPREFIX);

    RestoreDC(dc, saved);
}

}  // namespace kvos::com
