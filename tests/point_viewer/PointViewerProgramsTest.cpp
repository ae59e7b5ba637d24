// Pollenar and pollenar_layer_file on a terminal without a display: --help answers on standard
// output, a wrong argument is named on one line of standard error with exit status 2, and
// neither needs a window system.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/CommandLineCases.h"
#include "tests/support/TempDir.h"

namespace {

TEST(PointViewerPrograms, AnswerHelpAndRefuseABadArgumentWithoutADisplay)
{
    TempDir root;
    const CommandLineCase viewer[] = {
        {"--help", 0, "USAGE: Pollenar [file ...]"},
        {"-h", 0, "USAGE: Pollenar [file ...]"},
        {"--bogus", 2, "--bogus"},
        {"-x", 2, "-x"},
        {"scan.las --bogus", 2, "--bogus"},
        {"scan.las --help", 2, "--help"},
    };
    ExpectCommandLineAnswers(POLLENAR_PATH, viewer, root.Path());

    const CommandLineCase layerFile[] = {
        {"--help", 0, "usage: pollenar_layer_file [--min-range M]"},
        {"-h", 0, "usage: pollenar_layer_file [--min-range M]"},
        {"--bogus", 2, "--bogus"},
        {"--min-range 0.5 --max-range", 2, "--max-range needs a value"},
        {"--max-range far", 2, "--max-range far"},
        {"--point-size 30", 2, "--point-size 30"},
        {"layers.lcfg", 2, "layers.lcfg"},
    };
    ExpectCommandLineAnswers(POLLENAR_LAYER_FILE_PATH, layerFile, root.Path());
    // No refused command line wrote a layer file.
    EXPECT_FALSE(std::filesystem::exists(root.Path() / "C" / "KVD" / "CFG" / "layers.lcfg"));
}

}  // namespace
