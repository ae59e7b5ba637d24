// The controller's folders are layers: a file includes headers of its own folder and of the
// layers below it, never of a layer above it nor of another folder on its own level. The lower
// parts reach the upper ones only through the seams of core/ (ScanControls.h, StatusLink.h), so
// each layer can be read, moved and tested with what lies below it.
#include "tests/support/TestPaths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Bottom to top; folders of one level may not include each other. "" is the top folder itself
// (the start-up).
const std::map<std::string, int> kLayers = {
    {"core", 0}, {"sensors", 1}, {"optics", 1}, {"pantilt", 1}, {"archive", 1},
    {"scan", 2}, {"links", 3},   {"", 4},       {"app", 5},
};

// The folder of a path relative to sensor_controller/: its first component, "" for a file at the top.
std::string FolderOf(const fs::path& relative)
{
    auto it = relative.begin();
    const std::string first = it->string();
    return ++it == relative.end() ? std::string() : first;
}

struct Include {
    fs::path file;     // relative to sensor_controller/
    std::string line;  // as written
    fs::path target;   // relative to sensor_controller/
};

std::vector<Include> ControllerIncludes(const fs::path& root)
{
    static const std::regex includeLine(R"re(^\s*#\s*include\s+"sensor_controller/([^"]+)")re");
    std::vector<Include> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const auto extension = entry.path().extension();
        if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp"))
            continue;
        std::ifstream in(entry.path());
        std::string line;
        std::smatch match;
        while (std::getline(in, line))
            if (std::regex_search(line, match, includeLine))
                found.push_back({fs::relative(entry.path(), root), line, fs::path(match[1].str())});
    }
    return found;
}

TEST(ControllerLayers, EveryFolderHasALayer)
{
    const fs::path root = testpaths::SourceDir() / "sensor_controller";
    ASSERT_TRUE(fs::is_directory(root)) << root;
    std::set<std::string> withSources;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file() && (entry.path().extension() == ".h" || entry.path().extension() == ".cpp"))
            withSources.insert(FolderOf(fs::relative(entry.path(), root)));
    for (const auto& folder : withSources)
        EXPECT_TRUE(kLayers.count(folder)) << "sensor_controller/" << folder << " is in no layer";
    for (const auto& [folder, level] : kLayers)
        EXPECT_TRUE(withSources.count(folder)) << "no sources in sensor_controller/" << folder;
}

TEST(ControllerLayers, IncludesGoOnlyDownward)
{
    const fs::path root = testpaths::SourceDir() / "sensor_controller";
    const std::vector<Include> includes = ControllerIncludes(root);
    ASSERT_GT(includes.size(), 100u) << "the controller's include lines were not found under " << root;
    std::vector<std::string> wrong;
    for (const Include& include : includes) {
        const std::string from = FolderOf(include.file);
        const std::string to = FolderOf(include.target);
        if (from == to)
            continue;
        const auto fromLevel = kLayers.find(from);
        const auto toLevel = kLayers.find(to);
        if (fromLevel == kLayers.end() || toLevel == kLayers.end() || toLevel->second >= fromLevel->second)
            wrong.push_back(include.file.string() + ": " + include.line);
    }
    EXPECT_TRUE(wrong.empty()) << [&] {
        std::string text = "includes going up or sideways:";
        for (const auto& entry : wrong)
            text += "\n  " + entry;
        return text;
    }();
}

}  // namespace
