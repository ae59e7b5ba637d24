// The windowless run's E57 layer, the module beside the program: loaded once, by whichever
// asks first; a module that cannot be loaded is said once and every operation fails. It writes
// without an XML parser; its first read loads the parser module beside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e57/E57Foundation.h"
#include "processing/ProcessingSettings.h"
#include "processing_app/E57Module.h"
#include "tests/e57export/E57ExportTestUtil.h"
#include "tests/support/NodeTools.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

int Count(const RecordingSink& log, const std::string& fragment)
{
    int n = 0;
    for (const std::string& text : log.Texts())
        n += text.find(fragment) != std::string::npos;
    return n;
}

#ifdef QUILLOMAT_PATH
const fs::path kBuiltFolder = fs::path(QUILLOMAT_PATH).parent_path();
constexpr const char* kParserModule = "QuillomatE57Xml.so";

// Whether a module of that file name is mapped into this process.
bool Mapped(const std::string& fileName)
{
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.size() > fileName.size() && line.compare(line.size() - fileName.size(), fileName.size(), fileName) == 0 &&
            line[line.size() - fileName.size() - 1] == '/')
            return true;
    return false;
}

int64_t ScanCount(const std::string& path)
{
    e57::ImageFile imf(path, "r");
    const int64_t n = e57::VectorNode(imf.root().get("/data3D")).childCount();
    imf.close();
    return n;
}

// Two scan files of 120 points each, written through the module into `folder`, and a
// recording's file written at once (a folder run's way), rec.e57 in `recordingFolder`.
void WriteTwoScansAndARecording(E57Module& e57, const fs::path& folder, const fs::path& recordingFolder)
{
    PtArray points;
    e57export_test::Fill(points, e57export_test::Grid(3, 40, 7));
    ProcessingSettings settings{};
    double start = 1.0e9;
    float pan = 0.0f, tilt = 0.0f;
    fs::create_directories(folder);
    for (const char* name : {"a", "b"}) {
        const fs::path out = folder / (std::string(name) + ".e57");
        ASSERT_TRUE(e57.WriteScanFile(points, std::string("u_") + name, out.string(), &start, &pan, &tilt, &settings, 1))
            << out;
    }
    fs::create_directories(recordingFolder);
    const std::optional<bool> written =
        e57.WriteRecordingFile(points, (recordingFolder / "rec.e57").string(), "s_rec", "u_rec", &start, &pan, &tilt, &settings);
    ASSERT_TRUE(written.has_value());
    EXPECT_TRUE(*written);
}
#endif

}  // namespace

TEST(E57Module, AModuleThatCannotBeLoadedIsSaidOnceAndEveryOperationFails)
{
    TempDir dir;
    const fs::path none = dir.Path() / "QuillomatE57.so";
    const fs::path text = dir.Path() / "text" / "QuillomatE57.so";
    fs::create_directories(text.parent_path());
    std::ofstream(text) << "not a module\n";
    for (const fs::path& module : {none, text}) {
        SCOPED_TRACE(module.string());
        std::string error;
        EXPECT_EQ(E57Module::Present(module, error), module == text);
        if (module == none) {
            EXPECT_NE(error.find("the E57 module " + none.string() + " cannot be read"), std::string::npos) << error;
        }

        RecordingSink log;
        E57Module e57(module, "7.1", &log);
        e57.LoadAhead();
        ProcessingSettings settings{};
        double start = 0.0;
        const std::string out = (dir.Path() / "out.e57").string();
        EXPECT_FALSE(e57.WriteEmptyScanFile(out, "u_x", &settings, &start));
        EXPECT_FALSE(e57.CombineScanFiles({out, out, std::string()}, out));
        EXPECT_FALSE(e57.AggregateMultiScan(dir.Path().string(), out));
        EXPECT_FALSE(e57.AggregateSingleScan(dir.Path().string(), out));
        EXPECT_FALSE(e57.Load());
        EXPECT_TRUE(e57.FileList().empty());
        EXPECT_EQ(Count(log, "ERROR: the E57 module " + module.string() + " cannot be loaded ("), 1);
        EXPECT_FALSE(fs::exists(out));
    }
}

#ifdef QUILLOMAT_PATH
// The module built beside the program, asked for from several threads while it loads ahead:
// every caller gets it (the manager itself takes one operation at a time, as the program
// calls it), and its manager writes the files.
TEST(E57Module, TheModuleBesideTheProgramIsLoadedForEveryCaller)
{
    const fs::path module = fs::path(QUILLOMAT_PATH).parent_path() / E57Module::kFileName;
    std::string error;
    ASSERT_TRUE(E57Module::Present(module, error)) << error;
    TempDir dir;
    RecordingSink log;
    {
        E57Module e57(module, "7.1", &log);
        e57.LoadAhead();
        std::vector<std::thread> callers;
        std::vector<char> loaded(4, 0);
        for (size_t i = 0; i < loaded.size(); ++i)
            callers.emplace_back([&, i] { loaded[i] = e57.Load() ? 1 : 0; });
        for (std::thread& t : callers)
            t.join();
        for (size_t i = 0; i < loaded.size(); ++i)
            EXPECT_TRUE(loaded[i]) << i;
        ProcessingSettings settings{};
        double start = 0.0;
        for (int i = 0; i < 2; ++i) {
            const fs::path out = dir.Path() / ("scan" + std::to_string(i) + ".e57");
            EXPECT_TRUE(e57.WriteEmptyScanFile(out.string(), "u_scan" + std::to_string(i), &settings, &start)) << i;
            EXPECT_TRUE(fs::exists(out)) << i;
        }
    }
    EXPECT_EQ(Count(log, "cannot be loaded"), 0);
}
#endif

#ifdef QUILLOMAT_PATH
// The writing module maps no XML library; its parser module does.
TEST(E57Module, TheWritingModuleNeedsNoXmlLibrary)
{
    struct Case {
        const char* module;
        bool xerces;
    } cases[] = {{E57Module::kFileName, false}, {kParserModule, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        const fs::path module = kBuiltFolder / c.module;
        ASSERT_TRUE(fs::exists(module));
        const std::string libraries = nodetools::RunCommand("ldd " + nodetools::Quote(module.string()) + " 2>&1");
        ASSERT_NE(libraries.find("libc.so"), std::string::npos) << libraries;
        EXPECT_EQ(libraries.find("libxerces") != std::string::npos, c.xerces) << libraries;
        if (!c.xerces) {
            for (const char* library : {"libcurl", "libicu", "libgnutls"})
                EXPECT_EQ(libraries.find(library), std::string::npos) << library << "\n" << libraries;
        }
    }
}

// The module writes its files without its parser module, and the files read back; the script
// job's aggregation, the first read, loads the parser module, and reads the parts with it.
TEST(E57Module, TheFirstReadLoadsTheParserModuleAndTheAggregationReadsTheParts)
{
    // Run alone (as ctest runs every case) no earlier case has loaded the parser module.
    const bool loadedBefore = Mapped(kParserModule);
    TempDir dir;
    RecordingSink log;
    {
        E57Module e57(kBuiltFolder / E57Module::kFileName, "7.1", &log);
        WriteTwoScansAndARecording(e57, dir.Path() / "agg", dir.Path() / "rec");
        EXPECT_TRUE(Mapped(E57Module::kFileName));
        if (!loadedBefore) {
            EXPECT_FALSE(Mapped(kParserModule)) << "writing loaded the parser module";
        }
        // Grid(3, 40, 7): every 7th of the 120 points saturated (18), the rest (102) in the "_u" scans.
        for (const char* name : {"agg/a.e57", "agg/b.e57"}) {
            EXPECT_EQ(ScanCount((dir.Path() / name).string()), 1) << name;
            EXPECT_EQ(e57export_test::Points(e57::ImageFile((dir.Path() / name).string(), "r"), 0).size(), 102u) << name;
        }
        EXPECT_EQ(ScanCount((dir.Path() / "rec" / "rec.e57").string()), 2);

        const std::string multi = (dir.Path() / "multi.e57").string(), single = (dir.Path() / "single.e57").string();
        ASSERT_TRUE(e57.AggregateMultiScan((dir.Path() / "agg").string(), multi));
        EXPECT_TRUE(Mapped(kParserModule));
        ASSERT_TRUE(e57.AggregateSingleScan((dir.Path() / "agg").string(), single));
        EXPECT_EQ(ScanCount(multi), 2);
        EXPECT_EQ(ScanCount(single), 1);
        EXPECT_EQ(e57export_test::Points(e57::ImageFile(single, "r"), 0).size(), 204u);
    }
    EXPECT_FALSE(log.Contains("ERROR")) << (log.Texts().empty() ? std::string() : log.Texts().front());
}

// A writing module without its parser module beside it still writes; every read fails, and
// the manager's message names the parser module it looked for and why it is missing.
TEST(E57Module, WithoutItsParserModuleTheModuleWritesAndEveryReadFailsClearly)
{
    TempDir dir;
    const fs::path alone = dir.Path() / "alone";
    fs::create_directories(alone);
    fs::copy_file(kBuiltFolder / E57Module::kFileName, alone / E57Module::kFileName);
    RecordingSink log;
    E57Module e57(alone / E57Module::kFileName, "7.1", &log);
    WriteTwoScansAndARecording(e57, dir.Path() / "agg", dir.Path() / "rec");
    EXPECT_EQ(ScanCount((dir.Path() / "agg" / "a.e57").string()), 1);
    EXPECT_EQ(ScanCount((dir.Path() / "rec" / "rec.e57").string()), 2);

    const std::string multi = (dir.Path() / "multi.e57").string();
    const std::string combined = (dir.Path() / "combined.e57").string();
    const std::string a = (dir.Path() / "agg" / "a.e57").string(), b = (dir.Path() / "agg" / "b.e57").string();
    EXPECT_FALSE(e57.AggregateMultiScan((dir.Path() / "agg").string(), multi));
    EXPECT_FALSE(e57.CombineScanFiles({a, b, std::string()}, combined));
    EXPECT_FALSE(fs::exists(multi));
    EXPECT_FALSE(fs::exists(combined));
    // Nothing lost: the parts a combining could not read are still there.
    EXPECT_TRUE(fs::exists(a));
    EXPECT_TRUE(fs::exists(b));
    const std::string reason =
        "E57 reading is not available: the XML module " + (alone / kParserModule).string() + " cannot be loaded (";
    EXPECT_GE(Count(log, reason), 1);
    EXPECT_EQ(Count(log, "ERROR: the E57 module"), 0);
}
#endif
