/*
 * Turns RGBA pixels into a BMP image in memory and puts it on disk as a whole. CaptureBmp drives
 * the rest: it takes the name set earlier or has MakeAutoPath find an unused one, lets EncodeBmp
 * build the file's bytes, then writes them through QSaveFile. The pixel buffer must hold width *
 * height * 4 bytes.
 */
#include "point_viewer/window/CaptureImage.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QTimeZone>

#include <cstdio>

namespace pollenar {

namespace {

void PutLE16(uint8_t* out, uint16_t value)
{
    out[0] = static_cast<uint8_t>(value & 0xFF);
    out[1] = static_cast<uint8_t>(value >> 8);
}

// Lowest byte first whatever the machine's own order: 2835 (0x0B13) becomes 13 0B 00 00.
void PutLE32(uint8_t* out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>((value >> (8 * i)) & 0xFF);
}

}  // namespace

// The limit counts UTF-16 units, so 259 pass and 260 do not. A refused path leaves the earlier
// name in place.
bool CaptureImage::SetFileName(const QString& path)
{
    if (path.size() > kMaxPathLength)
        return false;
    fileName_ = path;
    return true;
}

// 2024-07-04 01:30:00 UTC is still the evening before in Denver and gives
// "ruve_20240703_193000.bmp".
QString CaptureImage::MakeAutoName(const QDateTime& instant)
{
    // An explicit zone object: the process's own zone (and every other thread's local time)
    // stays as it is.
    static const QTimeZone mountain(QByteArrayLiteral("America/Denver"));
    QDateTime local = instant.toTimeZone(mountain);
    if (!mountain.isValid())
        local = instant.toUTC().addSecs(-7 * 3600);  // no zone data: standard time still names it
    const QDate d = local.date();
    const QTime t = local.time();
    char name[40];
    std::snprintf(name, sizeof name, "ruve_%04d%02d%02d_%02d%02d%02d.bmp", d.year(), d.month(), d.day(), t.hour(),
                  t.minute(), t.second());
    return QString::fromLatin1(name);
}

QString CaptureImage::MakeAutoPath(const QString& folder, const QDateTime& instant)
{
    const QString name = MakeAutoName(instant);
    const QDir dir(folder.isEmpty() ? QDir::currentPath() : folder);
    QString path = dir.filePath(name);
    // Without ".bmp", so the counter lands before the extension: "ruve_20240703_193000_1.bmp",
    // then "_2".
    const QString stem = name.chopped(4);
    for (int counter = 1; QFileInfo::exists(path); ++counter)
        path = dir.filePath(QStringLiteral("%1_%2.bmp").arg(stem).arg(counter));
    return path;
}

std::vector<uint8_t> CaptureImage::EncodeBmp(uint32_t width, uint32_t height, const uint8_t* rgba)
{
    // A width of 5 has 15 bytes of colour and takes a row of 16.
    const uint32_t rowSize = RowSize(width);
    const uint64_t imageSize = static_cast<uint64_t>(rowSize) * height;
    std::vector<uint8_t> file(kHeaderSize + imageSize, 0);
    uint8_t* h = file.data();
    h[0] = 'B';
    h[1] = 'M';
    PutLE32(h + 2, static_cast<uint32_t>(kHeaderSize + imageSize));
    PutLE16(h + 6, 0);
    PutLE16(h + 8, 0);
    PutLE32(h + 10, kHeaderSize);
    PutLE32(h + 14, 40);
    PutLE32(h + 18, width);
    // A positive height means bottom row first, the order the pixels already have, so no row is
    // flipped.
    PutLE32(h + 22, height);
    PutLE16(h + 26, 1);
    PutLE16(h + 28, 24);
    PutLE32(h + 30, 0);
    PutLE32(h + 34, static_cast<uint32_t>(imageSize));
    PutLE32(h + 38, kPixelsPerMetre);
    PutLE32(h + 42, kPixelsPerMetre);
    PutLE32(h + 46, 0);
    PutLE32(h + 50, 0);
    for (uint32_t row = 0; row < height; ++row) {
        const uint8_t* in = rgba + static_cast<size_t>(row) * width * 4;
        uint8_t* out = h + kHeaderSize + static_cast<size_t>(row) * rowSize;
        for (uint32_t column = 0; column < width; ++column, in += 4, out += 3) {
            // RGBA becomes blue, green, red; the alpha byte in[3] is dropped.
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
        }
        // The padding is already zero.
    }
    return file;
}

std::optional<QString> CaptureImage::CaptureBmp(const uint8_t* rgba)
{
    // The name stays in fileName_, so FileName() tells afterwards where the picture went.
    if (fileName_.isEmpty())
        fileName_ = MakeAutoPath(QString(), QDateTime::currentDateTimeUtc());
    const std::vector<uint8_t> bytes = EncodeBmp(width_, height_, rgba);
    // Written beside the target and renamed over it at the end: a failed write leaves neither a
    // partial picture nor a damaged older one.
    QSaveFile file(fileName_);
    // Where no temporary file can be made, open fails instead of writing straight into the target.
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly))
        return QStringLiteral("Failed to open BMP file %1").arg(fileName_);
    if (file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size())) !=
            static_cast<qint64>(bytes.size()) ||
        !file.commit()) {
        file.cancelWriting();
        return QStringLiteral("Failed to write BMP file %1").arg(fileName_);
    }
    return std::nullopt;
}

}  // namespace pollenar
