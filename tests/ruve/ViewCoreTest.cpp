// The view's core: camera drags by the configured steps, direction terms by quadrant, the model
// transform, the pick colour code and the drawing order it names, colouring and visibility.
#include "ruve/LayerColouring.h"
#include "ruve/LayerPicking.h"
#include "ruve/ViewCamera.h"
#include "tests/ruve/SurveyTargetLayer.h"

#include <gtest/gtest.h>

#include <map>

using namespace ruve;

TEST(RuveViewCamera, DragsChangeTheCameraByTheirSteps)
{
    ViewCamera cam;
    cam.SetMotionMode(MotionMode::Rotate);
    cam.ButtonDown(MouseButton::Left, 100, 100);
    EXPECT_TRUE(cam.Move(110, 100));  // 10 pixels right
    EXPECT_FLOAT_EQ(cam.az, 3.0f);
    EXPECT_TRUE(cam.Move(110, 90));  // 10 up
    EXPECT_FLOAT_EQ(cam.ax, -3.0f);
    cam.ButtonUp();
    EXPECT_FALSE(cam.Move(0, 0));
    cam.ButtonDown(MouseButton::Right, 0, 0);
    cam.Move(-10, 0);
    EXPECT_FLOAT_EQ(cam.ay, -3.0f);
    cam.ButtonUp();

    cam.SetMotionMode(MotionMode::Translate);
    cam.ButtonDown(MouseButton::Right, 50, 50);
    cam.Move(50, 40);  // right drag up by 10: scale + 0.1
    EXPECT_FLOAT_EQ(cam.s, 0.9f);
    cam.ButtonDown(MouseButton::Left, 50, 40);  // both held: the left drag wins
    cam.Move(40, 30);
    EXPECT_FLOAT_EQ(cam.tx, 0.1f);
    EXPECT_FLOAT_EQ(cam.tz, -0.1f);
    EXPECT_FLOAT_EQ(cam.s, 0.9f);
    cam.Reset();
    EXPECT_EQ(cam.s, 0.8f);
    EXPECT_EQ(cam.tx, 0.0f);
    EXPECT_EQ(cam.az, 0.0f);
}

TEST(RuveViewCamera, DirectionTermsByQuadrant)
{
    const struct {
        float cx, cy, sA, sB, hc, hs;
    } cases[] = {{3, 4, -1, 1, 0.6f, 0.8f},  {3, -4, 1, 1, 0.6f, 0.8f},   {-3, -4, 1, -1, 0.6f, 0.8f},
                 {-3, 4, -1, -1, 0.6f, 0.8f}, {0, 0, -1, 1, 1.0f, 0.0f}};
    for (auto c : cases) {
        ViewCamera cam;
        cam.SetLookAt(c.cx, c.cy, 1.0f);
        cam.UpdateDirectionTerms();
        EXPECT_EQ(cam.sA, c.sA) << c.cx << "," << c.cy;
        EXPECT_EQ(cam.sB, c.sB);
        EXPECT_FLOAT_EQ(cam.hc, c.hc);
        EXPECT_FLOAT_EQ(cam.hs, c.hs);
    }
}

TEST(RuveViewCamera, ModelTransformWithoutRotationShiftsTowardsTheLookAt)
{
    ViewCamera cam;
    cam.SetLookAt(0.0f, 10.0f, 0.0f);
    cam.UpdateDirectionTerms();  // hc 0, hs 1
    const auto m = cam.ModelTransform();
    // Translate 0.35 x 0.8 x (C + (0, 1, 0)) then by -C: the point C lands at 0.28 x (0, 11, 0).
    const double y = m[1] * 0 + m[5] * 10 + m[9] * 0 + m[13];
    EXPECT_NEAR(y, 0.28 * 11, 1e-6);  // the scale is single precision
    cam.az = 90.0f;
    const auto r = cam.ModelTransform();
    // Rotating 90 degrees about z turns C - C = 0 into 0: C still lands at the same place, while
    // the origin (-C rotated: (10, 0, 0)) moves onto the x axis.
    EXPECT_NEAR(r[12], 10.0, 1e-9);
    EXPECT_NEAR(r[13], 0.28 * 11, 1e-6);
}

TEST(RuvePicking, ColourCodeIsTheRunningIndexPlusOne)
{
    const struct {
        uint32_t index;
        std::array<uint8_t, 3> rgb;
    } cases[] = {{0, {0, 0, 1}}, {254, {0, 0, 255}}, {255, {0, 1, 0}}, {0x123456, {0x12, 0x34, 0x57}},
                 {0xFFFFFE, {0xFF, 0xFF, 0xFF}}};
    for (auto c : cases) {
        EXPECT_EQ(PickColour(c.index), c.rgb) << c.index;
        EXPECT_EQ(PickedIndex(c.rgb[0], c.rgb[1], c.rgb[2]), c.index);
    }
    EXPECT_FALSE(PickedIndex(0, 0, 0));
}

TEST(RuvePicking, RunningIndexCountsOnlyDrawnPoints)
{
    LayerStore store(8);
    auto add = [&](unsigned layer, float x, bool valid) {
        DisplayPoint& p = store.Points(layer).NextSlot();
        p = DisplayPoint{};
        p.x = x;
        p.valid = valid;
        store.Points(layer).Commit();
    };
    add(0, 1, true);
    add(0, 2, false);
    add(0, 3, true);
    add(1, 100, true);  // layer 1 stays disabled
    add(2, 4, true);
    store.GetSettings(0).stored.Enabled = 1;
    store.GetSettings(2).stored.Enabled = 1;
    const float want[] = {1, 3, 4};
    for (uint32_t n = 0; n < 3; ++n) {
        ASSERT_NE(FindPointByRunningIndex(store, n), nullptr);
        EXPECT_EQ(FindPointByRunningIndex(store, n)->x, want[n]);
    }
    EXPECT_EQ(FindPointByRunningIndex(store, 3), nullptr);
    const auto table = BuildPointTable(store);
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[2]->x, 4.0f);
}

TEST(RuvePicking, SearchFindsTheFirstLitPixelOfTheSmallestSquare)
{
    std::map<std::pair<int, int>, uint32_t> lit = {{{105, 52}, 7}, {{103, 50}, 9}, {{120, 50}, 1}};
    auto read = [&](int x, int y) {
        auto it = lit.find({x, y});
        return it == lit.end() ? std::array<uint8_t, 3>{0, 0, 0} : PickColour(it->second);
    };
    EXPECT_EQ(SearchPick(100, 50, read), 9u);  // radius 3 before radius 5
    EXPECT_EQ(SearchPick(129, 41, read), 1u);  // 9 pixels away in both directions
    EXPECT_FALSE(SearchPick(130, 50, read));   // 10 away
    }

TEST(RuveColouring, ModesVisibilityAndSaturation)
{
    LayerStore store(16);
    ::LayerSettings& s = store.GetSettings(0).stored;
    s.StartColour = 0x000000;
    s.EndColour = 0x0000FF;  // red 0 -> 255
    s.ColourMode = 1;
    s.Enabled = 1;
    s.RangeMin = 0.0f;
    s.RangeMax = 10.0f;
    s.SnrLimit = 2.0f;
    const struct {
        float range, amplitude, snr;
        uint8_t saturated;
    } pts[] = {{0, 5, 3, 0}, {10, 1, 3, 0}, {5, 9, 3, 1}, {11, 2, 3, 0}, {5, 3, 1, 0}};
    for (auto p : pts) {
        DisplayPoint& d = store.Points(0).NextSlot();
        d = DisplayPoint{};
        d.range = p.range, d.amplitude = p.amplitude, d.snr = p.snr, d.saturated = p.saturated;
        store.Points(0).Commit();
    }
    LayerColouring colouring;
    colouring.UpdateLayerVisibility(store, 0);
    auto pv = store.Points(0).Points();
    EXPECT_EQ(+pv[0].valid, 1);
    EXPECT_EQ(+pv[1].valid, 1);
    EXPECT_EQ(+pv[2].valid, 0);  // saturated, not shown
    EXPECT_EQ(+pv[3].valid, 0);  // beyond the window
    EXPECT_EQ(+pv[4].valid, 0);  // under the SNR limit
    s.ShowSaturated = 1;
    colouring.UpdateLayerVisibility(store, 0);
    EXPECT_EQ(+pv[2].valid, 1);

    colouring.BuildColorTables(store, 0);
    EXPECT_EQ(+pv[0].red, 0);
    EXPECT_EQ(+pv[1].red, 255);
    EXPECT_EQ(+pv[2].red, 255);  // saturated: red
    EXPECT_EQ(+pv[2].blue, 0);
    s.ColourMode = 3;
    colouring.BuildColorTables(store, 0);
    // Amplitudes 5, 1, 2, 3 (the saturated one aside): ranks 3, 0, 1, 2 of 4.
    EXPECT_EQ(+pv[1].red, 0);
    EXPECT_EQ(+pv[0].red, 192);
}

TEST(RuvePicking, PointTexts)
{
    DisplayPoint p;
    p.x = 1.5f, p.y = -2.25f, p.z = 3.0f, p.azimuth = 10.5f, p.elevation = -4.0f;
    p.range = 4.125f, p.snr = 37.4f, p.saturated = 1, p.peakPosition = 120.5f;
    const auto lines = PointInfoLines(p);
    EXPECT_EQ(lines[0], "1.5000, -2.2500, 3.0000");
    EXPECT_EQ(lines[1], "10.5000, -4.0000 El");
    EXPECT_EQ(lines[2], "4.125, 37, Y");
    EXPECT_EQ(lines[3], "120.5000");
    DisplayPoint q;
    q.x = 4.5f, q.y = 1.75f, q.z = 3.0f;
    EXPECT_EQ(FirstPointText(p), "First Pt (XYZ): 1.500, -2.250, 3.000");
    EXPECT_EQ(SecondPointText(q, p), "Second Pt (XYZ): 4.500, 1.750, 3.000    Dist(m): 5.000");
}

// The target modes' search on the drawn points of the enabled layers: from a pick anywhere on
// the plate (its centre, a dark corner, behind another layer's points) the picked point moves to
// the plate's centre and is marked, the edge points are marked; off the plate, without contrast
// or past the drawn points nothing changes.
TEST(RuvePicking, TargetSearchMovesThePickedPointToTheCentre)
{
    enum Pick { kCentre, kCorner, kOff, kPast };
    const struct {
        const char* what;
        bool layer0Enabled;  // layer 0 holds 100 points before the target's layer 2
        bool layer0Visible;  // and they are drawn
        bool contrast;
        Pick pick;
        bool found;
    } cases[] = {
        {"the centre of the target", false, true, true, kCentre, true},
        {"the dark corner of the target", false, true, true, kCorner, true},
        {"the same behind the drawn points of layer 0", true, true, true, kCorner, true},
        {"the same behind the hidden points of layer 0", true, false, true, kCentre, true},
        {"no contrast: no edges", false, true, false, kCentre, false},
        {"a pick on the wall behind", false, true, true, kOff, false},
        {"past the drawn points", false, true, true, kPast, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LayerStore store(6000);
        for (int i = 0; i < 100; ++i) {
            DisplayPoint& p = store.Points(0).NextSlot();
            p = DisplayPoint{};
            p.x = 40.0f;  // far from the target
            p.valid = c.layer0Visible;
            store.Points(0).Commit();
        }
        store.GetSettings(0).stored.Enabled = c.layer0Enabled;
        const ruvetest::SurveyTargetPicks picks = ruvetest::AddSurveyTarget(store, 2, c.contrast);
        const uint32_t before = c.layer0Enabled && c.layer0Visible ? 100 : 0;
        const uint32_t inLayer = c.pick == kCentre   ? picks.centre
                                 : c.pick == kCorner ? picks.corner
                                 : c.pick == kOff    ? picks.offTarget
                                                     : 100'000;
        const uint32_t n = before + inLayer;
        const std::vector<DisplayPoint> was(store.Points(2).Points().begin(), store.Points(2).Points().end());

        const std::optional<TargetCentre> found = FindTarget(store, n);
        ASSERT_EQ(found.has_value(), c.found);
        const auto now = store.Points(2).Points();
        if (!c.found) {
            for (size_t i = 0; i < was.size(); ++i) {
                ASSERT_EQ(now[i].x, was[i].x);
                ASSERT_EQ(now[i].z, was[i].z);
                ASSERT_EQ(+now[i].red, +was[i].red);
            }
            continue;
        }
        // Within a centimetre: the points lie 0.9 cm apart on the plate.
        EXPECT_NEAR(found->x, ruvetest::kTargetX, 0.01f);
        EXPECT_NEAR(found->y, ruvetest::kTargetY, 0.01f);
        EXPECT_NEAR(found->z, ruvetest::kTargetZ, 0.01f);
        // Both edges, across the plate.
        EXPECT_GE(found->edgePoints.size(), 40u);
        // The picked point sits on the centre in the marker's colour; the edges are marked.
        const DisplayPoint& picked = now[inLayer];
        EXPECT_EQ(picked.x, found->x);
        EXPECT_EQ(picked.y, found->y);
        EXPECT_EQ(picked.z, found->z);
        EXPECT_EQ((std::array<uint8_t, 3>{picked.red, picked.green, picked.blue}), kTargetMarker);
        const std::vector<DisplayPoint*> table = BuildPointTable(store);
        for (uint32_t e : found->edgePoints) {
            if (table[e] == &picked)
                continue;
            EXPECT_EQ((std::array<uint8_t, 3>{table[e]->red, table[e]->green, table[e]->blue}),
                      (std::array<uint8_t, 3>{255, 1, 0}));
            EXPECT_EQ(table[e]->x, was[table[e] - now.data()].x);  // edges keep their place
            EXPECT_LE(std::hypot(table[e]->x - ruvetest::kTargetX, table[e]->z - ruvetest::kTargetZ), 0.22f);
        }
        // Layer 0's points are untouched.
        for (const DisplayPoint& p : store.Points(0).Points())
            EXPECT_EQ(+p.red, 0);
    }
}
