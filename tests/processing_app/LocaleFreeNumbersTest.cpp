// Quillomat's numbers in files never follow the user's locale: pattern files are read and the
// output names (which carry ranges) are written the same under a comma-decimal locale as under
// the C locale.
#include "processing_app/QuillomatSettings.h"
#include "processing_app/ScriptFiles.h"
#include "tests/support/CommaLocale.h"
#include "utils/NumberText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string ReadAndName()
{
    PatternLine v;
    std::string r = ScriptFiles::ParsePatternLine("ON,off,On,fast,2.5,30.75,ON,50.5,on,25,2", v) ? "read;" : "REFUSED;";
    r += numtext::General(v.minRange) + ";" + numtext::General(v.maxRange) + ";" + numtext::General(v.clutterMm) + ";";
    ProcessingSettings s;
    s.MinRange = 2.5f;
    s.MaxRange = 30.0f;
    s.PointsPerPulse = 1;
    s.ClutterMinDistance = 0.05;
    s.LowIntensityLevel = 25;
    return r + BuildOutputSuffix(s, true, true);
}

TEST(LocaleFreeNumbers, PatternLinesAndOutputNamesAreTheSameUnderACommaDecimalLocale)
{
    const std::string underC = ReadAndName();
    EXPECT_EQ(underC, "read;2.5;30.75;50.5;_range2.5-30.0_peaks1_clutter50_snr25");
    if (const std::string why = commalocale::Use(); !why.empty())
        GTEST_SKIP() << "no comma-decimal locale: " << why;
    EXPECT_EQ(ReadAndName(), underC);
    commalocale::Restore();
}

}  // namespace
