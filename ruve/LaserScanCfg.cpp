#include "ruve/LaserScanCfg.h"

#include "platform/PathMap.h"
#include "utils/AtomicFileWriter.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace ruve {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

std::filesystem::path LaserScanCfgPath() {
    return platform::MapPath("C:\\KVD\\CAL") / "laserscan.cfg";
}

LaserScanCfg ReadLaserScanCfg(const std::filesystem::path& path) {
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) return LaserScanCfg{};
    // Whatever the file holds, from byte 0 on; what it lacks stays 0.
    uint8_t bytes[sizeof(LaserScanCfg)] = {};
    (void)std::fread(bytes, 1, sizeof bytes, file.get());
    LaserScanCfg cfg;
    std::memcpy(&cfg, bytes, sizeof cfg);
    return cfg;
}

bool WriteLaserScanCfg(const LaserScanCfg& cfg, const std::filesystem::path& path) {
    // Whole or not at all: a write cut short (a full disk) keeps the settings the file held.
    AtomicFileWriter file;
    return file.Open(path) && file.Write(&cfg, sizeof cfg) && file.Commit();
}

void FillLaserScanCfg(LaserScanCfg& cfg, const BuilderSettings& builder) {
    const auto count = static_cast<uint8_t>(builder.averageCount & 0xFFu);
    cfg.AverageCount = count == 0 ? uint8_t{1} : count;
    cfg.RangeStart = builder.rangeStart;
    cfg.RangeEnd = builder.rangeEnd;
    cfg.SnrMinimum = builder.snrMinimum;
    if (cfg.RangeExclusion == 0) {
        cfg.RangeStart = kNoExclusionStart;
        cfg.RangeEnd = kNoExclusionEnd;
    }
}

}  // namespace ruve
