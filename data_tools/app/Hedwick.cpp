// Hedwick: changes one value in the header of a raw recording, in place.
//   Hedwick option value [value2 value3] file.raw
// Exit status 0 when the value was changed or --help asked for the usage text; 2 for a command
// line it cannot take, answered as every tool answers one: a single line on standard error that
// starts with the program's name and says what was wrong, nothing on standard output; 1 when the
// recording could not be changed, which is then as it was.
#include <cstdio>
#include <string>
#include <vector>

#include "data_tools/RawHeaderEdit.h"

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto parsed = ParseHeaderEditArguments(args);
    if (const auto* usage = std::get_if<HeaderEditUsage>(&parsed)) {
        if (!usage->help) {
            std::fprintf(stderr, "Hedwick: %s (Hedwick --help shows the usage)\n", usage->error.c_str());
            return 2;
        }
        std::fputs(HedwickBanner().c_str(), stdout);
        std::fputs(HedwickUsage().c_str(), stdout);
        return 0;
    }
    std::fputs(HedwickBanner().c_str(), stdout);
    const HeaderEdit& edit = std::get<HeaderEdit>(parsed);
    if (const std::string error = EditRawHeader(edit); !error.empty()) {
        std::printf("%s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", UpdatedLine(edit).c_str());
    return 0;
}
