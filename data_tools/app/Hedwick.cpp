// Hedwick: changes one value in the header of a raw recording, in place.
//   Hedwick option value [value2 value3] file.raw
// Exit status 0 when the value was changed or --help asked for the usage text, 2 for a command
// line it cannot take (one line on standard error says why, the usage text follows), 1 when the
// recording could not be changed; it is then as it was.
#include <cstdio>
#include <string>
#include <vector>

#include "data_tools/RawHeaderEdit.h"

int main(int argc, char** argv)
{
    std::fputs(HedwickBanner().c_str(), stdout);
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto parsed = ParseHeaderEditArguments(args);
    if (const auto* usage = std::get_if<HeaderEditUsage>(&parsed)) {
        if (!usage->error.empty()) {
            std::fflush(stdout);
            std::fprintf(stderr, "%s\n", usage->error.c_str());
        }
        std::fputs(HedwickUsage().c_str(), stdout);
        return usage->help ? 0 : 2;
    }
    const HeaderEdit& edit = std::get<HeaderEdit>(parsed);
    if (const std::string error = EditRawHeader(edit); !error.empty()) {
        std::printf("%s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", UpdatedLine(edit).c_str());
    return 0;
}
