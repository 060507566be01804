#pragma once
// Colours are given as the dialogs name them: 0x00BBGGRR (blue in the high byte).

#include <QColor>

#include <cstdint>

using COLORREF = std::uint32_t;

inline QColor from_colorref(COLORREF c)
{
    return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF));
}
