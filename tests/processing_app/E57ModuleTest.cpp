// The windowless run's E57 layer, the module beside the program: loaded once, by whichever
// asks first; a module that cannot be loaded is said once and every operation fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "processing/ProcessingSettings.h"
#include "processing_app/E57Module.h"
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
