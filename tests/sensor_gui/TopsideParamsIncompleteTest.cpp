// Tarnwick's scan file and Factory Mode file refused when they do not hold every key or a value
// is refused: one table through both, each refusal's log lines word for word.
#include "platform/PathMap.h"
#include "sensor_gui/TopsideParams.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace topside_params_incomplete {
namespace {

namespace fs = std::filesystem;

enum class Set { Scan, FactoryMode };

// The file each set writes itself, less the lines of `dropped` keys; `replaced` (when given) is
// one whole line put in place of the line of its key. Dropping "*": no file at all.
std::string FileText(Set set, const std::vector<std::string>& dropped, const std::string& replaced)
{
    std::string text;
    if (set == Set::Scan) {
        FullCFG cfg{};
        text = CFGParams_Scan::FileText(cfg);
    } else {
        text = CFGParams_FactoryMode().FileText();
    }
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at) + 1;
        const std::string line = text.substr(at, end - at);
        at = end;
        const std::string key = line.substr(0, line.find_first_of(" ="));
        bool drop = false;
        for (const std::string& d : dropped)
            drop = drop || key == d;
        if (drop)
            continue;
        if (!replaced.empty() && key == replaced.substr(0, replaced.find_first_of(" =")))
            out += replaced + "\n";
        else
            out += line;
    }
    return out;
}

struct Case {
    const char* what;
    Set set;
    std::vector<std::string> dropped;
    std::string replaced;
    bool taken;
    std::vector<std::string> lines;  // "%s": the file's path
};

const Case kCases[] = {
    {"a whole scan file", Set::Scan, {}, "", true, {}},
    {"a scan file without its note", Set::Scan, {"SCAN_NOTE"}, "", false,
     {"Invalid Scan CFG file: %s, missing SCAN_NOTE"}},
    {"a scan file without two keys", Set::Scan, {"GAIN", "SCAN_NOTE"}, "", false,
     {"Invalid Scan CFG file: %s, missing GAIN, SCAN_NOTE"}},
    // A refused value is said and keeps the set's value: the file is still whole.
    {"a scan file with a refused value", Set::Scan, {}, "GAIN = many", true,
     {"ERROR, Invalid CFG: %s: GAIN: no number after '='; it stays 1"}},
    {"no scan file", Set::Scan, {"*"}, "", false,
     {"ERROR: unable to open params file:  %s\n",
      "Invalid Scan CFG file: %s, missing GAIN, NUM_SAMPLES_LOS, AZ_NUM_STEPS, AZ_START_DEG, AZ_STOP_DEG, "
      "EL_NUM_STEPS, EL_START_DEG, EL_STOP_DEG, SCAN_MODE, TRANSER_RAW_DATA, CTD_TEMPERATURE_C, CTD_SALINITY_PSU, "
      "CTD_PRESSURE_DBAR, JOB_NAME, SUB_FOLDER, FILE_TAG, SCAN_NOTE"}},
    {"a whole Factory Mode file", Set::FactoryMode, {}, "", true, {}},
    {"a Factory Mode file without one key", Set::FactoryMode, {"NUM_SEGMENTS"}, "", false,
     {"Invalid Factory Mode CFG file: %s, missing NUM_SEGMENTS"}},
    {"a Factory Mode file without two keys", Set::FactoryMode, {"GAIN", "EL_INC_DEG"}, "", false,
     {"Invalid Factory Mode CFG file: %s, missing GAIN, EL_INC_DEG"}},
    {"a Factory Mode file with a refused value", Set::FactoryMode, {}, "RANGE_V = wide", true,
     {"ERROR, Invalid CFG: %s: RANGE_V: no number after '='; it stays 2.00000"}},
};

std::string WithPath(std::string line, const std::string& path)
{
    for (std::size_t at = line.find("%s"); at != std::string::npos; at = line.find("%s", at + path.size()))
        line.replace(at, 2, path);
    return line;
}

TEST(TopsideParamsIncomplete, EachSetTakesAWholeFileAndSaysWhatAnIncompleteOneLacks)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        ScopedKvdRoot root;
        RecordingSink log;
        const fs::path path = platform::MapPath(c.set == Set::Scan ? "C:\\KVD\\CFG\\default.cfg"
                                                                   : CFGParams_FactoryMode::kFileName);
        fs::create_directories(path.parent_path());
        if (c.dropped != std::vector<std::string>{"*"})
            std::ofstream(path, std::ios::binary) << FileText(c.set, c.dropped, c.replaced);
        bool taken = false;
        if (c.set == Set::Scan) {
            FullCFG cfg{};
            taken = CFGParams_Scan(&log).ReadIntoFullCFG("C:\\KVD\\CFG\\default.cfg", cfg);
        } else {
            taken = CFGParams_FactoryMode(&log).Load();
        }
        EXPECT_EQ(taken, c.taken);
        std::vector<std::string> want;
        for (const std::string& line : c.lines)
            want.push_back(WithPath(line, path.string()));
        EXPECT_EQ(log.Texts(), want);
    }
}

}  // namespace
}  // namespace topside_params_incomplete
