/*
 * Loads and saves small fixed-size configuration records as raw bytes, and converts doubles to the
 * integer widths such records hold. Both record functions get their path from the same name and
 * extension, so a saved record is found again under its name. The converters give a defined result
 * for every double, NaN included.
 */
#include "point_viewer/files/ViewConfigRecords.h"

#include "utils/AtomicFileWriter.h"
#include "processing/LayerFile.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

namespace pollenar {

bool LoadConfigRecord(const char* name, void* record, std::size_t size)
{
    // Zeroed before anything can fail, so the caller has a usable record even when the result is
    // false.
    std::memset(record, 0, size);
    const std::filesystem::path path = config_records::RecordPath(name, kConfigRecordExtension);
    if (path.empty())
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    // A short read still counts as success. A 10-byte file for the 17-byte RuveCfgRecord fills
    // both cutoffs and the first two bytes of start; the rest stays zero.
    in.read(static_cast<char*>(record), static_cast<std::streamsize>(size));
    return true;
}

bool SaveConfigRecord(const char* name, const void* record, std::size_t size, std::string& error)
{
    const std::filesystem::path path = config_records::RecordPath(name, kConfigRecordExtension);
    if (path.empty()) {
        error = std::string("no configuration path for ") + name;
        return false;
    }
    AtomicFileWriter out;
    // Commit is reached only after a complete write, so a partial record never replaces the old
    // file.
    if (!out.Open(path) || !out.Write(record, size) || !out.Commit()) {
        error = out.Error().empty() ? "cannot write " + path.string() : out.Error();
        return false;
    }
    return true;
}

uint8_t LowByteOf(double value)
{
    if (std::isnan(value))
        return 0;
    // The limit lies inside the int64 range, which keeps the cast defined. Negative values wrap:
    // -1.5 truncates to -1, whose low byte is 255.
    const double limit = 9.0e18;
    const double t = std::trunc(value < -limit ? -limit : value > limit ? limit : value);
    return static_cast<uint8_t>(static_cast<uint64_t>(static_cast<int64_t>(t)) & 0xFFu);
}

int32_t Int32Of(double value)
{
    // NaN fails both comparisons below and would reach the cast, so it is handled first.
    if (std::isnan(value))
        return 0;
    const double t = std::trunc(value);
    if (t <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    if (t >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(t);
}

}  // namespace pollenar
