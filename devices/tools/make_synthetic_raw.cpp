// make_synthetic_raw [options] file.raw: writes a raw recording of the simulated test tank made
// by the simulated digitizer, for processing tests and benchmarks.
//   --lines L     scan lines (default 20)
//   --points N    waveforms per line (default 100)
//   --samples S   samples per waveform (default 600)
//   --mode M      scan mode 0, 2 or 3 (default 0)
//   --seed X      noise seed (default 1)
#include "devices/SimWorld.h"
#include "devices/SyntheticRecording.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* kUsage =
    "usage: make_synthetic_raw [--lines L] [--points N] [--samples S] [--mode M] [--seed X] file.raw";

int Help() {
    std::printf("%s\nWithout arguments it ends with status 2: the output file is needed.\n", kUsage);
    return 0;
}

// One line on standard error that names what was wrong.
int Refuse(const std::string& what) {
    std::fprintf(stderr, "make_synthetic_raw: %s (%s)\n", what.c_str(), kUsage);
    return 2;
}

bool Number(const char* text, unsigned long max, unsigned long& value) {
    char* end = nullptr;
    value = std::strtoul(text, &end, 10);
    return end && *end == '\0' && end != text && value <= max;
}

}  // namespace

int main(int argc, char** argv) {
    devices::SyntheticRecordingOptions options;
    std::string file;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") return Help();
        unsigned long value = 0;
        const bool hasValue = i + 1 < argc;
        if (arg == "--lines" && hasValue && Number(argv[++i], 65535, value)) {
            options.lines = static_cast<uint16_t>(value);
        } else if (arg == "--points" && hasValue && Number(argv[++i], 65535, value) && value > 0) {
            options.points = static_cast<uint16_t>(value);
        } else if (arg == "--samples" && hasValue && Number(argv[++i], 65535, value) && value > 0) {
            options.samples = static_cast<uint16_t>(value);
        } else if (arg == "--mode" && hasValue && Number(argv[++i], 3, value) && value != 1) {
            options.scanMode = static_cast<uint8_t>(value);
        } else if (arg == "--seed" && hasValue && Number(argv[++i], ~0ul, value)) {
            options.seed = value;
        } else if (arg.rfind("--", 0) != 0 && file.empty()) {
            file = arg;
        } else {
            // Name what was refused: an option it does not know, a value out of range, a second file.
            return Refuse((i < argc && argv[i] != arg ? arg + " " + argv[i] : arg) + " refused");
        }
    }
    if (file.empty()) return Refuse("the output file is needed");
    devices::SimWorld world;
    world.LoadTestTank();
    devices::SyntheticRecording recording(world, options);
    std::string error;
    const auto progress = [&](uint32_t line, auto) {
        if ((line + 1) % 100 == 0 || line + 1 == options.lines)
            std::fprintf(stderr, "line %u of %u\n", line + 1, static_cast<unsigned>(options.lines));
        return true;
    };
    if (!recording.Write(file, &error, progress)) {
        std::fprintf(stderr, "make_synthetic_raw: %s\n", error.c_str());
        return 1;
    }
    std::printf("wrote %s\n", file.c_str());
    return 0;
}
