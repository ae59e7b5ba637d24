#pragma once
// Pictures of the point view as 24-bit uncompressed BMP files, and the automatic names they get
// when the operator saves without choosing one. The pixels come in as OpenGL reads them back
// (RGBA bytes, bottom row first); the file is written whole or not at all.
#include <QDateTime>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pollenar {

class CaptureImage {
public:
    static constexpr uint32_t kHeaderSize = 54;
    static constexpr uint32_t kPixelsPerMetre = 2835;
    // The file name field holds 260 characters with its terminator.
    static constexpr int kMaxPathLength = 259;

    CaptureImage(uint32_t width, uint32_t height) : width_(width), height_(height) {}

    // Longer paths are refused (false) rather than cut, which would name another file.
    bool SetFileName(const QString& path);
    const QString& FileName() const { return fileName_; }

    // "ruve_YYYYMMDD_hhmmss.bmp" for the instant in Mountain time (America/Denver, daylight
    // saving included), whatever zone the process runs in.
    static QString MakeAutoName(const QDateTime& instant);
    // The automatic name in the folder (empty: the current folder) or, when a file of that name
    // is there already, the same name with "_1", "_2", ... before ".bmp": never an existing file.
    static QString MakeAutoPath(const QString& folder, const QDateTime& instant);

    // The whole file: headers, then the rows bottom-up as blue, green, red, padded to 4 bytes.
    static std::vector<uint8_t> EncodeBmp(uint32_t width, uint32_t height, const uint8_t* rgba);
    // Row size in bytes: 3 per pixel rounded up to a multiple of 4.
    static uint32_t RowSize(uint32_t width) { return (3 * width + 3) / 4 * 4; }

    // Writes the file (an automatic name in the current folder when none was set). Nothing on
    // success, else the message for the operator; a failed write leaves no file behind.
    std::optional<QString> CaptureBmp(const uint8_t* rgba);

private:
    uint32_t width_;
    uint32_t height_;
    QString fileName_;
};

}  // namespace pollenar
