#include "ruve/LayerPicking.h"

namespace ruve {

std::array<uint8_t, 3> PickColour(uint32_t runningIndex)
{
    const uint32_t code = runningIndex + 1;
    return {static_cast<uint8_t>(code >> 16), static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
}

std::optional<uint32_t> PickedIndex(uint8_t red, uint8_t green, uint8_t blue)
{
    const uint32_t code = (uint32_t{red} << 16) | (uint32_t{green} << 8) | blue;
    if (code == 0)
        return std::nullopt;
    return code - 1;
}

DisplayPoint* FindPointByRunningIndex(LayerStore& store, uint32_t n)
{
    uint32_t k = 0;
    for (unsigned layer = 0; layer < kLayerCount; ++layer) {
        if (!store.GetSettings(layer).stored.Enabled)
            continue;
        for (DisplayPoint& p : store.Points(layer).Points())
            if (p.valid && k++ == n)
                return &p;
    }
    return nullptr;
}

std::vector<DisplayPoint*> BuildPointTable(LayerStore& store)
{
    std::vector<DisplayPoint*> table;
    for (unsigned layer = 0; layer < kLayerCount; ++layer) {
        if (!store.GetSettings(layer).stored.Enabled)
            continue;
        for (DisplayPoint& p : store.Points(layer).Points())
            if (p.valid)
                table.push_back(&p);
    }
    return table;
}

}  // namespace ruve
