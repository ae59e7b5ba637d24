/*
 * Opens a KLR file through the core's reader, keeps the last failure as text and converts stored
 * points to display units. The unpacking is static and takes the scale as an argument, so it needs
 * no open file.
 */
#include "ruve/KlrFile.h"

#include <cstdio>

namespace ruve {

KlrFile::KlrFile() = default;
KlrFile::~KlrFile() = default;

bool KlrFile::OpenRead(const std::filesystem::path& path)
{
    error_.clear();
    reader_.reset();
    if (std::FILE* f = std::fopen(path.c_str(), "rb"))
        std::fclose(f);
    else {
        error_ = "ERROR opening file: " + path.string();
        return false;
    }
    // Held locally until Open succeeds: after a refusal reader_ stays null and Read gives 0.
    auto reader = std::make_unique<KlrReader>();
    if (!reader->Open(path)) {
        error_ = "ERROR: Loading KLR file, invalid file version";
        return false;
    }
    reader_ = std::move(reader);
    return true;
}

std::size_t KlrFile::Read(std::span<KlrRecord> out)
{
    if (!reader_)
        return 0;
    const std::size_t n = reader_->Read(out);
    // A short read alone may be the normal end; only the reader's own message marks it as a
    // failure.
    if (n < out.size() && !reader_->Error().empty())
        error_ = reader_->Error();
    return n;
}

void KlrFile::UnpackPoint(DisplayPoint& out, const KlrPoint& packed, double intensityScale)
{
    const int8_t whole = packed.WholeMetres;
    const uint16_t fraction = packed.Fraction;
    const int16_t angle = packed.AngleCode;
    const uint8_t intensity = packed.Intensity;
    out.range = static_cast<float>(whole + fraction / 65535.0);
    out.elevation = static_cast<float>(angle / 1489.0);
    // The scale must not be 0, which IntensityScale() returns with no file open. A stored 100 at
    // scale 0.5 gives 200.
    out.amplitude = static_cast<float>(intensity / intensityScale);
}

void KlrFile::UnpackPoint(DisplayPoint& out, const KlrRecord& record, double intensityScale)
{
    out.range = record.range;
    out.elevation = record.mirrorAz;
    out.amplitude = static_cast<float>(record.intensity / intensityScale);
}

}  // namespace ruve
