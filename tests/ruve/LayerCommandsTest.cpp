// The menu commands' work on the layers: the loader by file kind through a stand-in builder,
// the extent, the LAS and XYZ exports of visible points only, and the layer statistics.
#include "ruve/LayerCommands.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <vector>

using namespace ruve;
namespace fs = std::filesystem;

namespace {

struct StandInBuilder : PointCloudBuilder {
    std::string opened;  // "las", "klr" or "raw"
    fs::path path;
    // -1 stands for no build started; 0 could not, because it is a valid layer index.
    int started = -1;
    bool opens = true;
    void SetFilePath(const fs::path& p) override { path = p; }
    // The comma notes the call before the answer is given, so opened tells of an attempted open
    // even when opens makes it fail.
    bool OpenLasFile() override { return (opened = "las"), opens; }
    bool OpenKlrFile() override { return (opened = "klr"), opens; }
    bool OpenRawFile() override { return (opened = "raw"), opens; }
    void StartBuild(unsigned layer) override { started = static_cast<int>(layer); }
    void RequestRebuild() override {}
};

// Creates the parent folder first, so that a name such as a.las/x.raw works in a fresh directory.
// The stream is a temporary that closes at the end of its statement, so the bytes are in the file
// before the caller goes on.
void Put(const fs::path& p, std::string bytes)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string KlrStart()
{
    const uint16_t word[2] = {48, 1};
    // The length 4 is given because the words contain zero bytes, at which a plain C string would
    // end. The result is 12 bytes long.
    return std::string(reinterpret_cast<const char*>(word), 4) + std::string(8, '\0');
}

DisplayPoint Point(float x, float y, float z, bool valid, float amplitude = 100.0f)
{
    DisplayPoint p;
    p.x = x, p.y = y, p.z = z;
    p.valid = valid ? 1 : 0;
    p.amplitude = amplitude;
    return p;
}

// Appends to the layer without emptying it first. The answer of Commit is not looked at, so the
// list has to be shorter than the room of the layer: room for 4 takes 3 points. AccumulatePoint is
// not called either, so this helper does not feed the measured range or the centroid.
void Fill(LayerStore& store, unsigned layer, const std::vector<DisplayPoint>& pts, bool enabled)
{
    store.GetSettings(layer).stored.Enabled = enabled ? 1 : 0;
    for (const DisplayPoint& p : pts) {
        store.Points(layer).NextSlot() = p;
        store.Points(layer).Commit();
    }
}

}  // namespace

TEST(RuveOpenCommand, LoaderChosenByExtensionAndFirstBytes)
{
    TempDir dir;
    const fs::path d = dir.Path();
    // The upper-case extension has to lead to the same loader as .las.
    Put(d / "x.LAS", "LASF and the rest");
    Put(d / "x.klr", KlrStart());
    Put(d / "x.raw", "whatever the raw reader checks");
    // The extension has to come from the last part of the path; a search for ".las" anywhere in it
    // would choose the wrong loader here.
    Put(d / "a.las/x.raw", "raw below a folder named like a LAS file");
    // The first bytes are not enough by themselves: LAS content under an unknown extension is
    // refused.
    Put(d / "x.txt", "LASF");
    Put(d / "fake.las", "NOT A LAS FILE");
    // LAS bytes under a KLR name are refused, not passed on to the LAS loader.
    Put(d / "fake.KLR", "LASF....");
    const struct {
        const char* name;
        const char* loader;  // empty: refused with a message
    } cases[] = {{"x.LAS", "las"}, {"x.klr", "klr"}, {"x.raw", "raw"}, {"a.las/x.raw", "raw"},
                 {"x.txt", ""},    {"fake.las", ""}, {"fake.KLR", ""},  {"missing.las", ""}};
    for (const auto& c : cases) {
        // A new store and builder for each case keep started at -1 and the layer switched off, on
        // which the checks of the refused cases depend.
        LayerStore store(4);
        StandInBuilder builder;
        std::string message;
        const OpenResult r = OpenFileIntoLayer(store, builder, 2, d / c.name, &message);
        // An empty name in the refused cases shows that the refusal comes before any open call.
        // The missing file ends the same way, as Unsupported and not as OpenFailed.
        EXPECT_EQ(builder.opened, c.loader) << c.name;
        if (*c.loader) {
            EXPECT_EQ(r, OpenResult::Started) << c.name;
            EXPECT_EQ(builder.path, d / c.name);
            EXPECT_EQ(builder.started, 2);
            // The unary plus promotes a small integer field to int, so that a failed check prints
            // a number and not a character.
            EXPECT_EQ(+store.GetSettings(2).stored.Enabled, 1);
            EXPECT_EQ(store.GetSettings(2).fileName, (d / c.name).string());
        } else {
            EXPECT_EQ(r, OpenResult::Unsupported) << c.name;
            EXPECT_NE(message.find(c.name), std::string::npos) << message;
            EXPECT_EQ(builder.started, -1);
            EXPECT_EQ(+store.GetSettings(2).stored.Enabled, 0);
        }
    }
}

// The open has to be tried before the layer is touched, because selecting a layer empties it. In
// the other order the point and the name before.las would already be lost when the open fails.
TEST(RuveOpenCommand, FailedOpenLeavesTheLayersAsTheyWere)
{
    TempDir dir;
    Put(dir.Path() / "x.raw", "r");
    LayerStore store(4);
    Fill(store, 1, {Point(1, 1, 1, true)}, false);
    store.SetFileName(1, "before.las");
    StandInBuilder builder;
    builder.opens = false;
    // The message pointer may be null when the caller does not want the text.
    EXPECT_EQ(OpenFileIntoLayer(store, builder, 1, dir.Path() / "x.raw", nullptr), OpenResult::OpenFailed);
    EXPECT_EQ(store.GetPointCount(1), 1u);
    EXPECT_EQ(store.GetSettings(1).fileName, "before.las");
    EXPECT_EQ(builder.started, -1);
}

// Holds three visible points, two in layer index 0 and one in index 3, beside an invalid point and
// a switched-off layer that must not turn up in any result. The export tests rely on the order: by
// layer, and within a layer as the points were added.
struct ShownLayers : ::testing::Test {
    LayerStore store{16};
    void SetUp() override
    {
        Fill(store, 0, {Point(1, 2, 3, true, 10), Point(9, 9, 9, false), Point(-1.5f, 0.25f, 2, true, 875)}, true);
        Fill(store, 1, {Point(50, 50, 50, true)}, false);  // disabled: never shown
        Fill(store, 3, {Point(0.5f, -4, 7, true, 300)}, true);
    }
};

// The visible x values are 1, -1.5 and 0.5, which gives -1.5 to 1. Counting the invalid point
// would raise the maximum to 9, and the switched-off layer would raise it to 50. These coordinates
// are exact as floats, so plain equality holds.
TEST_F(ShownLayers, ExtentCoversVisiblePointsOfEnabledLayers)
{
    const LasExtent e = GetExtent(store);
    EXPECT_EQ(e.count, 3u);
    EXPECT_EQ(e.minX, -1.5f);
    EXPECT_EQ(e.maxX, 1.0f);
    EXPECT_EQ(e.minY, -4.0f);
    EXPECT_EQ(e.maxZ, 7.0f);
    EXPECT_EQ(e.minIntensity, 10.0);
    EXPECT_EQ(e.maxIntensity, 875.0);
    LayerStore empty(4);
    const LasExtent none = GetExtent(empty);
    EXPECT_EQ(none.count, 0u);
    // Without points the minimum stays above the maximum, so that a first point replaces both.
    // Whoever uses the limits has to look at count first.
    EXPECT_EQ(none.minX, 9e12f);
    EXPECT_EQ(none.maxX, -9e12f);
}

TEST_F(ShownLayers, LasExportHoldsVisiblePointsOnly)
{
    TempDir dir;
    std::string error;
    ASSERT_TRUE(ExportLas(store, dir.Path() / "out.las", &error)) << error;
    LasFile las;
    ASSERT_TRUE(las.OpenRead(dir.Path() / "out.las"));
    // There is room for 8 where 3 are expected, so an unwanted point in the file would show in the
    // count.
    std::vector<DisplayPoint> pts(8);
    pts.resize(las.ReadPoints(pts, 0));
    ASSERT_EQ(pts.size(), 3u);
    // Coordinates are stored as whole steps of about 0.00001, hence the tolerance.
    EXPECT_NEAR(pts[1].x, -1.5, 1e-5);
    EXPECT_NEAR(pts[2].z, 7.0, 1e-5);
    EXPECT_EQ(+pts[1].saturated, 0);  // exported unsaturated, at full intensity
    // Amplitude 875 is the top of the intensity scale and is stored as 65535, the largest 16-bit
    // value; snr receives that stored number unscaled.
    EXPECT_EQ(pts[1].snr, 65535.0f);
    EXPECT_EQ(las.Header()->max[0], 1.0);
    EXPECT_EQ(las.Header()->min[1], -4.0);
}

TEST_F(ShownLayers, XyzExportHoldsVisiblePointsOnly)
{
    TempDir dir;
    std::string error;
    ASSERT_TRUE(ExportXyz(store, dir.Path() / "out.xyz", &error)) << error;
    std::ifstream in(dir.Path() / "out.xyz");
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    // Comparing the whole text also fixes the format: six decimals, single spaces, no heading
    // line, and a newline after the last point too.
    EXPECT_EQ(text, "1.000000 2.000000 3.000000\n-1.500000 0.250000 2.000000\n0.500000 -4.000000 7.000000\n");
}

TEST_F(ShownLayers, ExportFailuresAreReportedAndLeaveNoFile)
{
    TempDir dir;
    std::string error;
    EXPECT_FALSE(ExportLas(store, dir.Path() / "no/such/out.las", &error));
    EXPECT_NE(error.find("out.las"), std::string::npos);
    error.clear();
    EXPECT_FALSE(ExportXyz(store, dir.Path() / "no/such/out.xyz", &error));
    EXPECT_NE(error.find("out.xyz"), std::string::npos);
    // A failed export must not have created the missing folders on its way.
    EXPECT_FALSE(fs::exists(dir.Path() / "no"));
}

// Just the last extension is exchanged, whatever its case; the dot in the folder name a.b stays.
TEST(RuveExport, ProposedNames)
{
    EXPECT_EQ(ProposedExportName("/data/scan.raw", ".las"), fs::path("/data/scan.las"));
    EXPECT_EQ(ProposedExportName("/data/a.b/scan.KLR", ".xyz"), fs::path("/data/a.b/scan.xyz"));
}

TEST(RuveStatistics, LabelsEachMeanAndHandlesSmallLayers)
{
    LayerStore store(200);
    EXPECT_EQ(LayerStatistics(store), "");  // layer 1 not enabled
    store.GetSettings(0).stored.Enabled = 1;
    EXPECT_EQ(LayerStatistics(store), "Layer 1 has no visible points to average.");

    // Ten points: the statistics start at the middle (point 5).
    std::vector<DisplayPoint> pts;
    for (int i = 0; i < 10; ++i) {
        // Point 7 is the middle one of the averaged half, so leaving it out does not move the
        // means of 8 and 17. The deviation shows the difference: the squares 4, 1, 1, 4 add up to
        // 10, and 10 over 3 gives 1.8257, while five points would give sqrt(10/4) = 1.5811.
        DisplayPoint p = Point(0, 0, 0, i != 7);
        p.elevation = 1.0f + i;
        p.azimuth = -2.0f;
        p.range = 10.0f + i;
        p.peakPosition = 100.0f;
        pts.push_back(p);
    }
    Fill(store, 0, pts, true);
    // Points 5, 6, 8, 9: elevation 6, 7, 9, 10 -> 8; range 15, 16, 18, 19 -> 17, sd sqrt(10/3).
    EXPECT_EQ(LayerStatistics(store),
              "Ave:  EL:8.0000, AZ:-2.0000, Peak Cnt:100.0000, Rng:17.0000 m, StdDev Rng: 1.8257");

    // With two points the start in the middle is index 1, the visible one. A single sample leaves
    // n - 1 = 0 to divide by, so the deviation has to be given as 0 instead.
    LayerStore one(8);
    DisplayPoint p = Point(0, 0, 0, true);
    p.range = 4.5f;
    Fill(one, 0, {Point(0, 0, 0, false), p}, true);
    EXPECT_EQ(LayerStatistics(one), "Ave:  EL:0.0000, AZ:0.0000, Peak Cnt:0.0000, Rng:4.5000 m, StdDev Rng: 0.0000");
}

TEST(RuveLoadLas, CutFileLoadsItsWholeRecordsWithRangesAndSaysSo)
{
    TempDir dir;
    LayerStore source(8);
    Fill(source, 0, {Point(3, 4, 0, true), Point(0, 6, 8, true), Point(1, 1, 1, true)}, true);
    ASSERT_TRUE(ExportLas(source, dir.Path() / "cut.las", nullptr));
    // Keeps the 297 bytes ahead of the points, two whole records of 20 bytes, and 11 bytes of the
    // third, which are too few to use.
    fs::resize_file(dir.Path() / "cut.las", 297 + 2 * 20 + 11);
    LayerStore store(8);
    store.SelectLayer(2);
    std::string error;
    // A cut file still counts as loaded: the result is true and the error text tells of the loss,
    // so a caller has to look at both.
    ASSERT_TRUE(LoadLasIntoLayer(store, 2, dir.Path() / "cut.las", &error));
    EXPECT_FALSE(error.empty());
    ASSERT_EQ(store.GetPointCount(2), 2u);
    // The LAS reader leaves the range at 0, so loading works it out from the coordinates: sqrt(9 +
    // 16) = 5, and sqrt(36 + 64) = 10 for the next point.
    EXPECT_NEAR(store.GetPoint(2, 0)->range, 5.0, 1e-4);
    EXPECT_NEAR(store.GetPoint(2, 1)->range, 10.0, 1e-4);
    EXPECT_EQ(+store.GetPoint(2, 1)->layer, 2);
    EXPECT_NEAR(store.GetSettings(2).rangeMeasuredMax, 10.0, 1e-4);
    float x = 0, y = 0, z = 0;
    // The centroid exists because loading accumulates the points as well as storing them; its y is
    // (4 + 6) / 2 = 5.
    ASSERT_TRUE(store.GetCentroid(2, x, y, z));
    EXPECT_NEAR(y, 5.0, 1e-4);
    EXPECT_FALSE(LoadLasIntoLayer(store, 2, dir.Path() / "none.las", &error));
}

// What the view writes over an otherwise black picture: where to load a file when no layer is
// loaded, where to switch a layer on when the loaded ones are switched off, and where to set the
// range window when a layer's window is empty or lets no point through (with a load again when
// the layer holds nothing Perform Updates could show); nothing when every enabled layer shows
// points.
TEST(RuveViewHint, SaysWhyTheViewIsEmptyAndWhereToSetIt)
{
    const struct {
        const char* name;
        bool enabled;
        std::vector<DisplayPoint> points;
        float rangeMin, rangeMax;
        const char* expected;    // a part of the hint; empty: no hint
        const char* absent = "";  // what the hint must not say
    } cases[] = {
        {"first start: no layer loaded", false, {}, 0, 0, "No layer is loaded. Open a recording"},
        {"loaded, switched off", false, {Point(1, 1, 1, true), Point(2, 2, 2, false)}, 0.5f, 15,
         "Every layer is switched off: layer 3 holds 2 points. Switch a layer on with its Enabled box",
         "No layer is loaded"},
        {"one point, switched off", false, {Point(1, 1, 1, true)}, 0.5f, 15,
         "Every layer is switched off: layer 3 holds 1 point. ", "No layer is loaded"},
        {"empty window, no points", true, {}, 0, 0,
         "Layer 3 shows no points: its range window is 0.00 to 0.00 m, so no return can pass it. Set \"Range min, "
         "max\" of the layer in the Layer Selection Dialog (File > Process Raw / Peak, or the toolbar's layer "
         "button) and load the file again with its layer's Load File button",
         "or press Perform Updates"},
        {"empty window over points", true, {Point(1, 1, 1, false)}, 0, 0, "load the file again, or press Perform Updates"},
        {"window turned round", true, {Point(1, 1, 1, false)}, 9, 2, "its range window is 9.00 to 2.00 m"},
        {"window past every point", true, {Point(1, 1, 1, false), Point(2, 2, 2, false)}, 20, 30,
         "Layer 3 shows none of its 2 points: none lies in its range window 20.00 to 30.00 m"},
        {"a point shown", true, {Point(1, 1, 1, false), Point(2, 2, 2, true)}, 0, 30, ""},
        {"a point shown in black", true, {Point(1, 1, 1, false), Point(2, 2, 2, true)}, 0, 30,
         "Layer 3's 1 point is drawn in black on the black view: its Start Color and End Color are both black"},
        {"still empty with a usable window", true, {}, 0.5f, 15, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LayerStore store(8);
        std::vector<DisplayPoint> points = c.points;
        // Coloured as a build colours them, but for the case of the black colour ramp.
        const bool black = std::string_view(c.name).ends_with("in black");
        for (DisplayPoint& p : points)
            p.red = p.green = p.blue = black ? 0 : 200;
        // The start colour stays as constructed; an end colour other than black is enough to keep
        // the ramp from being black at both ends.
        if (!black)
            store.GetSettings(2).stored.EndColour = 0x00C8C8C8u;
        Fill(store, 2, points, c.enabled);
        // The window is set after the points and does not change their valid marks, so each case
        // has to give marks that suit its window.
        store.GetSettings(2).stored.RangeMin = c.rangeMin;
        store.GetSettings(2).stored.RangeMax = c.rangeMax;
        const std::string hint = ViewHint(store);
        if (*c.expected == '\0') {
            EXPECT_EQ(hint, "");
            continue;
        }
        EXPECT_NE(hint.find(c.expected), std::string::npos) << hint;
        if (*c.absent != '\0') {
            EXPECT_EQ(hint.find(c.absent), std::string::npos) << hint;
        }
        // This hint is about colours, so it has to lead to the dialog that sets them; the checks
        // below concern loading and the range window.
        if (black) {
            EXPECT_NE(hint.find("Layer Selection Dialog"), std::string::npos) << hint;
            continue;
        }
        EXPECT_NE(hint.find("File > Process Raw / Peak"), std::string::npos) << hint;
        // For a switched-off layer the window is not what hides the points, so its mention is not
        // required.
        if (c.enabled) {
            EXPECT_NE(hint.find("Range min, max"), std::string::npos) << hint;
        }
    }
}

// A view that shows nothing while a switched-off layer holds points names that layer as well as
// the enabled one that shows nothing: the user looking for the loaded points learns where they
// are. Once an enabled layer draws points, the switched-off ones go unmentioned.
TEST(RuveViewHint, NamesTheSwitchedOffLayersWhileNothingIsShown)
{
    const struct {
        const char* name;
        std::vector<DisplayPoint> second;  // layer 2, enabled
        float rangeMin, rangeMax;
        const char* expected;  // empty: no hint
    } cases[] = {
        {"layer 2 empty, closed window", {}, 0, 0,
         "Layer 2 shows no points: its range window is 0.00 to 0.00 m"},
        {"layer 2's points outside its window", {Point(1, 1, 1, false)}, 20, 30,
         "Layer 2 shows none of its 1 point: it does not lie in its range window 20.00 to 30.00 m"},
        {"layer 2 empty, usable window", {}, 0.5f, 15, "No enabled layer shows a point."},
        {"layer 2 shows a point", {Point(1, 1, 1, true)}, 0.5f, 15, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LayerStore store(8);
        std::vector<DisplayPoint> first{Point(1, 1, 1, true), Point(2, 2, 2, true), Point(3, 3, 3, true)};
        std::vector<DisplayPoint> second = c.second;
        // The ramp is left as constructed here, so these colours are what keeps the case with a
        // shown point free of the hint about black points.
        for (DisplayPoint& p : first)
            p.red = p.green = p.blue = 200;
        for (DisplayPoint& p : second)
            p.red = p.green = p.blue = 200;
        // These three visible points make the difference in the case of an empty layer with a
        // usable window: in the test above such a layer gives no hint, here it does.
        Fill(store, 0, first, false);
        Fill(store, 1, second, true);
        store.GetSettings(1).stored.RangeMin = c.rangeMin;
        store.GetSettings(1).stored.RangeMax = c.rangeMax;
        const std::string hint = ViewHint(store);
        if (*c.expected == '\0') {
            EXPECT_EQ(hint, "");
            continue;
        }
        // A search from the end limited to position 0 asks whether the hint begins with the text:
        // the enabled layer comes first, the switched-off ones after it.
        EXPECT_EQ(hint.rfind(c.expected, 0), 0u) << hint;
        EXPECT_NE(hint.find("Switched off: layer 1 holds 3 points. Switch a layer on with its Enabled box"),
                  std::string::npos)
            << hint;
    }
}
