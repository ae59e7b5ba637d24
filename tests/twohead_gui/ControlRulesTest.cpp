// The control panel's and settings dialogs' value rules, as tables of typed values against what
// the panel keeps and what a start sends.
#include "twohead_gui/ControlRules.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace ysolde;

// Checks the pure conversions between what an operator types and what a head receives, with no
// socket or window involved. Typed text becomes a number, the number is limited to a range, and
// the limited values also yield derived ones such as the laser code and the record length. The
// last test follows such values into the packed bytes of a start. Expected results are written out
// as literals nearly throughout, so changing a limit or formula means changing the matching rows
// here.
TEST(LaserPowerCode, SettingsGiveTheHeadsCodes)
{
    // The expected codes fit the leading digit plus 4 for hundreds and 8 for thousands, capped at
    // 12. So 200 gives 2 + 4 = 6, 4000 gives 4 + 8 = 12, and 999 would reach 9 + 4 = 13 but stops
    // at 12. Tens add nothing, which is why 10 and 1 share code 1.
    const struct {
        uint16_t power;
        uint8_t code;
    } cases[] = {
        {0, 0},     {1, 1},     {3, 3},     {4, 4},     {10, 1},    {25, 2},     {40, 4},
        {100, 5},   {200, 6},   {400, 8},   {500, 9},    {999, 12},  {1000, 9},  {2000, 10},  {4000, 12},
        // Above the list's 4000 a float log10 would make 13, a code every head refuses.
        {5000, 12}, {9999, 12}, {10000, 12}, {65535, 12},
    };
    for (const auto& c : cases) EXPECT_EQ(LaserPowerCode(c.power), c.code) << c.power;
}

TEST(LaserPowerCode, ReportedCodesShowTheirPowerAndNeverIndexPastTheTable)
{
    // A negative code reads as power 0, while one past 12 has no power at all, so callers must
    // handle an empty result.
    EXPECT_EQ(ActiveLaserPower(-3), 0);
    EXPECT_EQ(ActiveLaserPower(0), 0);
    EXPECT_EQ(ActiveLaserPower(1), 1);
    EXPECT_EQ(ActiveLaserPower(5), 100);
    EXPECT_EQ(ActiveLaserPower(12), 4000);
    EXPECT_EQ(ActiveLaserPower(13), std::nullopt);
    EXPECT_EQ(ActiveLaserPower(255), std::nullopt);
}

TEST(LaserPowerText, ListTextsAndTypedTexts)
{
    EXPECT_EQ(LaserPowerFromText("3 (eye safe)"), 3);
    EXPECT_EQ(LaserPowerFromText("2000"), 2000);
    EXPECT_EQ(LaserPowerCode(LaserPowerFromText("2000")), 10);
    EXPECT_EQ(LaserPowerFromText("abc"), 0);
    // Too large a number saturates at the 16-bit maximum instead of wrapping round to some small,
    // valid-looking power.
    EXPECT_EQ(LaserPowerFromText("99999999"), 65535);
    EXPECT_EQ(LaserPowerText(3), "3 (eye safe)");
    EXPECT_EQ(LaserPowerText(100), "100");
}

TEST(RecordLength, OneFormulaFromTheMaximumRange)
{
    // The length grows by about 44.7 samples per unit of range: from 577 at 10, another 20 units
    // give 1471, with the fraction dropped.
    EXPECT_EQ(RecordLength(10.0f), 577);
    EXPECT_EQ(RecordLength(50.0f), 2366);
    EXPECT_EQ(RecordLength(30.0f), 1471);
    // 75 is the default reference position, and it counts one for one: 25 is 50 lower, so 577
    // becomes 527.
    EXPECT_EQ(RecordLength(10.0f, 75), 577);
    EXPECT_EQ(RecordLength(10.0f, 25), 527);
    // Only the low 16 bits of the reference position count.
    EXPECT_EQ(RecordLength(10.0f, 0x10000 + 75), 577);
}

TEST(RecordLength, TheReferencePositionComesFromHeadOnesCalibrationOnceItArrived)
{
    raa::CalibrationBlock block{};
    // A block still all zero counts as not arrived, so the caller can fall back on the default
    // position.
    EXPECT_EQ(T0CountsOf(block), std::nullopt);
    const int32_t t0 = 90;
    // The count sits at byte 299, which is not aligned for an int32_t, hence the copy instead of a
    // cast pointer.
    std::memcpy(block.data() + 299, &t0, sizeof t0);
    EXPECT_EQ(T0CountsOf(block), 90);
    // 90 is 15 above the default 75, so the length is 577 + 15 = 592.
    EXPECT_EQ(RecordLength(10.0f, *T0CountsOf(block)), 592);
}

TEST(LeadingNumber, DialogTexts)
{
    // Leading blanks and a sign are accepted and trailing text is ignored. Text without a number
    // gives 0, and so does 1e400, which overflows a double and must not come through as infinity.
    const struct {
        const char* text;
        double value;
    } cases[] = {{"12.5", 12.5}, {" 7 m", 7.0}, {"-3.25x", -3.25}, {"+4", 4.0}, {"", 0.0}, {"abc", 0.0}, {"1e400", 0.0}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(LeadingNumber(c.text), c.value) << c.text;
}

TEST(SensorParameters, TheDialogsLimits)
{
    // The typed maximum 8 lies below the minimum 12. The minimum wins here, and the maximum is
    // raised to 12 + 1 = 13.
    SensorParameterEntry typed{30.0, 12.0, 8.0, 100, 1000, 500.0, 1.0};
    SensorParameters p = ApplySensorEntry(typed, 1.34);
    EXPECT_FLOAT_EQ(p.scanWidthDeg, 27.0f);  // water
    EXPECT_FLOAT_EQ(p.minRange, 12.0f);
    EXPECT_FLOAT_EQ(p.maxRange, 13.0f);
    // The length must follow the corrected maximum 13, not the typed 8, or the record would end
    // short of the range in use.
    EXPECT_EQ(p.recordLength, RecordLength(13.0f));

    p = ApplySensorEntry(typed, 1.0);
    EXPECT_FLOAT_EQ(p.scanWidthDeg, 30.0f);  // air allows 36
    typed.scanWidthDeg = 40.0;
    EXPECT_FLOAT_EQ(ApplySensorEntry(typed, 1.0).scanWidthDeg, 36.0f);

    // The minimum is held to 0..49 and the maximum to between minimum + 1 and 50, so at least one
    // unit of range remains. 60..70 therefore becomes 49..50.
    const struct {
        double minRange, maxRange;
        float expectMin, expectMax;
    } ranges[] = {{-2.0, 10.0, 0.0f, 10.0f}, {60.0, 70.0, 49.0f, 50.0f}, {1.5, 0.2, 1.5f, 2.5f}, {0.0, 80.0, 0.0f, 50.0f}};
    for (const auto& r : ranges) {
        typed.minRange = r.minRange;
        typed.maxRange = r.maxRange;
        p = ApplySensorEntry(typed, 1.34);
        EXPECT_FLOAT_EQ(p.minRange, r.expectMin) << r.minRange << ".." << r.maxRange;
        EXPECT_FLOAT_EQ(p.maxRange, r.expectMax) << r.minRange << ".." << r.maxRange;
    }

    // The count is narrowed to 8 bits before it is limited to 1..5: 256 wraps to 0 and ends as 1,
    // whereas 255 ends as 5.
    const struct {
        double typedPoints;
        uint8_t points;
    } points[] = {{0, 1}, {1, 1}, {5, 5}, {6, 5}, {255, 5}, {256, 1}};
    for (const auto& c : points) {
        typed.pointsPerLos = c.typedPoints;
        EXPECT_EQ(ApplySensorEntry(typed, 1.34).pointsPerLos, c.points) << c.typedPoints;
    }
    typed.linesOfSight = 9000;
    EXPECT_EQ(ApplySensorEntry(typed, 1.34).linesOfSight, 2500);
}

TEST(SensorParameters, WhatTheHeadWouldRefuseIsRefusedHere)
{
    SensorParameterEntry typed{20.0, 1.5, 50.0, 1, 1, 2500.0, 1.0};
    SensorParameters p = ApplySensorEntry(typed, 1.34);
    EXPECT_EQ(p.recordLength, 2366);
    EXPECT_NE(SensorParametersRefusal(p), "");  // 2500 x 2366 samples overrun the digitizer

    // The shorter range brings the total down from 2500 x 2366 = 5,915,000 samples to 2500 x 1471
    // = 3,677,500, which is accepted.
    typed.maxRange = 30.0;
    p = ApplySensorEntry(typed, 1.34);
    EXPECT_EQ(p.recordLength, 1471);
    EXPECT_EQ(SensorParametersRefusal(p), "");

    // Too few lines are refused as well. With this entry's record length of 1471 the boundary
    // falls between 102 and 103.
    typed.linesOfSight = 102;
    EXPECT_NE(SensorParametersRefusal(ApplySensorEntry(typed, 1.34)), "");
    typed.linesOfSight = 103;
    EXPECT_EQ(SensorParametersRefusal(ApplySensorEntry(typed, 1.34)), "");
}

TEST(ArchiveParameters, FileTimeIsKeptBetweenTenSecondsAndTenMinutes)
{
    EXPECT_EQ(ClampFileLength(5), 10);
    EXPECT_EQ(ClampFileLength(60), 60);
    EXPECT_EQ(ClampFileLength(900), 600);
    EXPECT_EQ(ClampFileLength(-4), 10);
    // The limit is applied to the typed value while it is still large, so a huge entry ends at 600
    // and does not wrap.
    EXPECT_EQ(ClampFileLength(1e9), 600);
}

TEST(GraphParameters, TheDialogsLimits)
{
    // Minimum and maximum are crossed on purpose. Unlike in the sensor dialog, the maximum wins
    // here and the minimum is pulled down to 10 - 1 = 9.
    GraphParameterEntry typed;
    typed.pixelSize = 3;
    typed.rangeMin = 20;
    typed.rangeMax = 10;
    typed.intensityMinPercent = 90;
    typed.intensityMaxPercent = 50;
    typed.lidar1WidthMin = -80;
    typed.lidar1WidthMax = 60;
    typed.lidar2WidthMin = -5;
    typed.lidar2WidthMax = 5;
    typed.filterMinIntensity = 30000;
    typed.filterPointsPerLos = 4;
    GraphParameters g = ApplyGraphEntry(typed, 2);
    EXPECT_FLOAT_EQ(g.rangeMin, 9.0f);
    EXPECT_FLOAT_EQ(g.rangeMax, 10.0f);
    // 100 percent is 27000. The maximum 50 gives 13500, and the minimum must stay 10 points below
    // it, so 90 becomes 40 percent, or 10800.
    EXPECT_EQ(g.intensityMin, 10800);
    EXPECT_EQ(g.intensityMax, 13500);
    EXPECT_FLOAT_EQ(g.lidar1WidthMin, -50.0f);
    EXPECT_FLOAT_EQ(g.lidar1WidthMax, 50.0f);
    // The filter stops one below full scale.
    EXPECT_EQ(g.filterMinIntensity, 26999);
    EXPECT_EQ(g.filterPointsPerLos, 2);  // never more returns than the sensor gives

    const struct {
        double a, b;
        float min, max;
    } ranges[] = {{0, 80, 0, 50}, {20, 10, 9, 10}, {60, 70, 49, 50}, {-5, -3, 0, 1}};
    for (const auto& r : ranges) {
        typed.rangeMin = r.a;
        typed.rangeMax = r.b;
        g = ApplyGraphEntry(typed, 5);
        EXPECT_FLOAT_EQ(g.rangeMin, r.min) << r.a << ".." << r.b;
        EXPECT_FLOAT_EQ(g.rangeMax, r.max) << r.a << ".." << r.b;
    }

    // For 5..5 the 10-point gap would put the minimum at -5, so it stops at 0. In 10..20 the gap
    // is exactly met and both values stay.
    const struct {
        double p, q;
        uint16_t min, max;
    } intensities[] = {{0, 150, 0, 27000}, {90, 50, 10800, 13500}, {5, 5, 0, 1350}, {10, 20, 2700, 5400}};
    for (const auto& c : intensities) {
        typed.intensityMinPercent = c.p;
        typed.intensityMaxPercent = c.q;
        g = ApplyGraphEntry(typed, 5);
        EXPECT_EQ(g.intensityMin, c.min) << c.p << ".." << c.q;
        EXPECT_EQ(g.intensityMax, c.max) << c.p << ".." << c.q;
    }

    const struct {
        double typed;
        uint8_t size;
    } sizes[] = {{0, 1}, {12, 10}, {7, 7}};
    for (const auto& c : sizes) {
        typed.pixelSize = c.typed;
        EXPECT_EQ(ApplyGraphEntry(typed, 5).pixelSize, c.size) << c.typed;
    }
}

TEST(GraphParameters, IntensityPercentAsThePanelShowsIt)
{
    EXPECT_EQ(IntensityPercent(13500), 50);
    EXPECT_EQ(IntensityPercent(27000), 100);
    EXPECT_EQ(IntensityPercent(10800), 40);
    EXPECT_EQ(IntensityPercent(0), 0);
}

TEST(GuiPayload, TheStartOfBothHeads)
{
    SensorParameters p;
    p.scanWidthDeg = 20.0f;
    p.minRange = 1.5f;
    p.maxRange = 10.0f;
    p.laserPowerA = 100;
    p.laserPowerB = 1000;
    // Deliberately not the 577 that RecordLength(10) gives: the payload must carry the stored
    // length and not work it out again.
    p.recordLength = 527;
    p.linesOfSight = 500;
    p.pointsPerLos = 1;

    std::array<uint8_t, NXGuiConfig::kSize> bytes{};
    BuildGuiPayload(p, 1).Write(bytes);
    // emergency stop 0, start 1, code 5, 527, 500, 1, 20.0, reserved 0, 1.5, 10.0, reserved 0
    const std::array<uint8_t, NXGuiConfig::kSize> head1{
        0x00, 0x01, 0x05, 0x0F, 0x02, 0x00, 0x00, 0xF4, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA0,
        0x41, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x3F, 0x00, 0x00, 0x20, 0x41, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(bytes, head1);

    BuildGuiPayload(p, 2).Write(bytes);
    std::array<uint8_t, NXGuiConfig::kSize> head2 = head1;
    // Only the power code depends on the head number: head 1 takes laserPowerA (100, code 5), head
    // 2 takes laserPowerB (1000, code 9).
    head2[2] = 9;
    EXPECT_EQ(bytes, head2);
}
