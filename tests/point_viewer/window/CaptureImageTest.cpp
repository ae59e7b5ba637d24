// BMP pictures of the view: the bytes of small images, the automatic names in Mountain time
// whatever zone the process has, the counter for a name already taken, and failed writes.
#include "point_viewer/window/CaptureImage.h"

#include "tests/support/TempDir.h"

#include <QFile>
#include <QImage>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

using namespace pollenar;
namespace fs = std::filesystem;

namespace {

// Builds the expected 54 bytes ahead of the pixels: a 14-byte file header, then a 40-byte info
// header. Sizes go into the low byte of each little-endian field with the upper bytes fixed at
// zero, so fileSize must stay below 256; a larger value would be cut by the cast.
std::vector<uint8_t> Header(uint32_t fileSize, uint8_t width, uint8_t height, uint8_t imageSize)
{
    // clang-format off
    return {0x42, 0x4D, static_cast<uint8_t>(fileSize), 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,  // file header
            40, 0, 0, 0, width, 0, 0, 0, height, 0, 0, 0, 1, 0, 24, 0,                  // size, planes, bits
            0, 0, 0, 0, imageSize, 0, 0, 0,                                             // compression, size
            0x13, 0x0B, 0, 0, 0x13, 0x0B, 0, 0,                                         // 2835 px/m
            0, 0, 0, 0, 0, 0, 0, 0};                                                    // colours
    // clang-format on
}

QDateTime Utc(int y, int mo, int d, int h, int mi, int s)
{
    // Qt::UTC pins the instant, so the same arguments mean the same moment whatever TZ holds.
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
}

// The process runs in another zone while the names are made.
class ForeignZone {
public:
    // TZ belongs to the whole process, so the change lasts exactly as long as this object and the
    // destructor puts the old state back.
    explicit ForeignZone(const char* zone)
    {
        // The value is copied before setenv runs, because the pointer from getenv may not outlive
        // a change to the variable.
        if (const char* old = std::getenv("TZ"))
            saved_ = old;
        setenv("TZ", zone, 1);
        // tzset makes the C library reread TZ.
        tzset();
    }
    ~ForeignZone()
    {
        // An unset TZ differs from an empty one, which is why the saved value is optional and the
        // variable is removed when there was none.
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> saved_;
};

}  // namespace

TEST(CaptureImage, SmallImagesHaveTheirGoldenBytes)
{
    // Bottom row first, as OpenGL reads back: RGBA in memory, BGR in the file.
    const std::vector<uint8_t> threeByTwo = {0x10, 0x20, 0x30, 0xFF, 1, 2,    3, 4,    0xAA, 0xBB, 0xCC, 0,
                                             0xFF, 0,    0,    0xFF, 0, 0xFF, 0, 0xFF, 0,    0,    0xFF, 0xFF};
    // Three pixels take 9 bytes and are padded to 12, so two rows give 24 and the file 54 + 24 =
    // 78. The fourth byte of each source pixel is dropped.
    std::vector<uint8_t> expected = Header(78, 3, 2, 24);
    for (uint8_t b :
         {0x30, 0x20, 0x10, 3, 2, 1, 0xCC, 0xBB, 0xAA, 0, 0, 0, 0, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0, 0, 0, 0})
        expected.push_back(b);
    EXPECT_EQ(CaptureImage::EncodeBmp(3, 2, threeByTwo.data()), expected);

    const std::vector<uint8_t> fourByOne = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0};
    // Four pixels take 12 bytes, already a multiple of 4, so no padding follows: 54 + 12 = 66.
    expected = Header(66, 4, 1, 12);
    for (uint8_t b : {3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10})
        expected.push_back(b);
    EXPECT_EQ(CaptureImage::EncodeBmp(4, 1, fourByOne.data()), expected);

    // A row is three bytes per pixel rounded up to a multiple of 4: width 5 gives 15, then 16;
    // width 1281 gives 3843, then 3844.
    const struct {
        uint32_t width;
        uint32_t rowSize;
    } rows[] = {{0, 0}, {1, 4}, {2, 8}, {3, 12}, {4, 12}, {5, 16}, {1280, 3840}, {1281, 3844}};
    for (const auto& row : rows)
        EXPECT_EQ(CaptureImage::RowSize(row.width), row.rowSize) << row.width;
}

TEST(CaptureImage, AWrittenPictureOpensWithItsPixels)
{
    TempDir dir;
    const std::vector<uint8_t> pixels = {0x10, 0x20, 0x30, 0xFF, 1, 2,    3, 4,    0xAA, 0xBB, 0xCC, 0,
                                         0xFF, 0,    0,    0xFF, 0, 0xFF, 0, 0xFF, 0,    0,    0xFF, 0xFF};
    CaptureImage capture(3, 2);
    const QString path = QString::fromStdString((dir.Path() / "view.bmp").string());
    ASSERT_TRUE(capture.SetFileName(path));
    // An empty optional means success; on failure it holds the message.
    EXPECT_FALSE(capture.CaptureBmp(pixels.data()).has_value());
    EXPECT_EQ(fs::file_size(path.toStdString()), 78u);
    QImage image(path);
    ASSERT_FALSE(image.isNull());
    ASSERT_EQ(image.size(), QSize(3, 2));
    // The file's last row is the image's top.
    EXPECT_EQ(image.pixel(0, 0) & 0xFFFFFFu, 0xFF0000u);
    EXPECT_EQ(image.pixel(1, 0) & 0xFFFFFFu, 0x00FF00u);
    EXPECT_EQ(image.pixel(2, 0) & 0xFFFFFFu, 0x0000FFu);
    // The bottom row comes from the first four source bytes, 10 20 30 FF, so red and blue must be
    // swapped on writing for this colour to come back. The mask removes the alpha that QImage
    // adds.
    EXPECT_EQ(image.pixel(0, 1) & 0xFFFFFFu, 0x102030u);
    EXPECT_EQ(image.pixel(2, 1) & 0xFFFFFFu, 0xAABBCCu);
}

TEST(CaptureImage, AutomaticNamesAreMountainTimeWhateverTheProcessZone)
{
    const struct {
        QDateTime instant;
        const char* name;
    } cases[] = {
        {Utc(2015, 3, 7, 16, 5, 3), "ruve_20150307_090503.bmp"},   // MST, UTC-7
        {Utc(2015, 7, 7, 15, 5, 3), "ruve_20150707_090503.bmp"},   // MDT, UTC-6
        {Utc(2015, 3, 8, 8, 59, 59), "ruve_20150308_015959.bmp"},  // the last second of MST
        {Utc(2015, 3, 8, 9, 0, 0), "ruve_20150308_030000.bmp"},    // the first of MDT
        {Utc(2016, 1, 1, 6, 59, 59), "ruve_20151231_235959.bmp"},  // the year turns later there
    };
    // POSIX zone strings count hours west of UTC, so JST-9 is nine hours ahead. The last one has
    // its own summer time from the last Sunday of March, so on 8 March 2015 it has not changed yet
    // while Mountain time has.
    for (const char* zone : {"UTC0", "JST-9", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
        // Destroyed at the end of each pass, so the next zone starts from the original TZ.
        ForeignZone foreign(zone);
        for (const auto& c : cases)
            EXPECT_EQ(CaptureImage::MakeAutoName(c.instant).toStdString(), c.name) << zone;
        EXPECT_STREQ(std::getenv("TZ"), zone);  // the process's zone is left alone
    }
}

TEST(CaptureImage, ANameThatExistsGetsACounterAndAnEmptyFolderIsTheCurrentOne)
{
    TempDir dir;
    const QString folder = QString::fromStdString(dir.Path().string());
    const QDateTime instant = Utc(2015, 3, 7, 16, 5, 3);
    // Two by two pixels at four bytes each.
    const std::vector<uint8_t> pixels(4 * 4, 0x7F);
    std::vector<std::string> written;
    // Folder and instant stay the same, so each pass must really write its picture for the next
    // one to find the name taken.
    for (int i = 0; i < 3; ++i) {
        CaptureImage capture(2, 2);
        ASSERT_TRUE(capture.SetFileName(CaptureImage::MakeAutoPath(folder, instant)));
        ASSERT_FALSE(capture.CaptureBmp(pixels.data()).has_value());
        written.push_back(fs::path(capture.FileName().toStdString()).filename().string());
    }
    EXPECT_EQ(written, (std::vector<std::string>{"ruve_20150307_090503.bmp", "ruve_20150307_090503_1.bmp",
                                                 "ruve_20150307_090503_2.bmp"}));

    const fs::path before = fs::current_path();
    // The working directory is shared by the process, so it is changed just for this call and
    // restored before the comparison. The expected path includes the folder, so the empty argument
    // has to be resolved during the call.
    fs::current_path(dir.Path());
    const QString here = CaptureImage::MakeAutoPath(QString(), Utc(2015, 7, 7, 15, 5, 3));
    fs::current_path(before);
    EXPECT_EQ(fs::path(here.toStdString()), dir.Path() / "ruve_20150707_090503.bmp");
}

TEST(CaptureImage, AFileThatCannotBeWrittenIsReportedAndLeavesNothing)
{
    TempDir dir;
    const std::vector<uint8_t> pixels(4, 0);
    CaptureImage missing(1, 1);
    const fs::path target = dir.Path() / "no such folder" / "x.bmp";
    // A missing folder does not make the name unacceptable; the failure appears when the picture
    // is written.
    ASSERT_TRUE(missing.SetFileName(QString::fromStdString(target.string())));
    const std::optional<QString> failure = missing.CaptureBmp(pixels.data());
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->toStdString(), "Failed to open BMP file " + target.string());
    EXPECT_FALSE(fs::exists(target.parent_path()));

    // A read-only folder: the message, no file and no temporary left behind.
    const fs::path locked = dir.Path() / "locked";
    fs::create_directories(locked);
    // Without write permission no entry can be created, while read permission still lets is_empty
    // list the folder below.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    CaptureImage readOnly(1, 1);
    ASSERT_TRUE(readOnly.SetFileName(QString::fromStdString((locked / "x.bmp").string())));
    // Root bypasses permission bits, so the write would succeed and prove nothing.
    if (::geteuid() != 0) {
        EXPECT_TRUE(readOnly.CaptureBmp(pixels.data()).has_value());
        EXPECT_TRUE(fs::is_empty(locked));
    }
    // Deleting an entry needs write access to its folder, so permissions return before the
    // temporary directory is cleaned up.
    fs::permissions(locked, fs::perms::owner_all);

    // A path longer than the name field is refused, not cut to another file's name.
    CaptureImage tooLong(1, 1);
    // Both sides of the limit are tried: one character over is refused, exactly kMaxPathLength is
    // accepted.
    EXPECT_FALSE(tooLong.SetFileName(QString(CaptureImage::kMaxPathLength + 1, QChar('a'))));
    EXPECT_TRUE(tooLong.SetFileName(QString(CaptureImage::kMaxPathLength, QChar('a'))));
}
