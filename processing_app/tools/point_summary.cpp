// kvd_point_summary: what point files hold, for the main job's closing report and for a quick
// look at a processing result. LAS files: the points, their bounds and how their measured
// ranges spread (one row per metre, so the scene's surfaces stand out); E57 files: each scan's
// name and point count.
//
//   kvd_point_summary out/0315_1200_u.las out/0315_1200.e57
//
// A file the format refuses is refused here too, with the reason: a length other than its
// header's physical length (cut, or bytes appended), bad checksums, no data3D.
//
// Exit status: 0 every file read, 2 bad options (as in every tool), 3 a file that could not be
// read.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "utils/CommandLineRefusal.h"
#include "e57/ImageFile.h"
#include "e57/StructureNode.h"
#include "e57/VectorNode.h"
#include "e57export/E57Interface.h"
#include "processing/LasFile.h"

namespace fs = std::filesystem;

namespace {

bool EndsWith(std::string text, const std::string& ending)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

bool SummariseLas(const fs::path& path)
{
    LasFile las;
    if (!las.OpenRead(path)) {
        std::printf("%s: cannot be read\n", path.c_str());
        return false;
    }
    const uint32_t count = las.CountRecords();
    std::array<float, 6> bounds{FLT_MAX, -FLT_MAX, FLT_MAX, -FLT_MAX, FLT_MAX, -FLT_MAX};
    std::map<int, uint32_t> perMetre;
    uint32_t saturated = 0;
    std::vector<ProcessedPoint> block(1024);
    for (uint32_t first = 0; first < count;) {
        const uint32_t n = std::min<uint32_t>(1024, count - first);
        if (!las.ReadRecords(block, first, n)) {
            std::printf("%s: cut short after %u of %u points\n", path.c_str(), first, count);
            return false;
        }
        for (uint32_t i = 0; i < n; ++i) {
            const ProcessedPoint& p = block[i];
            bounds[0] = std::min(bounds[0], p.x);
            bounds[1] = std::max(bounds[1], p.x);
            bounds[2] = std::min(bounds[2], p.y);
            bounds[3] = std::max(bounds[3], p.y);
            bounds[4] = std::min(bounds[4], p.z);
            bounds[5] = std::max(bounds[5], p.z);
            saturated += p.saturated ? 1u : 0u;
            if (std::isfinite(p.range))
                ++perMetre[static_cast<int>(std::floor(p.range))];
        }
        first += n;
    }
    std::printf("%s: %u points (%u saturated)\n", path.c_str(), count, saturated);
    if (count == 0)
        return true;
    std::printf("  x %.2f to %.2f m, y %.2f to %.2f m, z %.2f to %.2f m\n", bounds[0], bounds[1], bounds[2], bounds[3],
                bounds[4], bounds[5]);
    uint32_t most = 0;
    for (const auto& [metre, n] : perMetre)
        most = std::max(most, n);
    for (const auto& [metre, n] : perMetre) {
        const int bar = static_cast<int>(std::lround(40.0 * n / most));
        std::printf("  range %3d-%-3d m %7u %s\n", metre, metre + 1, n, std::string(static_cast<size_t>(bar), '#').c_str());
    }
    return true;
}

// Why a file the E57 layer opened holds nothing the reader can take: no data3D, no scan in
// it, or no images2D (every file of ours has both). Empty when none of these.
std::string WhyNoScans(const fs::path& path)
{
    try {
        e57::ImageFile file(path.string(), "r");
        const e57::StructureNode root = file.root();
        std::string why;
        if (!root.isDefined("/data3D"))
            why = "no data3D: the file holds no scans";
        else if (e57::VectorNode(root.get("/data3D")).childCount() == 0)
            why = "data3D holds no scan";
        else if (!root.isDefined("/images2D"))
            why = "no images2D";
        file.close();
        return why;
    } catch (const std::exception& e) {
        return e.what();
    }
}

bool SummariseE57(const fs::path& path)
{
    E57Interface reader("", nullptr);
    try {
        if (!reader.OpenExistingFile(path.string())) {
            const std::string why = WhyNoScans(path);
            std::printf("%s: cannot be read%s%s%s\n", path.c_str(), why.empty() ? "" : " (", why.c_str(),
                        why.empty() ? "" : ")");
            return false;
        }
        std::printf("%s: %d scans\n", path.c_str(), reader.ScanCount());
        E57PointBlock block;
        for (int32_t k = 0; k < reader.ScanCount(); ++k) {
            std::string name;
            reader.ReadScanHeader(k, &name, nullptr, nullptr, nullptr);
            uint64_t points = 0;
            int32_t n = 0;
            do {
                n = reader.ReadScanData(k, block, 0);
                points += static_cast<uint64_t>(std::max(n, 0));
            } while (n == E57Interface::kBlockSize);
            std::printf("  scan %d \"%s\": %llu points\n", k, name.c_str(), static_cast<unsigned long long>(points));
        }
        reader.CloseFile();
    } catch (const std::exception& e) {
        std::printf("%s: cannot be read (%s)\n", path.c_str(), e.what());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> files;
    CLI::App app{"Shows what LAS and E57 point files hold.\nWithout arguments it says that the files are missing."};
    app.add_option("files", files, "point files (.las, .e57)")->required()->check(CLI::ExistingFile);
    if (const std::optional<int> exit = cmdline::ParseOrRefuse(app, argc, argv, "kvd_point_summary"))
        return *exit;
    int status = 0;
    for (const std::string& file : files) {
        bool ok = false;
        if (EndsWith(file, ".las"))
            ok = SummariseLas(file);
        else if (EndsWith(file, ".e57"))
            ok = SummariseE57(file);
        else
            std::printf("%s: neither LAS nor E57\n", file.c_str());
        if (!ok)
            status = 3;
    }
    return status;
}
