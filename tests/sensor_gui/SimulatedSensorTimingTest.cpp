// The simulated sensor's range calibration and the operator program's scan configurations tell
// the same timing: the trigger delay every record carries, the digitizer that follows it and
// the factory file's zero-range time make a scan with the defaults measure the scene's ranges.
#include "devices/SimDigitizer.h"
#include "sensor_gui/ScanForm.h"
#include "sensor_gui/TopsideParams.h"
#include "tests/support/SimScanConfig.h"
#include "tests/support/SimSensorConfig.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The zero-range time the simulated card's timing gives with a record's trigger delay.
double CardZeroRangeNs(float triggerDelayNs)
{
    devices::SimDigitizer card;
    uint32_t instrument = 0;
    EXPECT_EQ(card.InitWithOptions("PCI::INSTR0", false, false, "", &instrument), devices::kDigitizerSuccess);
    EXPECT_EQ(card.ConfigureHorizontal(instrument, devices::kDigitizerSampleInterval,
                                       static_cast<double>(triggerDelayNs) / 1e9),
              devices::kDigitizerSuccess);
    return card.ZeroRangeTimeNs();
}

TEST(SimulatedSensorTimingTest, EveryTopsideRecordCarriesTheDelayTheFactoryFileIsCalibratedFor)
{
    TempDir dir;
    CFGParams_Scan scanFile;
    FullCFG saved = MakeSimScanConfig(SimScanSettings{});
    ASSERT_TRUE(scanFile.WriteFile(dir.Path() / "default.cfg", saved));
    FullCFG read = ScanForm::DefaultRecord();
    read.Digitizer.TriggerDelayNs = 9.0f;  // the file's reading must set it
    ASSERT_TRUE(scanFile.ReadIntoFullCFG(dir.Path() / "default.cfg", read));

    const SimSensorConfig factory;
    const struct {
        const char* name;
        float triggerDelayNs;
    } records[] = {
        {"scan form default record", ScanForm::DefaultRecord().Digitizer.TriggerDelayNs},
        {"scan file as read", read.Digitizer.TriggerDelayNs},
        {"scripted client's scan", MakeSimScanConfig(SimScanSettings{}).Digitizer.TriggerDelayNs},
    };
    for (const auto& record : records) {
        SCOPED_TRACE(record.name);
        EXPECT_EQ(static_cast<double>(record.triggerDelayNs), kTopsideTriggerDelayNs);
        EXPECT_DOUBLE_EQ(CardZeroRangeNs(record.triggerDelayNs), factory.t1WaterNs);
        EXPECT_DOUBLE_EQ(CardZeroRangeNs(record.triggerDelayNs), factory.t1AirNs);
    }
    EXPECT_EQ(factory.ffWater, 1.0);
    EXPECT_EQ(factory.ffAir, 1.0);
}

TEST(SimulatedSensorTimingTest, TheCardFollowsAnotherTriggerDelay)
{
    // A record with another delay moves the card's samples as the real card's: the window
    // pulse comes that much earlier in the waveform.
    EXPECT_DOUBLE_EQ(CardZeroRangeNs(2.0f), devices::kSimLaserFireNs - 2.0);
    EXPECT_DOUBLE_EQ(CardZeroRangeNs(0.0f), devices::kSimLaserFireNs);
}

}  // namespace
