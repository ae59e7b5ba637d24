// The layer renderer: colour tables, the equalised and range colourings, visibility, counts and
// lookups without a window; the layers' vertex buffers, markers and the picking colours in a
// real view under xvfb-run.
#include "point_viewer/window/CChildView.h"
#include "point_viewer/window/LayerRenderer.h"

#include "tests/guikit/GuiTestSupport.h"

#include <GL/gl.h>
#include <GL/glu.h>
#include <QApplication>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

using namespace pollenar;

namespace {

// Records of room per layer store. One record of an array stays spare, so the most a test can
// append to a layer is 69,999.
constexpr uint32_t kRoom = 70'000;

// Channels as ints, so that they compare with the plain numbers written in the tests and print as
// numbers when a check fails.
std::array<int, 3> RgbOf(const Color& c) { return {c.Red(), c.Green(), c.Blue()}; }

class Layers : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so settings changed by one test do not reach the
    // next.
    void SetUp() override
    {
        ASSERT_TRUE(store.AllocatePoints());
        ::LayerSettings& s = Stored(0);
        // Colours are packed with red in the lowest byte, then green, then blue. Black to white
        // makes the three tables equal, so the tests can look up one grey in table 0 and expect it
        // in all three channels.
        s.StartColour = 0x00000000u;  // black to white
        s.EndColour = 0x00FFFFFFu;
        // Fill spreads its ranges over exactly this window, ends included, so its points fall
        // inside it.
        s.RangeMin = 1.0f;
        s.RangeMax = 11.0f;
        s.PointSize = 3;
        s.Enabled = 1;
    }

    ::LayerSettings& Stored(int layer) { return store.GetLayer(layer)->stored; }

    // n valid points with amplitude, SNR and range rising with the index.
    void Fill(int layer, uint32_t n)
    {
        PtArray& points = *store.Points(layer);
        // Append adds behind the records already there; without the reset a second Fill would
        // lengthen the layer instead of replacing it.
        points.SetCount(0);
        for (uint32_t i = 0; i < n; ++i) {
            ProcessedPoint p;
            // The three periods 7, 5 and 3 share no factor, so the positions repeat only after 105
            // points. Two points of a smaller fill can still land on the same pixel, one behind
            // the other.
            p.x = static_cast<float>(i % 7) - 3.0f;
            p.y = static_cast<float>(i % 5) - 2.0f;
            p.z = static_cast<float>(i % 3) - 1.0f;
            // Amplitude and SNR equal the index, so a point's index is also its place in the
            // sorted values.
            p.amplitude = static_cast<float>(i);
            p.snr = static_cast<float>(i);
            // Runs from 1 to 11 in equal steps: three points get 1, 6 and 11. The max keeps a fill
            // of one point from dividing zero by zero; that point gets range 1.
            p.range = 1.0f + static_cast<float>(i) * 10.0f / static_cast<float>(std::max<uint32_t>(n - 1, 1));
            p.valid = 1;
            // A failed ASSERT in a helper returns from the helper alone; the calling test carries
            // on with a shorter layer.
            ASSERT_TRUE(points.Append(&p, 1));
        }
    }

    ProcessedPoint& At(int layer, uint32_t i) { return (*store.Points(layer))[i]; }

    // Declared before the renderer, which is constructed from it: members are built in this order
    // and destroyed in reverse, so the store outlives the renderer.
    LayerStore store{kRoom};
    LayerRenderer renderer{store};
};

}  // namespace

TEST_F(Layers, ColourTablesStartOneStepPastTheStartColourAndReachTheEndAt254)
{
    Stored(0).StartColour = 0x00FF0A00u;  // red 0, green 10, blue 255
    Stored(0).EndColour = 0x0000FF64u;    // red 100, green 255, blue 0
    renderer.BuildColorTables(0);
    EXPECT_EQ(renderer.Table(0)[0], 0);  // 100 / 255 of a step, cut
    // Each entry moves 1/255 of the way from start to end. For green that is 245 / 255, so entry 0
    // is 10.96, cut to 10.
    EXPECT_EQ(renderer.Table(1)[0], 10);
    // Blue falls by one whole unit per entry, from 255 to 254 in the first.
    EXPECT_EQ(renderer.Table(2)[0], 254);
    // Entry 254 is 255 steps from the start, which is exactly the end colour.
    EXPECT_EQ(renderer.Table(0)[254], 100);
    EXPECT_EQ(renderer.Table(1)[254], 255);
    EXPECT_EQ(renderer.Table(2)[254], 0);
    // Entry 255 lies one step beyond the end colour: green would be 255.96 and blue -1, so the
    // values have to be held within 0 to 255.
    EXPECT_EQ(renderer.Table(1)[255], 255);  // clamped
    EXPECT_EQ(renderer.Table(2)[255], 0);
}

TEST_F(Layers, EqualisedColouringSharesEntriesByRunLength)
{
    struct Case {
        uint32_t points;
        uint32_t perEntry;
        int lastEntry;
    };
    // The run length is the point count / 256, plus 0.5, cut, plus 1. For 127 points that is 0.996
    // cut to 0, plus 1, so each point has its own entry; 128 points would already share in pairs.
    // For 1000 it is 4.406 cut to 4, plus 1, so 5, and the last point takes entry 999 / 5 = 199.
    for (const Case c : {Case{100, 1, 99}, Case{127, 1, 126}, Case{256, 2, 127}, Case{1000, 5, 199}}) {
        SCOPED_TRACE(c.points);
        Fill(0, c.points);
        // Mode 3 ranks by amplitude, which Fill sets to the index, so i below is the rank.
        Stored(0).ColourMode = 3;
        renderer.BuildColorTables(0);
        for (uint32_t i = 0; i < c.points; ++i) {
            const int entry = static_cast<int>(std::min<uint32_t>(i / c.perEntry, 255));
            const uint8_t grey = renderer.Table(0)[entry];
            ASSERT_EQ(RgbOf(At(0, i).colour), (std::array<int, 3>{grey, grey, grey})) << i;
        }
        // Checks the top of the ranking against a number written out in the case, apart from the
        // division used in the loop.
        EXPECT_EQ(At(0, c.points - 1).colour.Red(), renderer.Table(0)[c.lastEntry]);
    }
}

// Large layers, values of every sign and many ties across the runs' borders: each valid point
// takes the entry of its place in the values sorted ascending, equal values in array order.
TEST(EqualisedColouring, FollowsTheValuesSortedWithTiesInArrayOrder)
{
    // More than 65,536 points, so the indices do not fit in 16 bits.
    constexpr uint32_t kPoints = 70'000;
    struct Case {
        const char* name;
        float (*value)(uint32_t i);
    };
    // The two zeros compare equal although their bits differ, so they count as ties and stay in
    // array order among each other; an ordering by bit pattern would split them. The few distinct
    // values give ties thousands of points long, which cross many runs.
    const Case cases[] = {
        {"few distinct values", [](uint32_t i) { return static_cast<float>((i * 7919u) % 13u); }},
        {"negative and positive",
         [](uint32_t i) { return static_cast<float>(static_cast<int>((i * 2654435761u) % 2001u) - 1000) * 0.37f; }},
        {"both zeros among small values",
         [](uint32_t i) { return i % 3 == 0 ? (i % 2 ? -0.0f : 0.0f) : static_cast<float>(i % 5) - 2.0f; }},
        {"wide magnitudes",
         [](uint32_t i) {
             // Gives 1 to 17 times a power of two from -100 to 99, which stays finite and far from
             // the smallest floats.
             return std::ldexp(1.0f + static_cast<float>(i % 17), static_cast<int>((i * 40503u) % 200u) - 100);
         }},
        {"falling", [](uint32_t i) { return -static_cast<float>(i); }},
    };
    LayerStore store(kPoints + 1);  // an array keeps one record spare
    ASSERT_TRUE(store.AllocatePoints());
    LayerRenderer renderer(store);
    ::LayerSettings& stored = store.GetLayer(0)->stored;
    stored.StartColour = 0x00000000u;
    stored.EndColour = 0x00FFFFFFu;
    // Mode 2 ranks by SNR and mode 3 by amplitude; the values go into the matching field alone.
    for (const uint32_t mode : {2u, 3u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (mode == 2 ? " by SNR" : " by intensity"));
            PtArray& points = *store.Points(0);
            std::vector<ProcessedPoint> block(kPoints);
            std::vector<std::pair<float, uint32_t>> expected;
            for (uint32_t i = 0; i < kPoints; ++i) {
                ProcessedPoint& p = block[i];
                (mode == 2 ? p.snr : p.amplitude) = c.value(i);
                // Each 11th point is hidden and each 23rd saturated, so point 0 and each 253rd are
                // both. The ranking has to leave all of these out.
                p.valid = i % 11 != 0 ? 1 : 0;
                p.saturated = i % 23 == 0 ? 1 : 0;
                // A colour that the black to white table cannot give, as its channels differ; a
                // point still showing it was not painted.
                p.colour.Set(1, 2, 3);
                if (p.valid && !p.saturated)
                    expected.emplace_back(c.value(i), i);
            }
            points.SetCount(0);
            ASSERT_TRUE(points.Append(block));
            stored.ColourMode = mode;
            renderer.BuildColorTables(0);
            // The pairs were collected in array order and only the value is compared, so the
            // stable sort leaves ties in that order. A plain sort could swap them.
            std::stable_sort(expected.begin(), expected.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            // Of the 70,000 points 60,869 are ranked: 237.77 + 0.5 is cut to 238, plus 1 gives
            // runs of 239. The last point, at place 60,868, then takes entry 254.
            const auto run = static_cast<std::size_t>(expected.size() / 256.0 + 0.5) + 1;
            for (std::size_t j = 0; j < expected.size(); ++j) {
                const int entry = static_cast<int>(std::min<std::size_t>(j / run, 255));
                const uint8_t grey = renderer.Table(0)[entry];
                ASSERT_EQ(RgbOf(points[expected[j].second].colour), (std::array<int, 3>{grey, grey, grey}))
                    << "point " << expected[j].second << " sorted " << j;
            }
            // Steps through the hidden points. Those also divisible by 23 are saturated and turn
            // red even while hidden; the others keep the colour they came with.
            for (uint32_t i = 0; i < kPoints; i += 11)
                ASSERT_EQ(RgbOf(points[i].colour),
                          (i % 23 == 0 ? std::array<int, 3>{255, 0, 0} : std::array<int, 3>{1, 2, 3}))
                    << i;
        }
    }
}

TEST_F(Layers, SaturatedPointsAreRedInEveryModeAndHiddenPointsKeepTheirColour)
{
    for (const uint32_t mode : {1u, 2u, 3u}) {
        SCOPED_TRACE(mode);
        Fill(0, 10);
        At(0, 3).saturated = 1;
        // Point 4 is both saturated and hidden: the red does not depend on the valid flag. Point 5
        // is hidden only and must keep its own colour.
        At(0, 4).saturated = 1;
        At(0, 4).valid = 0;
        At(0, 5).valid = 0;
        At(0, 5).colour.Set(1, 2, 3);
        Stored(0).ColourMode = mode;
        renderer.BuildColorTables(0);
        EXPECT_EQ(RgbOf(At(0, 3).colour), (std::array<int, 3>{255, 0, 0}));
        EXPECT_EQ(RgbOf(At(0, 4).colour), (std::array<int, 3>{255, 0, 0}));
        EXPECT_EQ(RgbOf(At(0, 5).colour), (std::array<int, 3>{1, 2, 3}));
    }
}

TEST_F(Layers, RangeColouringSpansTheWindow)
{
    Fill(0, 3);  // ranges 1, 6 and 11: the window's ends and middle
    Stored(0).ColourMode = 1;
    renderer.BuildColorTables(0);
    EXPECT_EQ(At(0, 0).colour.Red(), renderer.Table(0)[0]);
    // Range 6 is half way through the window from 1 to 11, and 0.5 * 255 = 127.5 is cut to entry
    // 127.
    EXPECT_EQ(At(0, 1).colour.Red(), renderer.Table(0)[127]);
    EXPECT_EQ(At(0, 2).colour.Red(), renderer.Table(0)[255]);
    // A window of no width gives entry 0 instead of a wild index.
    Stored(0).RangeMax = Stored(0).RangeMin;
    renderer.BuildColorTables(0);
    EXPECT_EQ(At(0, 1).colour.Red(), renderer.Table(0)[0]);
}

TEST_F(Layers, VisibilityBoundsAreInclusiveAndNaNIsHidden)
{
    Stored(0).SnrLimit = 2.0f;
    renderer.BuildColorTables(0);
    struct Case {
        const char* name;
        float range, snr;
        bool saturated, showSaturated;
        bool visible;
    };
    // A comparison with NaN is false, so a NaN range is neither below the minimum nor above the
    // maximum. It is hidden only if the check asks whether the range lies inside the window.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"at range min", 1.0f, 5.0f, false, false, true},   {"at range max", 11.0f, 5.0f, false, false, true},
        {"at the SNR limit", 5.0f, 2.0f, false, false, true}, {"below range", 0.999f, 5.0f, false, false, false},
        {"below the SNR limit", 5.0f, 1.99f, false, false, false}, {"NaN range", nan, 5.0f, false, false, false},
        {"saturated hidden", 5.0f, 5.0f, true, false, false}, {"saturated shown", 5.0f, 5.0f, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stored(0).ShowSaturated = c.showSaturated ? 1 : 0;
        ProcessedPoint p;
        p.range = c.range;
        p.snr = c.snr;
        p.saturated = c.saturated ? 1 : 0;
        p.valid = 1;
        // The record is a local one, not part of the store: the outcome rests on the layer's
        // settings and the record handed in, and is written back to its valid flag.
        renderer.UpdatePointVisibility(0, p);
        EXPECT_EQ(p.valid != 0, c.visible);
    }
}

TEST_F(Layers, CountsAndLookupsFollowTheShownLayers)
{
    // A number that is no layer gives -1, which tells it apart from the 0 of a layer that shows
    // nothing.
    EXPECT_EQ(renderer.GetDisplayedCount(5), -1);
    EXPECT_EQ(renderer.GetDisplayedCount(-1), -1);
    EXPECT_EQ(renderer.GetDisplayedCount(1), 0);  // not enabled
    Fill(0, 10);
    At(0, 2).valid = 0;
    // The totals and lookups come from what was last built for drawing, not from the store, so the
    // ten filled points do not count before a frame.
    EXPECT_EQ(renderer.GetTotalPointCount(), 0u);  // not built yet
    EXPECT_EQ(renderer.FindDisplayedPoint(0), nullptr);
    float x0, x1, y0, y1, z0, z1;
    double i0, i1;
    // Starts at a wrong value, so the 0 expected below must have been written by the failing call.
    uint32_t count = 7;
    EXPECT_FALSE(renderer.GetExtents(x0, x1, y0, y1, z0, z1, i0, i1, count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(x0, 0.0f);
    EXPECT_EQ(z1, 0.0f);
}

// ---- in a view -------------------------------------------------------------------------------

namespace {

class RenderedLayers : public Layers {
protected:
    void SetUp() override
    {
        // The override replaces the base SetUp, so the store's points and the layer's settings
        // have to be set up by this call.
        Layers::SetUp();
        if (!qApp)
            GTEST_SKIP() << "no X display: run the OpenGL view tests under xvfb-run -a";
        view.SetRenderer(&renderer);
        // Only the layers' points: the grids, markers and overlays stay out of the pixels looked at.
        pollenar::ViewDecorations& quiet = view.Decorations();
        quiet.layersOverlayShown = quiet.wcoGridShown = quiet.lapMarkerShown = quiet.poiMarkerShown = false;
        view.EnableLayerDrawing();
        view.resize(320, 240);
        view.show();
        // The helpers below need a valid context and a frame to count from, so wait for both.
        ASSERT_TRUE(guitest::WaitUntil([&] { return view.isValid() && view.FramesPainted() > 0; }));
        view.Camera().distance = 20.0;
    }

    // The application marks a layer dirty after every fill; so do the tests, unless told.
    void Frame(bool markDirty = true)
    {
        if (markDirty)
            renderer.MarkDirty(-1);
        // Read before the redraw is asked for: if the frame were painted at once, a count taken
        // afterwards would already include it and the wait would run out.
        const int before = view.FramesPainted();
        view.Redraw();
        ASSERT_TRUE(guitest::WaitUntil([&] { return view.FramesPainted() > before; }));
    }

    // Where the view puts a world point, in window pixels from the bottom (the camera's passes
    // as the view sets them up).
    std::array<double, 2> Project(const ProcessedPoint& p)
    {
        // The matrix calls work on the current context, so the view's must be current. It is
        // released again at the end, and a caller that goes on with GL calls has to make it
        // current anew.
        view.makeCurrent();
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        gluPerspective(view.Camera().fieldOfView, view.AspectRatio(), view.Camera().nearPlane, view.Camera().farPlane);
        const Vec3d& e = view.Camera().eye;
        const Vec3d& l = view.Camera().lap;
        // The camera is multiplied onto the projection matrix and the model matrix stays the
        // identity. gluProject applies both in turn, so the result is the same as with the camera
        // in the model matrix.
        gluLookAt(e[0], e[1], e[2], l[0], l[1], l[2], 0, 0, 1);
        GLdouble model[16], projection[16];
        const GLint viewport[4] = {0, 0, view.ClientWidth(), view.ClientHeight()};
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        glGetDoublev(GL_MODELVIEW_MATRIX, model);
        glGetDoublev(GL_PROJECTION_MATRIX, projection);
        GLdouble x = 0, y = 0, z = 0;
        gluProject(p.x, p.y, p.z, model, projection, viewport, &x, &y, &z);
        view.doneCurrent();
        return {x, y};
    }

    std::array<int, 3> PixelAt(const std::array<double, 2>& at)
    {
        // The cast cuts the fraction, which picks the pixel holding the point: 160.7 lies in pixel
        // 160.
        const auto rgb = view.ReadPixelsRgb(static_cast<int>(at[0]), static_cast<int>(at[1]), 1, 1);
        // No colour has a channel of -1, so a read that fails cannot match an expected one.
        return rgb.size() == 3 ? std::array<int, 3>{rgb[0], rgb[1], rgb[2]} : std::array<int, 3>{-1, -1, -1};
    }

    // A member of the derived class, so it is destroyed before the renderer in the base class that
    // it was given.
    CChildView view;
};

}  // namespace

TEST_F(RenderedLayers, ValidPointsAreDrawnInTheirColourWhereGluProjectPutsThem)
{
    Fill(0, 30);
    Stored(0).ColourMode = 1;
    renderer.BuildColorTables(0);
    // Hidden after the colouring, so the record keeps its colour but must not be drawn.
    At(0, 4).valid = 0;
    Frame();
    EXPECT_TRUE(renderer.IsBuilt(0));
    EXPECT_EQ(renderer.GetDisplayedCount(0), 29);
    // The total counts the hidden record too, unlike the displayed count of 29.
    EXPECT_EQ(renderer.GetTotalPointCount(), 30u);
    int lit = 0;
    for (uint32_t i = 0; i < 30; ++i) {
        if (!At(0, i).valid)
            continue;
        const auto px = PixelAt(Project(At(0, i)));
        // Points that share a pixel with a nearer one show that one's colour; most are alone.
        lit += px == RgbOf(At(0, i).colour) ? 1 : 0;
    }
    EXPECT_GE(lit, 20);
    view.GrabFrame().save(guitest::ScreenshotPath("pollenar_layer_by_range.png"));
}

TEST_F(RenderedLayers, MarkerPointsAreDrawnLargerAndInvalidLayersBuildEmptyLists)
{
    Fill(0, 2);
    At(0, 0).x = -4.0f;
    // The colours are set by hand and BuildColorTables is not called here, so they reach the
    // picture as they are. The marker colour differs from the red of saturated points by one step
    // of blue.
    At(0, 0).colour.Set(255, 0, 1);  // the marker colour
    At(0, 1).x = 4.0f;
    At(0, 1).colour.Set(0, 255, 0);
    Stored(0).PointSize = 1;
    Fill(1, 5);
    Stored(1).Enabled = 1;
    // All five records stay in the layer but are hidden: it must count as built, with nothing to
    // show.
    store.Points(1)->SetAllValid(0);
    Frame();
    EXPECT_EQ(renderer.GetDisplayedCount(1), 0);
    EXPECT_TRUE(renderer.IsBuilt(1));
    const auto marker = Project(At(0, 0));
    const auto plain = Project(At(0, 1));
    // Three pixels off the centre the 8-pixel marker is still lit, the 1-pixel point is not.
    EXPECT_EQ(PixelAt({marker[0] + 3, marker[1]}), (std::array<int, 3>{255, 0, 1}));
    EXPECT_EQ(PixelAt(plain), (std::array<int, 3>{0, 255, 0}));
    EXPECT_EQ(PixelAt({plain[0] + 3, plain[1]}), (std::array<int, 3>{0, 0, 0}));
}

TEST_F(RenderedLayers, PickingColoursNameTheDisplayedPointsFromOne)
{
    Fill(0, 6);
    At(0, 1).valid = 0;
    Frame();  // builds the buffers
    view.makeCurrent();
    view.RenderScene(GL_SELECT);
    const auto first = Project(At(0, 0));
    // Project has released the context, and glReadPixels needs it to read the picking picture.
    view.makeCurrent();
    std::array<uint8_t, 3> rgb{};
    glReadPixels(static_cast<int>(first[0]), static_cast<int>(first[1]), 1, 1, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
    view.doneCurrent();
    // The number is written with its low byte in blue. Counting from one means that no point gets
    // black.
    EXPECT_EQ(rgb, (std::array<uint8_t, 3>{0, 0, 1}));
    // The index a colour names is the displayed point the lookups give.
    EXPECT_EQ(renderer.FindDisplayedPoint(0), &At(0, 0));
    // Record 1 is hidden and takes no number, so the second displayed point is record 2.
    EXPECT_EQ(renderer.FindDisplayedPoint(1), &At(0, 2));
    renderer.BuildDisplayedPointTable();
    EXPECT_EQ(renderer.GetPointByIndex(1), &At(0, 2));
    // Five of the six points are displayed, with indices 0 to 4, so 5 is the first one past the
    // end.
    EXPECT_EQ(renderer.GetPointByIndex(5), nullptr);
}

TEST_F(RenderedLayers, ASmallerLoadHidesTheRecordsBeyondItsCount)
{
    Fill(0, 40);
    Frame();
    EXPECT_EQ(renderer.GetDisplayedCount(0), 40);
    store.Points(0)->SetCount(10);  // a smaller file loaded into the same room
    renderer.MarkDirty(0);
    Frame();
    EXPECT_EQ(renderer.GetDisplayedCount(0), 10);
    float x0, x1, y0, y1, z0, z1;
    double i0, i1;
    uint32_t count = 0;
    ASSERT_TRUE(renderer.GetExtents(x0, x1, y0, y1, z0, z1, i0, i1, count));
    EXPECT_EQ(count, 10u);
    // Fill sets the amplitude to the index, so the highest among the first ten is 9; a leftover
    // record would raise it to as much as 39.
    EXPECT_EQ(i1, 9.0);
    std::array<LayerInfo, kLayerCount> info{};
    // Set after the last frame, so the name reported below is the layer's present one and not one
    // kept from the build.
    store.GetLayer(0)->fileName = "scan.las";
    renderer.GetLayerInfo(info);
    EXPECT_STREQ(info[0].fileName, "scan.las");
    EXPECT_EQ(info[0].built, 1);
    EXPECT_EQ(info[1].enabled, 0);
}

// After each change, the next frame shows what the layer now holds, drawn from its buffer: new
// colours once it is marked dirty (and the old picture until then), nothing once it is emptied,
// hidden or switched off, and no buffer left once it is dropped after a failed load.
TEST_F(RenderedLayers, TheNextFrameShowsWhatTheLayerNowHolds)
{
    constexpr uint32_t kPoints = 5;
    struct Case {
        const char* name;
        std::function<void()> change;
        bool markDirty;
        bool drawn;  // the points show at all
        bool keepsBuffer;
        int32_t displayed;
    };
    const Case cases[] = {
        {"recoloured by intensity",
         [this] {
             Stored(0).ColourMode = 3;
             Stored(0).StartColour = 0x00FF0000u;  // blue to yellow
             Stored(0).EndColour = 0x0000FFFFu;
             renderer.BuildColorTables(0);
         },
         true, true, true, 5},
        {"recoloured, not marked dirty yet",
         [this] {
             // The records get new colours here while the buffer still holds the old ones, so the
             // picture must not change yet.
             Stored(0).ColourMode = 3;
             Stored(0).StartColour = 0x00FF0000u;
             renderer.BuildColorTables(0);
         },
         false, true, true, 5},
        {"emptied", [this] { store.Points(0)->SetCount(0); }, true, false, true, 0},
        {"every point hidden", [this] { store.Points(0)->SetAllValid(0); }, true, false, true, 0},
        {"switched off", [this] { Stored(0).Enabled = 0; }, true, false, true, 0},
        {"dropped after a failed load",
         [this] {
             // The flag alone, as in the case before, keeps the buffer; the call to ClearBuilt is
             // what makes it go.
             Stored(0).Enabled = 0;
             renderer.ClearBuilt(0);
         },
         true, false, false, 0},
    };
    QOpenGLFunctions* gl = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case leaves the layer changed, some switched off or empty, so all settings and
        // points are set again before the next.
        Stored(0).Enabled = 1;
        Stored(0).ColourMode = 1;
        Stored(0).StartColour = 0x000000FFu;  // red to green by range
        Stored(0).EndColour = 0x0000FF00u;
        Fill(0, kPoints);
        // Point i gets 5 - i, so the ranking by intensity runs against the one by range: point 0
        // takes entry 0 by range but entry 4 by intensity.
        for (uint32_t i = 0; i < kPoints; ++i)
            At(0, i).amplitude = static_cast<float>(kPoints - i);  // intensity falls as range rises
        renderer.BuildColorTables(0);
        Frame();
        const GLuint buffer = renderer.LayerBuffer(0);
        ASSERT_NE(buffer, 0u);
        // Places and colours are taken before the change, so that the same pixels can be looked at
        // afterwards even if the points are no longer drawn.
        std::vector<std::array<double, 2>> at;
        std::vector<std::array<int, 3>> before;
        for (uint32_t i = 0; i < kPoints; ++i) {
            at.push_back(Project(At(0, i)));
            before.push_back(RgbOf(At(0, i).colour));
            ASSERT_EQ(PixelAt(at.back()), before.back()) << i;
        }

        c.change();
        Frame(c.markDirty);

        EXPECT_EQ(renderer.GetDisplayedCount(0), c.displayed);
        int recoloured = 0;
        for (uint32_t i = 0; i < kPoints; ++i) {
            // Black where nothing is drawn, the records' present colours after a rebuild, and the
            // earlier colours while the buffer is out of date.
            const std::array<int, 3> expected = !c.drawn      ? std::array<int, 3>{0, 0, 0}
                                                : c.markDirty ? RgbOf(At(0, i).colour)
                                                              : before[i];
            EXPECT_EQ(PixelAt(at[i]), expected) << i;
            recoloured += RgbOf(At(0, i).colour) != before[i] ? 1 : 0;
        }
        if (c.drawn) {
            // If the colours had hardly changed, the old and the new picture would look alike and
            // the pixel checks would prove nothing.
            EXPECT_GE(recoloured, 3);  // the picture to tell apart from the old one
        }
        view.makeCurrent();
        gl = QOpenGLContext::currentContext()->functions();
        EXPECT_EQ(renderer.LayerBuffer(0) != 0, c.keepsBuffer);
        // The check above asks the renderer, this one asks GL about the name noted before the
        // change: a dropped buffer must be deleted as well as forgotten.
        EXPECT_EQ(gl->glIsBuffer(buffer) == GL_TRUE, c.keepsBuffer);
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        view.doneCurrent();
    }
}

// The buffer holds the drawn points in array order, 16 bytes each: x, y, z as floats, then red,
// green, blue and an opaque alpha; hidden points leave no gap.
TEST_F(RenderedLayers, TheBufferHoldsTheDrawnPointsInArrayOrder)
{
    // The largest load that fits, as one record of the room stays spare.
    constexpr uint32_t kPoints = kRoom - 1;
    std::vector<ProcessedPoint> block(kPoints);
    for (uint32_t i = 0; i < kPoints; ++i) {
        ProcessedPoint& p = block[i];
        // Most of these points lie outside the picture, which does not matter: the buffer is read
        // back, not the pixels.
        p.x = static_cast<float>(i) * 0.001f;
        p.y = -static_cast<float>(i % 101);
        p.z = 0.5f;
        // Red and green carry the low two bytes of the index, so a record in the wrong place shows
        // up by its colour.
        p.colour.Set(static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i * 7));
        p.valid = i % 3 != 1 ? 1 : 0;
        p.saturated = i % 5 == 0 ? 1 : 0;  // hidden: the layer does not show saturated points
    }
    // The loop marked record 0 as saturated, since 0 divides by 5; the reset clears that so it is
    // drawn first.
    block[0] = {};
    block[0].x = 1.5f;
    block[0].y = -2.0f;
    block[0].z = 0.25f;
    block[0].colour.Set(10, 20, 30);
    block[0].valid = 1;
    // 16,500 divides by 5 and was marked saturated, so the flag is cleared below. The marker must
    // keep its place in array order and not be moved to an end of the buffer.
    block[16'500].colour.Set(255, 0, 1);  // a marker among the others
    block[16'500].saturated = 0;
    block[16'500].valid = 1;
    store.Points(0)->SetCount(0);
    ASSERT_TRUE(store.Points(0)->Append(block));
    Stored(0).ShowSaturated = 0;
    Frame();

    // Built from the local block and not from the store, so it does not depend on anything done to
    // the stored records.
    std::vector<ProcessedPoint> drawn;
    for (const ProcessedPoint& p : block)
        if (p.valid && !p.saturated)
            drawn.push_back(p);
    // Must hold before the read below: a request longer than the buffer is a GL error and would
    // leave the bytes at zero.
    ASSERT_EQ(renderer.GetDisplayedCount(0), static_cast<int32_t>(drawn.size()));

    view.makeCurrent();
    using GetBufferSubData = void (*)(GLenum, GLintptr, GLsizeiptr, void*);
    // QOpenGLFunctions covers the OpenGL ES 2 calls, which have no way to read a buffer back, so
    // the desktop function is looked up by name in the current context.
    const auto read =
        reinterpret_cast<GetBufferSubData>(QOpenGLContext::currentContext()->getProcAddress("glGetBufferSubData"));
    ASSERT_NE(read, nullptr);
    QOpenGLFunctions& gl = *QOpenGLContext::currentContext()->functions();
    std::vector<uint8_t> bytes(drawn.size() * 16);
    gl.glBindBuffer(GL_ARRAY_BUFFER, renderer.LayerBuffer(0));
    read(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(bytes.size()), bytes.data());
    gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    view.doneCurrent();

    // The floats are exact in binary and stored low byte first: 1.5 is 0x3FC00000, -2 is
    // 0xC0000000 and 0.25 is 0x3E800000. The colour bytes follow at offset 12.
    const std::vector<uint8_t> first = {0x00, 0x00, 0xC0, 0x3F, 0x00, 0x00, 0x00, 0xC0,
                                        0x00, 0x00, 0x80, 0x3E, 10,   20,   30,   0xFF};
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 16), first);
    for (std::size_t k = 0; k < drawn.size(); ++k) {
        const ProcessedPoint& p = drawn[k];
        float xyz[3];
        // Copied out because the bytes are not float objects and may not be read through a float
        // pointer.
        std::memcpy(xyz, &bytes[k * 16], sizeof xyz);
        const uint8_t* rgba = &bytes[k * 16 + 12];
        // Exact equality is right here, as the coordinates are copied into the buffer and not
        // computed.
        ASSERT_EQ((std::array<float, 3>{xyz[0], xyz[1], xyz[2]}), (std::array<float, 3>{p.x, p.y, p.z})) << k;
        ASSERT_EQ((std::array<int, 4>{rgba[0], rgba[1], rgba[2], rgba[3]}),
                  (std::array<int, 4>{p.colour.Red(), p.colour.Green(), p.colour.Blue(), 255}))
            << k;
    }
}
