#pragma once
// A 256-entry RGB colour ramp built from nodes: the entries between two nodes are interpolated
// linearly. Grey by default; the colour ramp runs blue, cyan, green, yellow, orange, red, white.
#include <array>
#include <cstdint>
#include <string>

namespace pollenar {

class ColorRamp {
public:
    static constexpr int kSize = 256;

    ColorRamp() { SetGreyRamp(); }

    void SetGreyRamp();
    void SetColorRamp();
    // Only the two ends stay nodes.
    void ResetNodes();
    // The two ends are always nodes; returns 1.
    int BuildNodeList();
    // Interpolates every channel between consecutive nodes; returns 1.
    int FillRamp();
    // "Ramp (256 elts)" and one "  rrr ggg bbb" line per entry, as the debug trace writes it.
    std::string DumpRamp() const;

    uint8_t GetRed(int i) const { return red_[Index(i)]; }
    uint8_t GetGreen(int i) const { return green_[Index(i)]; }
    uint8_t GetBlue(int i) const { return blue_[Index(i)]; }
    int NodeCount() const { return nodeCount_; }

private:
    static std::size_t Index(int i) { return static_cast<std::size_t>(i < 0 ? 0 : (i >= kSize ? kSize - 1 : i)); }
    void SetNode(int entry, uint8_t r, uint8_t g, uint8_t b);

    std::array<uint8_t, kSize> red_{};
    std::array<uint8_t, kSize> green_{};
    std::array<uint8_t, kSize> blue_{};
    std::array<uint8_t, kSize> nodeFlags_{};
    std::array<uint8_t, kSize> nodeList_{};
    int nodeCount_ = 0;
};

}  // namespace pollenar
