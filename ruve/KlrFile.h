#pragma once
// This program's reading of .KLR point files, on the processing core's KLR reader: the records
// in file order with their line's number and angle, and the unpacking into a display point with
// the intensity scale the file itself carries (its writer's full scale, whatever it was).
// A file cut inside a record gives its whole records; Error() then names the cut.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "processing/KlrReader.h"
#include "ruve/DisplayPoint.h"

namespace ruve {

class KlrFile {
public:
    KlrFile();
    ~KlrFile();
    KlrFile(const KlrFile&) = delete;
    KlrFile& operator=(const KlrFile&) = delete;

    // False with one message in Error(): "ERROR opening file: <path>" when it cannot be read,
    // "ERROR: Loading KLR file, invalid file version" when it is no KLR file this reads.
    bool OpenRead(const std::filesystem::path& path);
    void CloseRead() { reader_.reset(); }
    // Up to out.size() records; 0 at the end, at a cut or at a damaged line block.
    std::size_t Read(std::span<KlrRecord> out);
    // The open file's intensity scale (255 / its writer's full scale); 0 with none open.
    double IntensityScale() const { return reader_ ? reader_->IntensityScale() : 0.0; }
    const RawFileHeader* RawHeader() const { return reader_ ? &reader_->RawHeader() : nullptr; }
    const std::string& Error() const { return error_; }

    // Range (whole metres + fraction / 65535), the packed angle / 1489 into the elevation and
    // the stored intensity / scale into the amplitude; nothing else of the point is touched.
    static void UnpackPoint(DisplayPoint& out, const KlrPoint& packed, double intensityScale);
    // The same for a record as read.
    static void UnpackPoint(DisplayPoint& out, const KlrRecord& record, double intensityScale);

private:
    std::unique_ptr<KlrReader> reader_;
    std::string error_;
};

}  // namespace ruve
