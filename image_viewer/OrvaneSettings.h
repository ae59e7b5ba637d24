#pragma once
// The main dialog's one kept value, the processing start distance, in "Orvane_Params.cfg" of
// the configuration folder: exactly one 32-bit float, native byte order. A missing, short or
// unusable file gives 2.5 m.
#include <filesystem>
#include <string>

namespace lumetta {

inline constexpr float kDefaultStartDistance = 2.5f;
inline constexpr float kEndDistance = 50.0f;
inline constexpr int kSlots = 11;

std::filesystem::path OrvaneParamsPath();
float ReadStartDistance(const std::filesystem::path& file = OrvaneParamsPath());
// Replaces the file whole or not at all (a full disk leaves the earlier value). Empty when the
// value is kept; otherwise why not, naming the file.
std::string WriteStartDistance(float metres, const std::filesystem::path& file = OrvaneParamsPath());

// Where a new image window goes: at the dialog's right edge at the top of the screen, or, when
// the room right of the dialog is less than the image and two borders, left of the dialog
// (never left of the screen) at the dialog's top plus its caption.
struct WindowPlace {
    int x = 0;
    int y = 0;
};
WindowPlace PlaceImageWindow(int dialogLeft, int dialogTop, int dialogRight, int screenWidth, int imageSize,
                             int borderWidth, int captionHeight);

// The image size a new window gets so that, with its frame (two borders and 7 pixels across, and
// a caption more down), it fits beside the dialog, right of it or left of it, and on the screen:
// the screen's size (`imageSize`) where there is room, else the larger of the two rooms beside
// the dialog, never more than the screen's height leaves. On a small screen (1,024 x 768) the
// 700-pixel picture would otherwise cover the dialog's own controls. At least 64 pixels.
int ImageSizeBesideDialog(int imageSize, int dialogLeft, int dialogRight, int screenWidth, int screenHeight,
                          int borderWidth, int captionHeight);

}  // namespace lumetta
