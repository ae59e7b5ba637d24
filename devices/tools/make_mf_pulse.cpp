// make_mf_pulse [file]: writes the matched-filter template "mf_pulse.bin" (100 little-endian f64)
// from the pulse shape of the simulated sensor. Without an argument it writes the controller's
// default place, D:\KVD\CFG\mf_pulse.bin under KVD_ROOT.
#include "devices/LaserPulse.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    const bool help = argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help");
    if (help) {
        std::printf("usage: make_mf_pulse [output file]\n"
                    "Without an argument it writes D:\\KVD\\CFG\\mf_pulse.bin under KVD_ROOT.\n");
        return 0;
    }
    // An option it does not know is a mistake, not the name of the file to write.
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        const char* refused = argc > 2 ? argv[2] : argv[1];
        std::fprintf(stderr, "make_mf_pulse: %s %s (usage: make_mf_pulse [output file])\n", refused,
                     argc > 2 ? "refused: one output file only" : "is an unknown option");
        return 2;
    }
    const std::filesystem::path file = argc == 2 ? std::filesystem::path(argv[1])
                                                 : devices::DefaultMatchedFilterPulsePath();
    std::string error;
    if (!devices::WriteMatchedFilterPulse(file, &error)) {
        std::fprintf(stderr, "make_mf_pulse: %s\n", error.c_str());
        return 1;
    }
    std::printf("wrote %s\n", file.string().c_str());
    return 0;
}
