#pragma once
// The display colour of the viewer's points and colour code: red, green, blue, one byte each.
#include <cstdint>

namespace pollenar {

class Color {
public:
    Color() = default;
    // Grey: all three channels the same value.
    explicit Color(uint8_t value) : m_red(value), m_green(value), m_blue(value) {}

    void Set(uint8_t red, uint8_t green, uint8_t blue)
    {
        m_red = red;
        m_green = green;
        m_blue = blue;
    }
    uint8_t Red() const { return m_red; }
    uint8_t Green() const { return m_green; }
    uint8_t Blue() const { return m_blue; }

    friend bool operator==(const Color&, const Color&) = default;

private:
    uint8_t m_red = 0;
    uint8_t m_green = 0;
    uint8_t m_blue = 0;
};
static_assert(sizeof(Color) == 3);

}  // namespace pollenar
