#pragma once
// Colours cross between the window classes as Windows colour values 0x00BBGGRR (red in the
// low byte), as the dialogs and the loggers store them; Qt wants QColor at the painting edge.
#include <QColor>

#include <cstdint>

namespace guikit {

inline QColor ColorFromRef(uint32_t colorRef)
{
    return QColor(static_cast<int>(colorRef & 0xFF), static_cast<int>((colorRef >> 8) & 0xFF),
                  static_cast<int>((colorRef >> 16) & 0xFF));
}

inline uint32_t RefFromColor(const QColor& color)
{
    return static_cast<uint32_t>(color.red()) | (static_cast<uint32_t>(color.green()) << 8) |
           (static_cast<uint32_t>(color.blue()) << 16);
}

// The RGB() macro of the programs: RGB(255, 0, 0) is 0x0000FF.
constexpr uint32_t Rgb(uint8_t red, uint8_t green, uint8_t blue)
{
    return static_cast<uint32_t>(red) | (static_cast<uint32_t>(green) << 8) | (static_cast<uint32_t>(blue) << 16);
}

}  // namespace guikit
