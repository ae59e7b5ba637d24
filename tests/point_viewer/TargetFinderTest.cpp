// The survey-target finder on a synthetic X target: two contrast edges on z = 0.5 + 5x and
// z = 0.5 - 5x, dark between them on each scan line and bright outside, the lines stacked in z.
#include "point_viewer/targets/TargetFinder.h"

#include "devices/LaserPulse.h"
#include "devices/SimWorld.h"
#include "devices/SyntheticRecording.h"
#include "point_viewer/engines/ProcessingManager.h"
#include "tests/support/TempDir.h"
#include "utils/NumberText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

using pollenar::JobRequest;
using pollenar::kCommandMatchedFilter;
using pollenar::kCommandPreview;
using pollenar::ManagerOptions;
using pollenar::ProcessingManager;
using pollenar::TargetCentre;
using pollenar::TargetFinder;

namespace {

constexpr float kDark = 10.0f, kBright = 100.0f;

// 25 scan lines of about 200 points each: x from -1 to 1 every 0.01 m, plus a point on each edge
// (x = +-(z - 0.5)/5), so the first bright point after the dark band lies on the edge line.
struct XTarget {
    std::vector<pollenar::ProcessedPoint> points;
    std::vector<pollenar::ProcessedPoint*> table;
    uint32_t picked = 0;

    // `armLines`: the X is painted on that many lines above and below the middle one only, the
    // lines beyond are bright all across.
    explicit XTarget(float edgeSlope = 5.0f, bool flat = false, int lines = 25, int armLines = 1000)
    {
        for (int line = 0; line < lines; ++line) {
            const float z = 0.5f + 0.02f * static_cast<float>(line - lines / 2);
            const float e = std::abs(line - lines / 2) > armLines ? 0.0f : std::fabs(z - 0.5f) / edgeSlope;
            std::vector<float> xs;
            for (int j = -100; j <= 100; ++j) xs.push_back(0.01f * static_cast<float>(j));
            if (e > 0.0f) {
                xs.push_back(e);
                xs.push_back(-e);
            }
            std::sort(xs.begin(), xs.end());
            xs.erase(std::unique(xs.begin(), xs.end(), [](float a, float b) { return std::fabs(a - b) < 1e-6f; }), xs.end());
            for (float x : xs) {
                pollenar::ProcessedPoint p;
                p.x = x;
                p.y = 5.0f;
                p.z = z;
                p.scanAngle = x * 10.0f;
                p.lineAngle = -5.0f + 0.01f * static_cast<float>(line);
                p.snr = flat ? kBright : (std::fabs(x) >= e - 1e-6f ? kBright : kDark);
                p.amplitude = p.snr;
                p.valid = 1;
                if (line == lines / 2 && std::fabs(x) < 1e-6f) picked = static_cast<uint32_t>(points.size());
                points.push_back(p);
            }
        }
        for (auto& p : points) table.push_back(&p);
    }
};

// An X target turned away from the scanner (depth y = 5 + 0.2 x) with edges z = 0.5 +- x, so
// the edges of the outer lines lie up to 4 cm deeper or shallower than the line's point at the
// pick's scan angle. Two kinds of clutter that the finder's limits keep out:
// - on the middle line, glints (SNR 1000) one to three and seven to nine points either side of
//   the pick: a level measured there instead of four to six points out lies above every edge;
// - on every other line, two bright points 5.5 cm in front of the target inside its dark band:
//   a depth limit wider than 5 cm takes them for an edge.
struct TiltedXTarget {
    std::vector<pollenar::ProcessedPoint> points;
    std::vector<pollenar::ProcessedPoint*> table;
    uint32_t picked = 0;

    TiltedXTarget()
    {
        for (int line = 0; line < 25; ++line) {
            const float z = 0.5f + 0.02f * static_cast<float>(line - 12);
            const float e = std::fabs(z - 0.5f);
            struct Sample {
                float x;
                bool clutter;
            };
            std::vector<Sample> xs;
            for (int j = -100; j <= 100; ++j)
                xs.push_back({0.01f * static_cast<float>(j), false});
            if (e > 0.0f) {
                xs.push_back({e, false});
                xs.push_back({-e, false});
                if (e > 0.05f) {
                    xs.push_back({e / 2.0f + 0.0005f, true});
                    xs.push_back({e / 2.0f + 0.001f, true});
                }
            }
            std::sort(xs.begin(), xs.end(), [](const Sample& a, const Sample& b) { return a.x < b.x; });
            xs.erase(std::unique(xs.begin(), xs.end(),
                                 [](const Sample& a, const Sample& b) { return std::fabs(a.x - b.x) < 1e-6f; }),
                     xs.end());
            for (const Sample& sample : xs) {
                pollenar::ProcessedPoint p;
                p.x = sample.x;
                p.y = sample.clutter ? 5.055f : 5.0f + 0.2f * sample.x;
                p.z = z;
                p.scanAngle = sample.x * 10.0f;
                p.lineAngle = -5.0f + 0.01f * static_cast<float>(line);
                p.snr = sample.clutter || std::fabs(sample.x) >= e - 1e-6f ? kBright : kDark;
                p.amplitude = p.snr;
                p.valid = 1;
                if (line == 12 && std::fabs(sample.x) < 1e-6f)
                    picked = static_cast<uint32_t>(points.size());
                points.push_back(p);
            }
        }
        for (int d : {1, 2, 3, 7, 8, 9}) {
            points[picked - static_cast<uint32_t>(d)].snr = points[picked - static_cast<uint32_t>(d)].amplitude = 1000.0f;
            points[picked + static_cast<uint32_t>(d)].snr = points[picked + static_cast<uint32_t>(d)].amplitude = 1000.0f;
        }
        for (auto& p : points)
            table.push_back(&p);
    }
};

}  // namespace

TEST(TargetFinder, ATiltedXTargetWithClutterKeepsItsCentreWithinTheFindersLimits)
{
    TiltedXTarget target;
    TargetFinder finder(target.table, target.picked);
    const auto centre = finder.Find();
    ASSERT_TRUE(centre);
    // Each edge is placed halfway between the last dark point and the first bright one, a
    // centimetre apart at most: by the target's symmetry the centre comes within a millimetre.
    EXPECT_NEAR(centre->x, 0.0f, 1e-3f);
    EXPECT_NEAR(centre->z, 0.5f, 1e-3f);
    EXPECT_NEAR(centre->y, 5.0f, 1e-3f);
    // Every line but the crossing's (bright all across) and the table's first and last (a line
    // is bounded by its neighbours) gives both edges, each by the two
    // points about it (on the edge or a point spacing inside it), and none of them is clutter.
    std::map<float, std::pair<int, int>> sides;  // per line: edge points left and right
    for (uint32_t e : centre->edgePoints) {
        const pollenar::ProcessedPoint& p = target.points[e];
        EXPECT_NEAR(p.y, 5.0f + 0.2f * p.x, 1e-5f) << "clutter taken for an edge at x " << p.x;
        EXPECT_NEAR(std::fabs(p.x), std::fabs(p.z - 0.5f) - 0.005f, 0.0051f) << "an edge point off the edges";
        (p.x < 0 ? sides[p.z].first : sides[p.z].second) += 1;
    }
    EXPECT_EQ(sides.size(), 22u);
    for (const auto& [z, count] : sides) {
        EXPECT_GE(count.first, 1) << "line at z " << z;
        EXPECT_GE(count.second, 1) << "line at z " << z;
    }
}

TEST(TargetFinder, TheCentreOfAnXTarget)
{
    XTarget target;
    const std::vector<pollenar::ProcessedPoint> before = target.points;
    TargetFinder finder(target.table, target.picked);
    const auto centre = finder.Find();
    ASSERT_TRUE(centre);
    EXPECT_NEAR(centre->x, 0.0f, 1e-3f);
    EXPECT_NEAR(centre->z, 0.5f, 1e-3f);
    EXPECT_NEAR(centre->y, 5.0f, 1e-5f);
    // The edges' points: on an edge or a point spacing inside it.
    EXPECT_GE(centre->edgePoints.size(), 48u);
    for (uint32_t e : centre->edgePoints) {
        const pollenar::ProcessedPoint& p = target.points[e];
        EXPECT_NEAR(std::fabs(p.x), std::fabs(p.z - 0.5f) / 5.0f - 0.005f, 0.0051f) << "an edge point off the edges";
    }
    // Coordinates stay as measured; only the edge points are recoloured.
    for (size_t i = 0; i < before.size(); ++i) {
        ASSERT_EQ(target.points[i].x, before[i].x);
        ASSERT_EQ(target.points[i].y, before[i].y);
        ASSERT_EQ(target.points[i].z, before[i].z);
    }
    for (uint32_t e : centre->edgePoints) EXPECT_EQ(target.points[e].colour, TargetFinder::EdgeColour());
}

TEST(TargetFinder, DegenerateCasesChangeNothing)
{
    const auto unchanged = [](XTarget& target, uint32_t k, const char* what) {
        const std::vector<pollenar::ProcessedPoint> before = target.points;
        TargetFinder finder(target.table, k);
        EXPECT_FALSE(finder.Find()) << what;
        for (size_t i = 0; i < before.size(); ++i) {
            ASSERT_EQ(target.points[i].x, before[i].x) << what;
            ASSERT_EQ(target.points[i].z, before[i].z) << what;
            ASSERT_EQ(target.points[i].colour, before[i].colour) << what;
        }
    };
    {
        XTarget target;
        unchanged(target, 5, "a pick in the first line: the lines before it cannot be bounded");
    }
    {
        XTarget target;
        unchanged(target, static_cast<uint32_t>(target.table.size() - 3), "a pick in the last line");
    }
    {
        XTarget target;
        unchanged(target, static_cast<uint32_t>(target.table.size()), "an index past the table");
    }
    {
        XTarget target(5.0f, true);
        unchanged(target, target.picked, "no contrast: no edges, no depth");
    }
    {
        // Only the middle lines of the table: 21 lines cannot all be bounded inside it.
        XTarget target;
        std::span<pollenar::ProcessedPoint* const> part(target.table.data() + 2000, 1500);
        TargetFinder finder(part, target.picked - 2000);
        EXPECT_FALSE(finder.Find());
    }
}

// An X target taller than the 21 lines the finder examines (61 lines, 1.2 m), picked at every
// point within 20 cm of its centre: off the centre's column a line's matched point lies beside
// the dark band, bright, and two bright points there are no edge; picked far above or below the
// centre, the lines hold one half of the X only. A centre, where one is given, is the target's
// within 1 cm; picks on the centre's column, up to a line from it, find it.
TEST(TargetFinder, AnyPickOnATallXTargetGivesItsCentreOrNone)
{
    for (const float slope : {5.0f, 1.0f}) {
        SCOPED_TRACE("edge slope " + numtext::Fixed(slope, 0));
        XTarget target(slope, false, 61);
        const std::vector<pollenar::ProcessedPoint> original = target.points;
        int picks = 0, found = 0, off = 0, nearPicks = 0, nearFound = 0;
        double worst = 0.0;
        for (uint32_t k = 0; k < target.table.size(); ++k) {
            const pollenar::ProcessedPoint& p = target.points[k];
            if (std::fabs(p.x) > 0.2f || std::fabs(p.z - 0.5f) > 0.2f)
                continue;
            ++picks;
            const bool nearCentre = std::fabs(p.x) < 1e-6f && std::fabs(p.z - 0.5f) <= 0.021f;
            nearPicks += nearCentre ? 1 : 0;
            const auto centre = TargetFinder(target.table, k).Find();
            if (!centre)
                continue;
            for (uint32_t e : centre->edgePoints)
                target.points[e].colour = original[e].colour;
            ++found;
            nearFound += nearCentre ? 1 : 0;
            const double miss = std::hypot(centre->x, centre->y - 5.0, centre->z - 0.5);
            worst = std::max(worst, miss);
            if (miss > 0.01 && ++off <= 5)
                ADD_FAILURE() << "pick at " << p.x << " " << p.z << ": centre " << centre->x << " " << centre->y << " "
                              << centre->z;
        }
        std::printf("tall X, slope %s: %d picks, %d centres, %d more than 1 cm off, worst %s mm\n",
                    numtext::Fixed(slope, 0).c_str(), picks, found, off, numtext::Fixed(worst * 1000.0, 1).c_str());
        EXPECT_EQ(off, 0);
        EXPECT_EQ(nearPicks, 3);
        EXPECT_EQ(nearFound, nearPicks);
    }
}

// The finder knows a cross by its edges running through the lines it examines about the
// centre: a cross mark smaller than that (a painted mark, two seams crossing) is no survey
// target, though its edges cross as a target's do. The X with edges at 45 degrees, painted on
// up to `arms` lines above and below the pick's; each of those lines crosses both edges.
TEST(TargetFinder, ACrossMarkShorterThanTheLinesExaminedIsNoTarget)
{
    struct Case {
        int arms;
        bool target;
    };
    for (const Case c : {Case{3, false}, Case{5, false}, Case{6, false}, Case{7, true}, Case{12, true}}) {
        SCOPED_TRACE("arms of " + std::to_string(c.arms) + " lines");
        XTarget mark(1.0f, false, 25, c.arms);
        const auto centre = TargetFinder(mark.table, mark.picked).Find();
        EXPECT_EQ(centre.has_value(), c.target);
        if (centre) {
            EXPECT_NEAR(centre->x, 0.0f, 0.005f);
            EXPECT_NEAR(centre->z, 0.5f, 0.005f);
        }
    }
}

// An X (edges at 45 degrees, lines 2 cm apart) scanned 4 cm apart along its lines, each line's
// points placed so that every dark point next to an edge lies just left of it: every crossing,
// halfway between its two points, lies 2 cm right of its edge, and the edges fitted through them
// cross 2 cm right of the true centre. Nothing in the crossings shows it (they lie on two clean
// straight lines): only the gaps about them tell that the centre cannot be placed within 1 cm,
// and the finder gives none.
TEST(TargetFinder, AnXWhoseEdgesTheScanCannotPlaceGivesNoCentre)
{
    std::vector<pollenar::ProcessedPoint> points;
    std::vector<pollenar::ProcessedPoint*> table;
    uint32_t picked = 0;
    constexpr int kRows = 25;
    for (int line = 0; line < kRows; ++line) {
        const float e = 0.02f * static_cast<float>(std::abs(line - kRows / 2));
        for (int k = -25; k <= 25; ++k) {
            pollenar::ProcessedPoint p;
            p.x = -e - 0.0005f + 0.04f * static_cast<float>(k);
            p.y = 5.0f;
            p.z = 0.5f + 0.02f * static_cast<float>(line - kRows / 2);
            p.scanAngle = p.x * 10.0f;
            p.lineAngle = -5.0f + 0.01f * static_cast<float>(line);
            p.snr = p.amplitude = std::fabs(p.x) < e ? kDark : kBright;
            p.valid = 1;
            if (line == kRows / 2 + 3 && k == 0)
                picked = static_cast<uint32_t>(points.size());
            points.push_back(p);
        }
    }
    for (auto& p : points)
        table.push_back(&p);
    const auto centre = TargetFinder(table, picked).Find();
    if (centre) {
        EXPECT_LE(std::hypot(centre->x, centre->y - 5.0f, centre->z - 0.5f), 0.01)
            << "centre " << centre->x << " " << centre->y << " " << centre->z;
    }
}

TEST(TargetFinder, LineBoundsAndMatching)
{
    XTarget target;
    TargetFinder finder(target.table, target.picked);
    uint32_t start = 0, end = 0;
    ASSERT_TRUE(finder.FindScanLineBounds(target.picked, start, end));
    EXPECT_EQ(target.points[start].lineAngle, target.points[target.picked].lineAngle);
    EXPECT_EQ(target.points[end].lineAngle, target.points[target.picked].lineAngle);
    EXPECT_NE(target.points[start - 1].lineAngle, target.points[start].lineAngle);
    EXPECT_NE(target.points[end + 1].lineAngle, target.points[end].lineAngle);
    // A line that starts at the table's first entry cannot be bounded.
    EXPECT_FALSE(finder.FindScanLineBounds(3, start, end));

    uint32_t match = 0;
    ASSERT_TRUE(finder.FindMatchingPointInLine(target.points[target.picked], start, end, match));
    EXPECT_NEAR(target.points[match].scanAngle, 0.0f, 0.11f);
}

// How the simulated tank is scanned: the whole tank, or a square about one survey target.
struct TankScanKind {
    const char* name;
    int aimedAt = 0;         // the target the scan is centred on; 0: the whole tank
    double spanDeg = 2.0;    // of an aimed scan: each way from the target, both mirrors
    uint16_t points = 150;   // per line
    uint16_t lines = 100;
    double gain = 2.0;       // the receiver's: lower gives weaker returns in the same noise
    uint64_t seed = 3;
    bool turned = false;     // two more plates in the tank, turned well away from the sensor
    int minCentres = 0;      // centres the plates' picks give at least
    // One more X plate (number kExtraX) in the tank: turned by xTurn degrees, with dark arms
    // xArm wide (0: dark above and below its centre).
    bool extraX = false;
    double xTurn = 0.0;
    double xArm = 0.0;
    double minNearShare = 0.0;  // of the picks within 3 cm of its centre, the share that find it
};

constexpr int kExtraX = 130;

// The extra X plate: 40 cm square, 4.6 m away, left of the tank's own cross.
devices::SurveyTarget ExtraX(const TankScanKind& kind)
{
    devices::SurveyTarget x{kExtraX, {-0.3, 4.6, 0.1}, 0.2, 0.9, 0.08, devices::TargetPattern::Cross, kind.xTurn};
    x.armWidth = kind.xArm;
    return x;
}

// The turned plates: a cross turned 50 degrees (its right side away) and a plate of quadrants
// turned 45 degrees the other way, both nearer than the tank's own plates.
void AddTurnedPlates(devices::SimWorld& world)
{
    devices::SurveyTarget cross{120, {-0.25, 4.2, 0.25}, 0.15, 0.9, 0.08, devices::TargetPattern::Cross, 50.0};
    devices::SurveyTarget quadrants{122, {0.1, 4.2, -0.45}, 0.15, 0.9, 0.08, devices::TargetPattern::Quadrants, -45.0};
    world.AddTarget(cross);
    world.AddTarget(quadrants);
}

// A flat plate 30 cm square 5 m away, in 45 lines of 45 points 1 cm apart with the far wall
// about it; `bright(x, z)` paints the plate about its centre (0, 5, 0).
struct PaintedPlate {
    std::vector<pollenar::ProcessedPoint> points;
    std::vector<pollenar::ProcessedPoint*> table;
    uint32_t picked = 0;

    explicit PaintedPlate(bool (*bright)(float x, float z))
    {
        for (int line = 0; line < 45; ++line)
            for (int j = 0; j < 45; ++j) {
                const float x = 0.01f * static_cast<float>(j - 22) + 0.005f, z = 0.01f * static_cast<float>(line - 22) + 0.005f;
                const bool plate = std::fabs(x) < 0.15f && std::fabs(z) < 0.15f;
                pollenar::ProcessedPoint p;
                p.x = plate ? x : 1.8f * x;
                p.y = plate ? 5.0f : 9.0f;
                p.z = plate ? z : 1.8f * z;
                p.scanAngle = 10.0f * x;
                p.lineAngle = -5.0f + 0.01f * static_cast<float>(line);
                p.amplitude = plate ? (bright(x, z) ? 400.0f : 40.0f) : 100.0f;
                p.snr = p.amplitude;
                p.valid = 1;
                if (line == 30 && j == 27)
                    picked = static_cast<uint32_t>(points.size());  // on the plate, upper right
                points.push_back(p);
            }
        for (auto& p : points)
            table.push_back(&p);
    }
};

// The plate's pattern decides: quadrants give their centre; a plate with the same edges but not
// the checkerboard (bright everywhere but its lower left quarter) gives none, though its edges
// cross where a checkerboard's would.
TEST(TargetFinder, OnlyTheCheckerboardOfQuadrantsGivesAPlatesCentre)
{
    PaintedPlate quadrants([](float x, float z) { return x * z > 0.0f; });
    const auto centre = TargetFinder(quadrants.table, quadrants.picked).Find();
    ASSERT_TRUE(centre);
    EXPECT_NEAR(centre->x, 0.0f, 0.001f);
    EXPECT_NEAR(centre->y, 5.0f, 0.001f);
    EXPECT_NEAR(centre->z, 0.0f, 0.001f);

    PaintedPlate corner([](float x, float z) { return x > 0.0f || z > 0.0f; });
    EXPECT_FALSE(TargetFinder(corner.table, corner.picked).Find());
}

// A scan of the simulated tank, turned into a layer by the viewer's own processing manager (both
// passes), with the plates' centres in the layer's frame (the sensor's: the tank frame shifted
// by the sensor's place).
struct TankScan {
    std::vector<pollenar::ProcessedPoint> points;
    std::vector<pollenar::ProcessedPoint*> table;  // the layer as the view draws it: valid points in order
    struct Plate {
        int number = 0;
        double x = 0, y = 0, z = 0, halfSize = 0;
        bool cross = false;
        devices::Vec3 normal, right, up;
        // Where a point lies in the plate's frame: across, up and off it.
        void Frame(const pollenar::ProcessedPoint& p, double& s, double& w, double& off) const
        {
            const double dx = p.x - x, dy = p.y - y, dz = p.z - z;
            s = dx * right.x + dy * right.y + dz * right.z;
            w = dx * up.x + dy * up.y + dz * up.z;
            off = dx * normal.x + dy * normal.y + dz * normal.z;
        }
    };
    std::vector<Plate> plates;

    // A 4 x 4 degree scan about target `aimedAt`, or (0) the whole tank's.
    void Scan(int aimedAt)
    {
        TankScanKind kind{"", aimedAt};
        if (aimedAt)
            kind.points = 120;
        Scan(kind);
    }
    void Scan(const TankScanKind& kind)
    {
        TempDir dir;
        const std::filesystem::path raw = dir.Path() / "target.raw";
        const std::filesystem::path pulse = dir.Path() / "mf_pulse.bin";
        ASSERT_TRUE(devices::WriteMatchedFilterPulse(pulse));
        devices::SimWorld world;
        world.LoadTestTank();
        if (kind.turned)
            AddTurnedPlates(world);
        if (kind.extraX)
            world.AddTarget(ExtraX(kind));
        const auto targets = world.Targets();
        double az = 0, el = 0;
        devices::SyntheticRecordingOptions options;
        options.points = kind.points;
        options.lines = kind.lines;
        options.samples = 600;
        if (kind.aimedAt) {
            const auto target =
                std::find_if(targets.begin(), targets.end(), [&](const auto& t) { return t.number == kind.aimedAt; });
            ASSERT_NE(target, targets.end());
            devices::SimWorld::AnglesToward(target->centre, world.WaterIndex(), az, el);
            options.azStartDeg = az - kind.spanDeg;
            options.azStopDeg = az + kind.spanDeg;
            options.elStartDeg = el - kind.spanDeg;
            options.elStopDeg = el + kind.spanDeg;
        } else {
            devices::SimWorld::AnglesToward(targets.front().centre, world.WaterIndex(), az, el);
        }
        options.receiverGain = kind.gain;
        options.fullScaleVolts = 2.0;
        options.seed = kind.seed;
        std::string error;
        ASSERT_TRUE(devices::SyntheticRecording(world, options).Write(raw, &error)) << error;
        const devices::RayHit hit = world.Cast(az, el);
        ASSERT_TRUE(hit.hit);
        const devices::Beam beam = devices::SimWorld::BeamFor(az, el, world.WaterIndex());
        const double shift[3] = {beam.exit.x + beam.direction.x * hit.waterRange - hit.point.x,
                                 beam.exit.y + beam.direction.y * hit.waterRange - hit.point.y,
                                 beam.exit.z + beam.direction.z * hit.waterRange - hit.point.z};
        for (const auto& t : targets) {
            Plate plate{t.number, t.centre.x + shift[0], t.centre.y + shift[1], t.centre.z + shift[2], t.halfSize,
                        t.pattern == devices::TargetPattern::Cross, {}, {}, {}};
            devices::SimWorld::PlateAxes(t, plate.normal, plate.right, plate.up);
            plates.push_back(plate);
        }

        ProcessingManager manager(ManagerOptions{2, 1500, 1500, pulse});
        ASSERT_TRUE(manager.Start());
        pollenar::PtArray layer;
        ASSERT_TRUE(layer.Build(100'000));
        manager.SetOutputArray(&layer);
        JobRequest request;
        request.path = raw.string();
        request.filters.rangeMin = 0.5f;
        request.filters.rangeMax = 15.0f;
        for (const uint8_t command : {uint8_t{kCommandPreview}, uint8_t{kCommandMatchedFilter}}) {
            request.command = command;
            ASSERT_TRUE(manager.ProcessFile(request));
            ASSERT_TRUE(manager.WaitUntilIdle(120'000));
        }
        std::string message;
        EXPECT_FALSE(manager.TakeMessage(message)) << message;
        points.assign(layer.Points().begin(), layer.Points().end());
        for (pollenar::ProcessedPoint& p : points)
            if (p.valid)
                table.push_back(&p);
    }
    const Plate* PlateNumber(int number) const
    {
        for (const Plate& p : plates)
            if (p.number == number)
                return &p;
        return nullptr;
    }
    // How far the point lies outside every plate's square (negative: on one).
    double OffThePlates(const pollenar::ProcessedPoint& p) const
    {
        double nearest = 1e9;
        for (const Plate& plate : plates) {
            double s = 0, w = 0, off = 0;
            plate.Frame(p, s, w, off);
            nearest = std::min(nearest, std::max(std::fabs(s), std::fabs(w)) - plate.halfSize + (std::fabs(off) > 0.3 ? 1e6 : 0.0));
        }
        return nearest;
    }
    // The finder on a working copy of the layer (it recolours), from table entry `k`; the copy's
    // colours are put back afterwards. One copy for all picks: a fresh one for each pick would
    // take most of the run time.
    std::optional<TargetCentre> FindFrom(uint32_t k, bool* recoloured = nullptr) const
    {
        if (work.size() != points.size()) {
            work = points;
            workTable.clear();
            for (pollenar::ProcessedPoint* p : table)
                workTable.push_back(work.data() + (p - points.data()));
        }
        auto centre = TargetFinder(workTable, k).Find();
        bool changed = false;
        for (size_t i = 0; i < work.size(); ++i)
            if (!(work[i].colour == points[i].colour)) {
                changed = true;
                work[i].colour = points[i].colour;
            }
        if (recoloured)
            *recoloured = changed;
        return centre;
    }

private:
    mutable std::vector<pollenar::ProcessedPoint> work;
    mutable std::vector<pollenar::ProcessedPoint*> workTable;
};

// One scan of each kind for every test that asks for it (a scan and its processing take
// seconds under the sanitizers): null when the scan failed, its failures reported.
const TankScan* ScanOnce(const TankScanKind& kind)
{
    static std::map<std::string, std::unique_ptr<TankScan>> scans;
    const std::string key = std::to_string(kind.aimedAt) + " " + numtext::Fixed(kind.spanDeg, 2) + " " +
                            std::to_string(kind.points) + " " + std::to_string(kind.lines) + " " +
                            numtext::Fixed(kind.gain, 2) + " " + std::to_string(kind.seed) + (kind.turned ? " turned" : "") +
                            (kind.extraX ? " x " + numtext::Fixed(kind.xTurn, 1) + " " + numtext::Fixed(kind.xArm, 3) : "");
    auto& scan = scans[key];
    if (!scan) {
        auto made = std::make_unique<TankScan>();
        made->Scan(kind);
        if (::testing::Test::HasFatalFailure())
            return nullptr;
        scan = std::move(made);
    }
    return scan.get();
}
const TankScan* ScanOnce(int aimedAt)
{
    TankScanKind kind{"", aimedAt};
    if (aimedAt)
        kind.points = 120;
    return ScanOnce(kind);
}

// The simulated tank's survey targets (plates of four quadrants 5 to 6 m down the tank): a pick
// on any point of the plate finds its centre within 1 cm. Target 106 in a dense scan aimed at
// it, and target 102 in a scan of the whole tank (the one target that scan holds whole; 106, 108
// and 100 lie across its edges).
struct SimTargetCase {
    int target;
    bool aimed;       // a 4 x 4 degree scan about the target, else the whole tank's
    size_t pickStep;   // every n-th point of the plate near its sides and its contrast edges is picked
    size_t innerStep;  // and every n-th of the others (picks there all see the whole plate alike)
    size_t minPlate;   // points of the plate the layer holds at least
};

class SimulatedTarget : public ::testing::TestWithParam<SimTargetCase> {};

TEST_P(SimulatedTarget, AnyPickOnThePlateFindsItsCentre)
{
    const SimTargetCase c = GetParam();
    const TankScan* scanned = ScanOnce(c.aimed ? c.target : 0);
    ASSERT_NE(scanned, nullptr);
    const TankScan& scan = *scanned;
    const TankScan::Plate* plate = scan.PlateNumber(c.target);
    ASSERT_NE(plate, nullptr);
    const double cx = plate->x, cy = plate->y, cz = plate->z;
    const auto& table = scan.table;
    std::vector<uint32_t> onPlate;
    for (uint32_t i = 0; i < table.size(); ++i) {
        double s = 0, w = 0, off = 0;
        plate->Frame(*table[i], s, w, off);
        if (std::fabs(s) < plate->halfSize - 0.005 && std::fabs(w) < plate->halfSize - 0.005 && std::fabs(off) < 0.1)
            onPlate.push_back(i);
    }
    ASSERT_GT(onPlate.size(), c.minPlate);
    double worst = 0.0;
    int found = 0, tried = 0;
    size_t nearEdges = 0, inner = 0;
    for (size_t n = 0; n < onPlate.size(); ++n) {
        // Within 1.5 cm of the plate's sides or 1 cm of its contrast edges, where a pick sees the
        // least of the plate or lies where the parts meet.
        double s = 0, w = 0, off = 0;
        plate->Frame(*table[onPlate[n]], s, w, off);
        const bool edgy = std::max(std::fabs(s), std::fabs(w)) > plate->halfSize - 0.015 ||
                          std::min(std::fabs(s), std::fabs(w)) < 0.01;
        if (edgy ? nearEdges++ % c.pickStep != 0 : inner++ % c.innerStep != 0)
            continue;
        ++tried;
        const auto centre = scan.FindFrom(onPlate[n]);
        if (!centre) {
            ADD_FAILURE() << "no centre from the pick at " << table[onPlate[n]]->x << " " << table[onPlate[n]]->z;
            continue;
        }
        ++found;
        const double miss = std::hypot(centre->x - cx, centre->y - cy, centre->z - cz);
        worst = std::max(worst, miss);
        EXPECT_LE(miss, 0.01) << "pick " << table[onPlate[n]]->x - cx << " " << table[onPlate[n]]->z - cz << ": centre "
                              << centre->x - cx << " " << centre->y - cy << " " << centre->z - cz;
    }
    ::testing::Test::RecordProperty("worst_miss_mm", static_cast<int>(worst * 1000.0 + 0.5));
    std::printf("target %d: %d of %d picks found the centre, worst %s mm off\n", c.target, found, tried,
                numtext::Fixed(worst * 1000.0, 1).c_str());
}

INSTANTIATE_TEST_SUITE_P(TargetFinder, SimulatedTarget,
                         ::testing::Values(SimTargetCase{106, true, 5, 25, 500}, SimTargetCase{102, false, 1, 1, 100}),
                         [](const auto& info) { return "Target" + std::to_string(info.param.target); });

// Where there is no target (the tank's walls, floor and boxes, 10 cm and more away from every
// plate) the finder finds none: the pick keeps its place and nothing is recoloured.
TEST(TargetFinder, PicksAwayFromThePlatesFindNoTarget)
{
    const TankScan* scanned = ScanOnce(0);
    ASSERT_NE(scanned, nullptr);
    const TankScan& scan = *scanned;
    int tried = 0, invented = 0;
    for (uint32_t k = 0; k < scan.table.size(); k += 7) {
        const pollenar::ProcessedPoint& p = *scan.table[k];
        if (scan.OffThePlates(p) < 0.1)
            continue;
        ++tried;
        bool recoloured = false;
        const auto centre = scan.FindFrom(k, &recoloured);
        if (centre) {
            ++invented;
            if (invented <= 10)
                ADD_FAILURE() << "a centre at " << centre->x << " " << centre->y << " " << centre->z << " from the pick at "
                              << p.x << " " << p.y << " " << p.z << " ("
                              << std::hypot(centre->x - p.x, centre->y - p.y, centre->z - p.z) * 100.0 << " cm away)";
        }
        EXPECT_EQ(recoloured, centre.has_value()) << "pick at " << p.x << " " << p.y << " " << p.z;
    }
    EXPECT_GT(tried, 500);
    EXPECT_EQ(invented, 0) << "of " << tried << " picks off the plates";
    std::printf("%d picks off the plates, %d centres found\n", tried, invented);
}

// The finder over many picks of a scan of the tank: every n-th point on a plate and every m-th
// point elsewhere (walls, floor, boxes, the plates' shadows on the far wall), each as the
// operator's pick. Off the plates no centre may come; on a plate a centre, when one comes, lies
// within 1 cm of the plate's true centre.
struct FinderTally {
    int platePicks = 0, plateCentres = 0, plateMisses = 0;
    int crossPicks = 0, crossCentres = 0;  // of those, on the crosses
    int offPicks = 0, invented = 0;
    double worstMiss = 0.0;
    std::vector<std::string> faults;  // the first few, for the failure's text
};

FinderTally AuditFinder(const TankScan& scan, int platePicks, int offPicks)
{
    const auto plateOf = [&](const pollenar::ProcessedPoint& p) -> const TankScan::Plate* {
        for (const TankScan::Plate& plate : scan.plates) {
            double s = 0, w = 0, off = 0;
            plate.Frame(p, s, w, off);
            if (std::max(std::fabs(s), std::fabs(w)) <= plate.halfSize + 0.02 && std::fabs(off) < 0.1)
                return &plate;
        }
        return nullptr;
    };
    // Every n-th point on the plates and off them, and every point within 2 cm of a plate's
    // centre (a cross's centre is found only from about its centre: the lines examined must
    // cross its dark band above and below it).
    std::vector<uint32_t> on, off, central;
    for (uint32_t k = 0; k < scan.table.size(); ++k) {
        const TankScan::Plate* plate = plateOf(*scan.table[k]);
        (plate ? on : off).push_back(k);
        double s = 0, w = 0, depth = 0;
        if (plate)
            plate->Frame(*scan.table[k], s, w, depth);
        if (plate && std::hypot(s, w) <= 0.02)
            central.push_back(k);
    }
    // One working copy of the layer; a found centre's recoloured edge points are put back.
    std::vector<pollenar::ProcessedPoint> copy = scan.points;
    std::vector<pollenar::ProcessedPoint*> table;
    for (pollenar::ProcessedPoint* p : scan.table)
        table.push_back(copy.data() + (p - scan.points.data()));
    FinderTally tally;
    const auto fault = [&](const std::string& text) {
        if (tally.faults.size() < 8)
            tally.faults.push_back(text);
    };
    const auto text = [](double x, double y, double z) {
        return "(" + numtext::Fixed(x, 3) + ", " + numtext::Fixed(y, 3) + ", " + numtext::Fixed(z, 3) + ")";
    };
    for (const auto* picks : {&on, &off, &central}) {
        const bool plates = picks != &off;
        const int wanted = picks == &central ? static_cast<int>(central.size()) : plates ? platePicks : offPicks;
        const size_t stride = std::max<size_t>(1, picks->size() / static_cast<size_t>(std::max(wanted, 1)));
        for (size_t n = 0; n < picks->size(); n += stride) {
            const uint32_t k = (*picks)[n];
            const pollenar::ProcessedPoint& p = *scan.table[k];
            const auto centre = TargetFinder(table, k).Find();
            if (centre)
                for (uint32_t e : centre->edgePoints)
                    table[e]->colour = scan.table[e]->colour;
            if (!plates) {
                ++tally.offPicks;
                if (centre) {
                    ++tally.invented;
                    fault("a centre " + text(centre->x, centre->y, centre->z) + " from the pick " + text(p.x, p.y, p.z) +
                          " off the plates");
                }
                continue;
            }
            const TankScan::Plate& plate = *plateOf(p);
            ++tally.platePicks;
            tally.crossPicks += plate.cross ? 1 : 0;
            if (!centre)
                continue;
            ++tally.plateCentres;
            tally.crossCentres += plate.cross ? 1 : 0;
            const double miss = std::hypot(centre->x - plate.x, centre->y - plate.y, centre->z - plate.z);
            tally.worstMiss = std::max(tally.worstMiss, miss);
            if (miss > 0.01) {
                ++tally.plateMisses;
                fault("target " + std::to_string(plate.number) + ": the centre " +
                      text(centre->x - plate.x, centre->y - plate.y, centre->z - plate.z) + " from the true one, picked at " +
                      text(p.x - plate.x, p.y - plate.y, p.z - plate.z));
            }
        }
    }
    return tally;
}

class TankFinderAudit : public ::testing::TestWithParam<TankScanKind> {};

TEST_P(TankFinderAudit, CentresOnlyOnPlatesAndWithinACentimetre)
{
    const TankScan* scanned = ScanOnce(GetParam());
    ASSERT_NE(scanned, nullptr);
    const TankScan& scan = *scanned;
    const FinderTally tally = AuditFinder(scan, 400, 1500);
    std::string faults;
    for (const std::string& f : tally.faults)
        faults += "\n  " + f;
    std::printf("%s: %d plate picks (%d on crosses), %d centres (%d from crosses; %d more than 1 cm off, worst %s mm); "
                "%d picks off the plates, %d centres\n",
                GetParam().name, tally.platePicks, tally.crossPicks, tally.plateCentres, tally.crossCentres,
                tally.plateMisses, numtext::Fixed(tally.worstMiss * 1000.0, 1).c_str(), tally.offPicks, tally.invented);
    EXPECT_GT(tally.offPicks + tally.platePicks, 400);
    EXPECT_EQ(tally.invented, 0) << faults;
    EXPECT_EQ(tally.plateMisses, 0) << faults;
    EXPECT_GE(tally.plateCentres, GetParam().minCentres);
}

INSTANTIATE_TEST_SUITE_P(
    TargetFinder, TankFinderAudit,
    ::testing::Values(TankScanKind{"Wide", 0, 0.0, 150, 100}, TankScanKind{"Aimed108", 108, 2.0, 120, 100},
                      TankScanKind{"Aimed106", 106, 2.0, 120, 100}, TankScanKind{"Aimed102", 102, 2.0, 120, 100},
                      // Plate 100, the nearest, fills a 4 x 4 degree scan past its edges.
                      TankScanKind{"Aimed100", 100, 3.0, 150, 120}, TankScanKind{"Filled100", 100, 2.0, 120, 100},
                      TankScanKind{"Sparse100", 100, 3.0, 50, 40}, TankScanKind{"Noisy100", 100, 3.0, 150, 120, 0.3},
                      TankScanKind{"NoisyWide", 0, 0.0, 150, 100, 0.5},
                      // The tank's cross, 40 cm across, 5.2 m away.
                      TankScanKind{"Aimed110", 110, 3.0, 120, 100, 2.0, 3, false, 15}, TankScanKind{"Sparse110", 110, 3.0, 50, 40},
                      TankScanKind{"Noisy110", 110, 3.0, 150, 120, 0.3, 3, false, 10},
                      // The whole tank in as few lines of sight as the scan form takes: 2 to 2.7 cm
                      // apart on the plates, too far apart to place a centre within 1 cm.
                      TankScanKind{"SparseWide80x50", 0, 0.0, 80, 50}, TankScanKind{"SparseWide100x60", 0, 0.0, 100, 60},
                      // Plates turned 45 and 50 degrees away.
                      TankScanKind{"Turned120", 120, 3.0, 120, 100, 2.0, 3, true, 20},
                      TankScanKind{"Turned122", 122, 3.0, 120, 100, 2.0, 3, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The finder on X plates turned up to 60 degrees either way and on X plates with thin dark arms,
// in scans aimed at them as sparse and as dense as the scan form is used: about 250 picks each
// from the points within 3 cm of the plate's centre, from the others on the plates and from
// those off them (where the plate fills the scan there are none), spread over all of them. Off the plates no centre may come; a centre from a plate lies within 1 cm
// of its true centre; on a plate that faces the scanner most picks about its centre find it.
class TankXFinderAudit : public ::testing::TestWithParam<TankScanKind> {};

TEST_P(TankXFinderAudit, XCentresWithinACentimetreOrNone)
{
    const TankScanKind kind = GetParam();
    const TankScan* scanned = ScanOnce(kind);
    ASSERT_NE(scanned, nullptr);
    const TankScan& scan = *scanned;
    const TankScan::Plate* x = scan.PlateNumber(kExtraX);
    ASSERT_NE(x, nullptr);
    const auto plateOf = [&](const pollenar::ProcessedPoint& p) -> const TankScan::Plate* {
        for (const TankScan::Plate& plate : scan.plates) {
            double s = 0, w = 0, off = 0;
            plate.Frame(p, s, w, off);
            if (std::max(std::fabs(s), std::fabs(w)) <= plate.halfSize + 0.02 && std::fabs(off) < 0.1)
                return &plate;
        }
        return nullptr;
    };
    std::vector<uint32_t> on, off, near;
    for (uint32_t k = 0; k < scan.table.size(); ++k) {
        const TankScan::Plate* plate = plateOf(*scan.table[k]);
        double s = 0, w = 0, depth = 0;
        x->Frame(*scan.table[k], s, w, depth);
        if (plate == x && std::hypot(s, w) <= 0.03)
            near.push_back(k);
        else
            (plate ? on : off).push_back(k);
    }
    ASSERT_GT(near.size(), 0u);
    std::vector<pollenar::ProcessedPoint> copy = scan.points;
    std::vector<pollenar::ProcessedPoint*> table;
    for (pollenar::ProcessedPoint* p : scan.table)
        table.push_back(copy.data() + (p - scan.points.data()));
    int platePicks = 0, centres = 0, misses = 0, offPicks = 0, invented = 0, nearPicks = 0, nearCentres = 0;
    double worst = 0.0;
    std::vector<std::string> faults;
    const auto text = [](double a, double b, double c) {
        return "(" + numtext::Fixed(a, 3) + ", " + numtext::Fixed(b, 3) + ", " + numtext::Fixed(c, 3) + ")";
    };
    for (const auto* picks : {&near, &on, &off}) {
        const size_t stride = std::max<size_t>(1, picks->size() / 250);
        for (size_t n = 0; n < picks->size(); n += stride) {
            const uint32_t k = (*picks)[n];
            const pollenar::ProcessedPoint& p = *scan.table[k];
            const auto centre = TargetFinder(table, k).Find();
            if (centre)
                for (uint32_t e : centre->edgePoints)
                    table[e]->colour = scan.table[e]->colour;
            if (picks == &off) {
                ++offPicks;
                if (centre && ++invented <= 5)
                    faults.push_back("a centre " + text(centre->x, centre->y, centre->z) + " from the pick " +
                                     text(p.x, p.y, p.z) + " off the plates");
                continue;
            }
            const TankScan::Plate& plate = *plateOf(p);
            ++platePicks;
            nearPicks += picks == &near ? 1 : 0;
            if (!centre)
                continue;
            ++centres;
            nearCentres += picks == &near ? 1 : 0;
            const double miss = std::hypot(centre->x - plate.x, centre->y - plate.y, centre->z - plate.z);
            worst = std::max(worst, miss);
            if (miss > 0.01 && ++misses <= 5)
                faults.push_back("target " + std::to_string(plate.number) + ": the centre " +
                                 text(centre->x - plate.x, centre->y - plate.y, centre->z - plate.z) +
                                 " from the true one, picked at " + text(p.x - plate.x, p.y - plate.y, p.z - plate.z));
        }
    }
    const double nearShare = static_cast<double>(nearCentres) / static_cast<double>(std::max(nearPicks, 1));
    std::printf("%s: %d plate picks, %d centres (%d more than 1 cm off, worst %s mm); within 3 cm of the X's centre "
                "%d of %d picks find it (%s%%); %d picks off the plates, %d centres\n",
                kind.name, platePicks, centres, misses, numtext::Fixed(worst * 1000.0, 1).c_str(), nearCentres,
                nearPicks, numtext::Fixed(nearShare * 100.0, 1).c_str(), offPicks, invented);
    std::string told;
    for (const std::string& f : faults)
        told += "\n  " + f;
    EXPECT_GT(platePicks, 200);
    EXPECT_EQ(invented, 0) << told;
    EXPECT_EQ(misses, 0) << told;
    EXPECT_GE(nearShare, kind.minNearShare);
}

INSTANTIATE_TEST_SUITE_P(
    TargetFinder, TankXFinderAudit,
    ::testing::Values(
        // Turned about the vertical, in 150 x 100 scans over 1.5 to 2.5 degrees each way.
        TankScanKind{.name = "Turned0", .aimedAt = kExtraX, .spanDeg = 2.0, .extraX = true, .minNearShare = 0.9},
        TankScanKind{.name = "TurnedMinus60", .aimedAt = kExtraX, .spanDeg = 2.0, .extraX = true, .xTurn = -60.0},
        TankScanKind{.name = "TurnedMinus50", .aimedAt = kExtraX, .spanDeg = 2.5, .extraX = true, .xTurn = -50.0},
        TankScanKind{.name = "TurnedMinus20", .aimedAt = kExtraX, .spanDeg = 1.5, .extraX = true, .xTurn = -20.0},
        TankScanKind{.name = "TurnedMinus20Seed7", .aimedAt = kExtraX, .spanDeg = 2.0, .seed = 7, .extraX = true,
                     .xTurn = -20.0},
        TankScanKind{.name = "Turned30", .aimedAt = kExtraX, .spanDeg = 2.0, .extraX = true, .xTurn = 30.0},
        TankScanKind{.name = "Turned60", .aimedAt = kExtraX, .spanDeg = 2.0, .extraX = true, .xTurn = 60.0},
        // Sparse and dense.
        TankScanKind{.name = "TurnedMinus20At60x40", .aimedAt = kExtraX, .spanDeg = 2.0, .points = 60, .lines = 40,
                     .extraX = true, .xTurn = -20.0},
        TankScanKind{.name = "TurnedMinus20At300x200", .aimedAt = kExtraX, .spanDeg = 2.0, .points = 300, .lines = 200,
                     .extraX = true, .xTurn = -20.0},
        TankScanKind{.name = "TurnedMinus50At60x40Wide", .aimedAt = kExtraX, .spanDeg = 4.0, .points = 60, .lines = 40,
                     .extraX = true, .xTurn = -50.0},
        // Thin dark arms, 2 and 4 cm wide, facing the scanner and turned.
        TankScanKind{.name = "Arms2cm", .aimedAt = kExtraX, .spanDeg = 2.0, .extraX = true, .xArm = 0.02,
                     .minNearShare = 0.9},
        TankScanKind{.name = "Arms4cm", .aimedAt = kExtraX, .spanDeg = 2.0, .extraX = true, .xArm = 0.04,
                     .minNearShare = 0.9},
        TankScanKind{.name = "Arms2cmAt60x40", .aimedAt = kExtraX, .spanDeg = 2.0, .points = 60, .lines = 40,
                     .extraX = true, .xArm = 0.02},
        TankScanKind{.name = "Arms3cmAt300x200", .aimedAt = kExtraX, .spanDeg = 2.0, .points = 300, .lines = 200,
                     .extraX = true, .xArm = 0.03, .minNearShare = 0.9},
        TankScanKind{.name = "Arms3cmTurnedMinus40", .aimedAt = kExtraX, .spanDeg = 2.0, .extraX = true,
                     .xTurn = -40.0, .xArm = 0.03},
        TankScanKind{.name = "Arms4cmAt60x40Wide", .aimedAt = kExtraX, .spanDeg = 4.0, .points = 60, .lines = 40,
                     .extraX = true, .xArm = 0.04}),
    [](const auto& info) { return std::string(info.param.name); });
