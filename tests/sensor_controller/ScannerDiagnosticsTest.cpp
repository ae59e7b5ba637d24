// The scanner's mirror stability test: the raw feedback of both standing mirrors into
// D:\KVD\AZEL_Stability2.csv, directly on the simulated I/O device and through the manual mode.
#include "tests/sensor_controller/ManualModeTestRig.h"

#include "platform/PathMap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

namespace manual_rig {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHeader1 = "NO Averaging, 10000 samples, with OCB comms at 10 Hz";
constexpr const char* kHeader2 = "AZ deg, EL deg";

// The device is built in the constructor body because its noise option must be set first; with
// zero noise the file's lines can be compared as exact text. The scanner is declared after the
// device it refers to and so is destroyed before it.
class ScannerDiagnosticsTest : public ::testing::Test {
protected:
    ScannerDiagnosticsTest()
    {
        WriteGoodParameterFiles(root.Path());
        daqOptions.feedbackNoiseVolts = 0.0;
        daq = std::make_unique<devices::SimDaq>(daqOptions);
        scanner = std::make_unique<Scanner>(*daq);
        scanner->SetLogger(&sink);
    }

    // Both mirrors at 2 degrees: with the feedback scales of 4 degrees per volt they read 0.5 V.
    void StandAtTwoDegrees()
    {
        // The tasks must exist and the mirrors must be powered before a drive voltage can move
        // them. The scale is 2.2 degrees per volt, so 2 degrees need 0.909 V.
        ASSERT_TRUE(scanner->Initialize());
        scanner->EnableScanner(1);
        ASSERT_TRUE(scanner->WriteAzVolts(static_cast<float>(2.0 / 2.2)));
        ASSERT_TRUE(scanner->WriteElVolts(static_cast<float>(2.0 / 2.2)));
    }
    std::filesystem::path File() const { return root.Path() / "D" / "KVD" / "AZEL_Stability2.csv"; }

    ScopedKvdRoot root;
    platform::ManualClock clock;
    platform::ScopedTestClock clockScope{clock};
    RecordingSink sink;
    devices::SimDaqOptions daqOptions;
    std::unique_ptr<devices::SimDaq> daq;
    std::unique_ptr<Scanner> scanner;
};

// One refractive index and the exact text expected for each pair in the file.
struct StabilityCase {
    double index;
    const char* line;
};
// GoogleTest finds this by its argument type and uses it to print the parameter in messages;
// otherwise it would show the raw bytes of the struct.
void PrintTo(const StabilityCase& c, std::ostream* out) { *out << "n=" << c.index; }

class ScannerStabilityValues : public ScannerDiagnosticsTest, public ::testing::WithParamInterface<StabilityCase> {};

// The file holds two header lines and 10000 pairs, hence 10002 lines. Refraction is applied to the
// angles written, not to the drive, so the same standing mirrors give a smaller angle at index
// 1.33.
TEST_P(ScannerStabilityValues, EveryPairOfTheStandingMirrorsIsWritten)
{
    StandAtTwoDegrees();
    scanner->SetRefractiveIndex(GetParam().index);
    // A longer file of an earlier run is replaced, not appended to or left with a tail.
    std::filesystem::create_directories(File().parent_path());
    WriteFile(File(), std::string(20000, 'x') + "\n" + std::string(20000 * 3, '\n'));

    scanner->AzElStabilityTest2();

    const auto lines = ReadLines(File().string());
    ASSERT_EQ(lines.size(), 10002u);
    EXPECT_EQ(lines[0], kHeader1);
    EXPECT_EQ(lines[1], kHeader2);
    int wrong = 0;
    // Mismatches are counted rather than checked one by one, so a wrong format gives one failure
    // with a sample line instead of 10000.
    for (std::size_t i = 2; i < lines.size(); ++i)
        wrong += lines[i] != GetParam().line;
    EXPECT_EQ(wrong, 0) << lines[2];
    const auto entries = sink.Entries();
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[entries.size() - 2].text, "PERFORMING AzEl STABILITY TEST 2, STAND BY...");
    EXPECT_EQ(entries[entries.size() - 2].level, 2);
    EXPECT_EQ(entries.back().text, "    see D:\\KVD\\AZEL_Stability2.csv");
    EXPECT_EQ(entries.back().level, 2);
}

INSTANTIATE_TEST_SUITE_P(Indices, ScannerStabilityValues,
                         ::testing::Values(StabilityCase{1.0, "2.00000, 2.00000"},
                                           // asin(sin 2 degrees / 1.33)
                                           StabilityCase{1.33, "1.50363, 1.50363"}),
                         [](const auto& info) { return info.index == 0 ? std::string("Air") : std::string("Water133"); });

TEST_F(ScannerDiagnosticsTest, EachPassReadsOneAzimuthAndOneElevationOfItsOwn)
{
    StandAtTwoDegrees();
    // One offset per read: pass p of the test reads the AZ feedback shifted by p / 1000 V.
    std::vector<double> offsets;
    for (int p = 0; p < 100; ++p)
        offsets.push_back(p / 1000.0);
    daq->QueueFeedbackOffsets(true, offsets);
    daq->ClearCalls();
    scanner->AzElStabilityTest2();
    const auto lines = ReadLines(File().string());
    ASSERT_EQ(lines.size(), 10002u);
    // Passes 0, 33, 66 and 99 are sampled at their first and last pair, which shows that a whole
    // pass shares one read. Pass 33 reads 0.533 V, which is 2.132 degrees, while elevation stays
    // at 2.
    for (int p = 0; p < 100; p += 33) {
        for (int k : {0, 99}) {
            double az = 0.0, el = 0.0;
            ASSERT_EQ(std::sscanf(lines[2 + p * 100 + k].c_str(), "%lf, %lf", &az, &el), 2);
            EXPECT_NEAR(az, 4.0 * (0.5 + p / 1000.0), 1e-5) << "pass " << p << " pair " << k;
            EXPECT_NEAR(el, 2.0, 1e-5);
        }
    }
    // 101 AZ and 105 EL samples per pass, as the averaged reads take them.
    int azReads = 0, elReads = 0;
    for (const auto& call : daq->Calls()) {
        if (call.name != "ReadAnalog")
            continue;
        // The recorded argument text begins with the sample count, so a match at position 0 tells
        // the azimuth reads from the elevation reads.
        azReads += call.arguments.rfind("101,", 0) == 0;
        elReads += call.arguments.rfind("105,", 0) == 0;
    }
    EXPECT_EQ(azReads, 100);
    EXPECT_EQ(elReads, 100);
}

TEST_F(ScannerDiagnosticsTest, NoisyElevationIsRetriedAndLoggedAndTheTestGoesOn)
{
    StandAtTwoDegrees();
    daq->SetFeedbackNoise(0.0, 0.05);  // far beyond the 65 mV peak-to-peak limit
    scanner->AzElStabilityTest2();
    EXPECT_EQ(ReadLines(File().string()).size(), 10002u);
    const std::string errors = platform::MapPath(scanner->ErrorLogName()).string();
    const auto log = ReadLines(errors);
    ASSERT_FALSE(log.empty()) << errors;
    EXPECT_NE(log.front().find("ReadElVolts Noise Error"), std::string::npos);
}

// Opening a folder for writing fails. The start message is logged even so, but no sample is taken.
// The calls are cleared after the mirrors are set up so that only those of the test itself would
// show.
TEST_F(ScannerDiagnosticsTest, AFileThatCannotBeOpenedEndsTheTestAfterItsMessages)
{
    StandAtTwoDegrees();
    std::filesystem::create_directories(File());  // a folder in the file's place
    daq->ClearCalls();
    scanner->AzElStabilityTest2();
    EXPECT_TRUE(sink.Contains("PERFORMING AzEl STABILITY TEST 2, STAND BY..."));
    EXPECT_TRUE(daq->Calls().empty());
}

// The azimuth move is queued before the stability test so that the mirrors already stand at 3
// degrees when it samples them.
TEST(ScannerDiagnosticsManualTest, TheManualModeRunsTheRequestedTestOnceAndClearsTheRequest)
{
    ManualModeRig rig;
    ASSERT_TRUE(rig.Start()) << rig.failure;
    rig.manual->SetManualMode(1);
    ASSERT_TRUE(rig.manual->QueueAzimuth(3.0f));
    ASSERT_TRUE(rig.manual->QueueStabilityTest(1));
    const auto file = rig.root.Path() / "D" / "KVD" / "AZEL_Stability2.csv";
    // The closing message and the cleared request are waited for separately, since both happen
    // while the manual mode runs on its own. Only then is the mode left and the file read.
    ASSERT_TRUE(WaitUntil([&] { return rig.sink.Contains("    see D:\\KVD\\AZEL_Stability2.csv"); }));
    ASSERT_TRUE(WaitUntil([&] { return !rig.manual->StabilityTestRequested(); }));
    rig.manual->SetManualMode(0);
    const auto lines = ReadLines(file.string());
    ASSERT_EQ(lines.size(), 10002u);
    // The mirrors stood where the azimuth request put them (feedback noise of a millivolt).
    double az = 0.0, el = 0.0;
    ASSERT_EQ(std::sscanf(lines[5000].c_str(), "%lf, %lf", &az, &el), 2);
    EXPECT_NEAR(az, 3.0, 0.05);
    EXPECT_NEAR(el, 0.0, 0.05);
    // Counting the start message shows that the request was served once and not again on a later
    // turn of the manual mode.
    int runs = 0;
    for (const std::string& text : rig.sink.Texts())
        runs += text == "PERFORMING AzEl STABILITY TEST 2, STAND BY...";
    EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace manual_rig
