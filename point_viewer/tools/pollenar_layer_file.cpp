// Writes Pollenar's layer file (layers.lcfg in the configuration folder under KVD_ROOT) as a user
// leaves it after setting layer 1 up in the layer dialog: blue to yellow by intensity, points of
// the given size, the given range window, the clutter filter on at 5 cm; layers 2 to 5 as a
// fresh dialog leaves them (black, size 0). For demos and tests that show a layer without
// clicking through the dialog.
//
//   pollenar_layer_file [--min-range M] [--max-range M] [--point-size P]
//   (defaults 0.5 m, 15 m, 2 pixels)
#include "processing/LayerFile.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char kUsageLine[] = "usage: pollenar_layer_file [--min-range M] [--max-range M] [--point-size P]";

int Usage()
{
    std::printf("%s\n", kUsageLine);
    return 0;
}

// One line naming the argument that was refused.
int Refuse(const std::string& argument, const char* why)
{
    std::fprintf(stderr, "pollenar_layer_file: %s %s (%s)\n", argument.c_str(), why, kUsageLine);
    return 2;
}

bool Number(const char* text, float& out)
{
    const char* end = text + std::strlen(text);
    const auto [at, ec] = std::from_chars(text, end, out);
    return ec == std::errc() && at == end;
}

}  // namespace

int main(int argc, char** argv)
{
    float minRange = 0.5f;
    float maxRange = 15.0f;
    float pointSize = 2.0f;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help")
            return Usage();
        float* value = arg == "--min-range"    ? &minRange
                       : arg == "--max-range"  ? &maxRange
                       : arg == "--point-size" ? &pointSize
                                               : nullptr;
        if (!value)
            return Refuse(arg, arg.starts_with('-') ? "is not an option" : "is not taken: pollenar_layer_file reads no file");
        if (i + 1 >= argc)
            return Refuse(arg, "needs a value");
        const std::string given = argv[++i];
        if (!Number(given.c_str(), *value))
            return Refuse(arg + " " + given, "is not a number");
        if (value == &pointSize && !(pointSize >= 1.0f && pointSize <= 20.0f))
            return Refuse(arg + " " + given, "is not a point size from 1 to 20");
    }
    if (!(minRange >= 0.0f && maxRange > minRange)) {
        std::fprintf(stderr, "pollenar_layer_file: the range window %g..%g m is empty\n", minRange, maxRange);
        return 2;
    }
    std::array<LayerSettings, 5> layers{};
    LayerSettings& first = layers[0];
    first.StartColour = 0x00FF2000u;  // blue
    first.EndColour = 0x0000FFFFu;    // yellow
    first.ColourMode = 3;
    first.PointSize = static_cast<uint8_t>(pointSize);
    first.ShowSaturated = 1;  // the bright survey targets saturate: a user keeps them shown
    first.ClutterOn = 1;
    first.ClutterMinDistance = static_cast<double>(0.05f);
    first.RangeMin = minRange;
    first.RangeMax = maxRange;
    const auto path = config_records::RecordPath("layers", "lcfg");
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (path.empty() || !WriteLayers(layers, "layers")) {
        std::fprintf(stderr, "pollenar_layer_file: unable to write %s\n", path.c_str());
        return 1;
    }
    std::printf("pollenar_layer_file: wrote %s\n", path.c_str());
    return 0;
}
