#pragma once
// The centre of a survey target around a picked point: the two contrast edges that cross at the
// target's centre are found on the 21 scan lines about the pick (where the SNR rises above the
// level halfway between the target's dark and bright parts), one straight line is fitted through
// each edge in the x-z plane, and the centre is their crossing at the edges' mean depth.
//
// It works on the points of one layer as they are drawn (valid points in array order, so a scan
// line is a run of equal elevations) and reads nothing outside that table. The layer's points
// keep their coordinates: the centre is the view's to show and measure with, so the layer's
// exports still hold what was measured. The edge points are recoloured to show what was found.
#include "point_viewer/ProcessedPoint.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pollenar {

struct TargetCentre {
    float x = 0.0f, y = 0.0f, z = 0.0f;
    std::vector<uint32_t> edgePoints;  // table entries the fit used
};

class TargetFinder {
public:
    static constexpr int kLines = 21;
    static constexpr int kMiddle = 10;
    static constexpr uint32_t kForwardLineSearch = 8000;
    static constexpr uint32_t kBackwardLineSearch = 2000;
    static constexpr float kSameLine = 0.001f;  // degrees of elevation
    static constexpr int kMatchSteps = 10;
    static constexpr float kMatchAccept = 0.06f, kMatchStep = 0.05f;
    static constexpr uint32_t kEdgeSearch = 50;
    static constexpr float kEdgeDepth = 0.05f;
    static Color EdgeColour()
    {
        Color c;
        c.Set(255, 1, 0);
        return c;
    }

    // `table`: the picked layer's displayed points; `k`: the picked entry in it.
    TargetFinder(std::span<ProcessedPoint* const> table, uint32_t k) : table_(table), k_(k) {}

    // The fitted centre, the edge points recoloured; nothing (and nothing changed) when a line
    // cannot be bounded or matched, or the fit is degenerate.
    std::optional<TargetCentre> Find();

    bool FindScanLineBounds(uint32_t k, uint32_t& start, uint32_t& end) const;
    bool FindMatchingPointInLine(const ProcessedPoint& picked, uint32_t start, uint32_t end, uint32_t& match) const;
    bool MeasureTargetLevels(const std::array<uint32_t, kLines>& matches, float& outer, float& inner) const;
    void FindTargetEdges(uint32_t m, float levelA, float levelB, uint32_t& edge1, uint32_t& edge2) const;
    std::optional<TargetCentre> FitTargetCenter(const std::array<uint32_t, kLines>& edges1,
                                                const std::array<uint32_t, kLines>& edges2) const;

private:
    const ProcessedPoint& At(uint32_t i) const { return *table_[i]; }
    uint32_t Size() const { return static_cast<uint32_t>(table_.size()); }

    std::span<ProcessedPoint* const> table_;
    uint32_t k_;
};

}  // namespace pollenar
