#include "image_viewer/OrvaneSettings.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include "platform/PathMap.h"
#include "utils/AtomicFileWriter.h"

namespace lumetta {

std::filesystem::path OrvaneParamsPath()
{
    return platform::MapPath("C:\\KVD\\CFG") / "Orvane_Params.cfg";
}

float ReadStartDistance(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    char bytes[sizeof(float)];
    if (!in || !in.read(bytes, sizeof bytes))
        return kDefaultStartDistance;
    float value = 0.0f;
    std::memcpy(&value, bytes, sizeof value);
    // A value no distance can have (NaN, infinite) is as good as no file.
    return std::isfinite(value) ? value : kDefaultStartDistance;
}

std::string WriteStartDistance(float metres, const std::filesystem::path& file)
{
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    char bytes[sizeof(float)];
    std::memcpy(bytes, &metres, sizeof bytes);
    return ReplaceFileWhole(file, std::string_view(bytes, sizeof bytes));
}

WindowPlace PlaceImageWindow(int dialogLeft, int dialogTop, int dialogRight, int screenWidth, int imageSize,
                             int borderWidth, int captionHeight)
{
    if (screenWidth - dialogRight < imageSize + 2 * borderWidth)
        return {std::max(dialogLeft - 4 * borderWidth - imageSize, 0), dialogTop + captionHeight};
    return {dialogRight, 0};
}

int ImageSizeBesideDialog(int imageSize, int dialogLeft, int dialogRight, int screenWidth, int screenHeight,
                          int borderWidth, int captionHeight)
{
    constexpr int kExtra = 7;  // the window's outer size beyond its picture and borders
    const int right = screenWidth - dialogRight - 2 * borderWidth - kExtra;
    // PlaceImageWindow puts a window that does not fit on the right 4 borders left of the dialog.
    const int left = dialogLeft - 4 * borderWidth;
    const int beside = std::max(right, left);
    const int high = screenHeight - captionHeight - 2 * borderWidth - kExtra;
    return std::max(std::min({imageSize, beside, high}), 64);
}

}  // namespace lumetta
