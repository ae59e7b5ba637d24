/*
 * Builds a 256-entry RGB ramp from a few fixed nodes, in place in the three channel arrays. Each
 * ramp setter clears the node flags, writes the node colours, lists the flagged entries in
 * ascending order and interpolates between neighbours. That order matters: filling reads the list,
 * so an inner node set after the list was built is overwritten.
 */
#include "point_viewer/view/ColorRamp.h"

#include <cstdio>

namespace pollenar {

// The caller must keep entry within 0 to 255.
void ColorRamp::SetNode(int entry, uint8_t r, uint8_t g, uint8_t b)
{
    red_[entry] = r;
    green_[entry] = g;
    blue_[entry] = b;
    nodeFlags_[entry] = 1;
}

void ColorRamp::SetGreyRamp()
{
    ResetNodes();
    SetNode(0, 0, 0, 0);
    SetNode(kSize - 1, 255, 255, 255);
    BuildNodeList();
    FillRamp();
}

void ColorRamp::SetColorRamp()
{
    ResetNodes();
    SetNode(0, 0, 0, 255);
    SetNode(48, 0, 254, 255);
    SetNode(96, 0, 254, 0);
    SetNode(144, 255, 255, 0);
    SetNode(192, 255, 126, 0);
    SetNode(240, 255, 0, 0);
    SetNode(255, 255, 255, 255);
    BuildNodeList();
    FillRamp();
}

void ColorRamp::ResetNodes()
{
    nodeFlags_.fill(0);
    nodeFlags_[0] = 1;
    nodeFlags_[kSize - 1] = 1;
    BuildNodeList();
}

int ColorRamp::BuildNodeList()
{
    nodeFlags_[0] = 1;
    nodeFlags_[kSize - 1] = 1;
    nodeCount_ = 0;
    for (int i = 0; i < kSize; ++i)
        if (nodeFlags_[i])
            nodeList_[nodeCount_++] = static_cast<uint8_t>(i);
    return 1;
}

int ColorRamp::FillRamp()
{
    // The ends are forced nodes, so there are always at least two and they ascend.
    for (auto* channel : {&red_, &green_, &blue_}) {
        auto& c = *channel;
        for (int n = 0; n + 1 < nodeCount_; ++n) {
            const int a = nodeList_[n], b = nodeList_[n + 1];
            const float slope = static_cast<float>(c[b] - c[a]) / static_cast<float>(b - a);
            const float offset = static_cast<float>(c[a]) - static_cast<float>(a) * slope;
            // Entry b is left to the next segment, and the last entry keeps its node colour.
            // Between nodes 96 and 144 red climbs from 0 to 255: slope 5.3125, offset -510, so
            // entry 120 computes 127.5 and is cut to 127.
            for (int k = a; k < b; ++k)
                c[k] = static_cast<uint8_t>(static_cast<int>(static_cast<float>(k) * slope + offset));
        }
    }
    return 1;
}

std::string ColorRamp::DumpRamp() const
{
    std::string text = "Ramp (" + std::to_string(kSize) + " elts)\n";
    char line[24];
    for (int i = 0; i < kSize; ++i) {
        std::snprintf(line, sizeof line, "  %3d %3d %3d\n", red_[i], green_[i], blue_[i]);
        text += line;
    }
    return text;
}

}  // namespace pollenar
