/*
 * Drives Electronics against a simulated digitizer card and checks both sides of it: the driver
 * calls the card records, with their arguments and order, and the results, log texts and converted
 * buffers that come back. Most tests follow the order the class needs: Init, SetCFG, Configure or
 * ConfigureFrame, then acquire, wait and read. Faults, missing triggers and small limits are set
 * on the card itself, so the error paths run through the same calls as the good ones. The
 * conversion tests need no card, as they call static functions.
 */
#include "sensor_controller/scan/Electronics.h"

#include "devices/SimDigitizer.h"
#include "platform/Clock.h"
#include "tests/support/RecordingSink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using devices::kDigitizerBadParameter;
using devices::kDigitizerInjectedFault;
using devices::kDigitizerNoInstrument;
using devices::kDigitizerSuccess;
using devices::kExternalTriggerChannel;
using devices::kExternalTriggerPattern;
using devices::ReadParameters;
using devices::SegmentDescriptor;
using devices::SimDigitizer;
using devices::SimDigitizerOptions;
using devices::SimDigitizerState;

constexpr uint32_t kInstr = SimDigitizer::kInstrumentHandle;

// Builds a valid block that triggers on the external input; tests change single fields from here.
// The expected call texts and the reference card in ReadDataConvertsTheLine repeat these numbers,
// so a change here has to be carried over there.
DigitizerCFG LineConfig(uint16_t samples, uint16_t segments)
{
    DigitizerCFG cfg{};
    cfg.NumSamples = samples;
    cfg.NumWaveforms = segments;
    cfg.Ch1Bandwidth = 2;
    cfg.Ch1FullScale = 1.0f;
    cfg.Ch1Offset = 0.0f;
    cfg.ExtFullScale = 5.0f;
    cfg.ExtOffset = 0.0f;
    cfg.TriggerLevel = 500.0f;
    cfg.TriggerDelayNs = 10.0f;
    cfg.ExtBandwidth = 3;
    cfg.ExtTrigger = 1;
    cfg.GainCode = 9;
    return cfg;
}

// Drops the arguments, for tests that count calls or check their order whatever the values were.
std::vector<std::string> Names(const SimDigitizer& card)
{
    std::vector<std::string> names;
    for (const auto& call : card.Calls())
        names.push_back(call.name);
    return names;
}

// Level and text must both match exactly, including leading spaces and a trailing newline.
bool Logged(const RecordingSink& sink, int level, const std::string& text)
{
    for (const auto& entry : sink.Entries())
        if (entry.level == level && entry.text == text)
            return true;
    return false;
}

// The order of the members matters: electronics works on card and logs to sink, so it is declared
// after both and destroyed before them. The clock likewise comes before the scope object built on
// it.
class ElectronicsTest : public ::testing::Test {
protected:
    ElectronicsTest() : clockScope(clock) { electronics.SetLogger(&sink); }

    // Returns void because the ASSERT macros leave the function with a plain return. A failure in
    // here ends the helper, not the calling test.
    void Open(const DigitizerCFG& cfg)
    {
        ASSERT_TRUE(electronics.Init(true));
        electronics.SetCFG(cfg);
        ASSERT_TRUE(electronics.Configure());
    }

    platform::ManualClock clock;
    platform::ScopedTestClock clockScope;
    SimDigitizer card;
    RecordingSink sink;
    Electronics electronics{card};
};

TEST_F(ElectronicsTest, InitOpensTheCardInOrder)
{
    ASSERT_TRUE(electronics.Init(true));
    // Comparing the full list fixes the order and the arguments, and also rules out extra calls.
    // The two temperature reads at the end supply the values checked below.
    EXPECT_EQ(card.CallTexts(),
              (std::vector<std::string>{"CountInstruments()",
                                        "InitWithOptions(\"PCI::INSTR0\", 0, 0, \"DMA=TRUE\")",
                                        "CountChannels(65537)",
                                        "ConfigureChannelCombination(65537, 2, 1)",
                                        "ConfigureControlIo(65537, 9, 1650, 0, 0)",
                                        "GetAttributeLong(65537, 0, \"temperatureCos\")",
                                        "GetInstrumentInfo(65537, \"Temperature 0\")"}));
    EXPECT_TRUE(sink.Contains("Initializing Electronics ..."));
    EXPECT_TRUE(Logged(sink, kLevelInfo, "   Successful\n"));
    EXPECT_FALSE(sink.Contains("CALIBRATION OFF"));
    EXPECT_FLOAT_EQ(electronics.LastTemperature(), 38.0f);
    EXPECT_FLOAT_EQ(electronics.LastTemperatureCos(), 41.0f);
}

TEST_F(ElectronicsTest, InitWithCalibrationOffWarnsAtLevelTwo)
{
    ASSERT_TRUE(electronics.Init(false));
    // Turning calibration off adds to the option string and keeps DMA on. Init still succeeds, but
    // the notice is logged at error level rather than info.
    EXPECT_EQ(card.State().options, "DMA=TRUE, CAL=FALSE");
    EXPECT_TRUE(Logged(sink, kLevelError, "   WARNING CALIBRATION OFF"));
}

TEST_F(ElectronicsTest, InitFailureReportsTheDriverText)
{
    // The fault is injected before Init, which must return false and log two entries: the name of
    // the driver function that failed, then the driver's own text for the status.
    card.InjectStatus("InitWithOptions", kDigitizerNoInstrument);
    EXPECT_FALSE(electronics.Init(true));
    EXPECT_TRUE(Logged(sink, kLevelInfo, "    function: Acqrs_InitWithOptions. "));
    EXPECT_TRUE(Logged(sink, kLevelInfo, "inside printAcqError    No instrument found at this resource\n"));
}

TEST_F(ElectronicsTest, ConfigurePassesTheBlockToTheCard)
{
    Open(LineConfig(600, 200));
    const SimDigitizerState s = card.State();
    // The block holds the delay in nanoseconds and the driver takes seconds, so 10.0 becomes
    // 10e-9.
    EXPECT_DOUBLE_EQ(s.delay, 10e-9);
    EXPECT_EQ(s.triggerChannel, kExternalTriggerChannel);
    EXPECT_EQ(s.triggerPattern, kExternalTriggerPattern);
    EXPECT_DOUBLE_EQ(s.triggerLevel, 500.0);
    EXPECT_DOUBLE_EQ(s.externalFullScale, 5.0);
    EXPECT_EQ(s.externalBandwidth, 3);
    EXPECT_EQ(s.externalCoupling, 3);
    EXPECT_DOUBLE_EQ(s.fullScale, 1.0);
    EXPECT_EQ(s.bandwidth, 2);
    EXPECT_EQ(s.samplesPerSegment, 600);
    EXPECT_EQ(s.segments, 200);
    EXPECT_EQ(s.calibrations, 1);
    EXPECT_TRUE(electronics.IsConfigured());
    // 600 x 201 x 2 = 241,200 bytes: no memory warning.
    EXPECT_FALSE(sink.Contains("not enough memory"));
    EXPECT_TRUE(Logged(sink, kLevelInfo, "     Configuration Complete, Temperature: 38.0"));

    const auto texts = card.CallTexts();
    // Cuts off the calls made by Init. If the horizontal call were missing, find would return end
    // and the empty list would fail the comparison.
    const std::vector<std::string> configure(std::find(texts.begin(), texts.end(), "ConfigureHorizontal(65537, 2.5e-10, 1e-08)"),
                                             texts.end());
    // The external input (channel -1) and the trigger come before channel 1 and the memory. A
    // short acquisition is then started and stopped before the memory is read back, and
    // calibration comes after all the settings.
    EXPECT_EQ(configure, (std::vector<std::string>{
                             "ConfigureHorizontal(65537, 2.5e-10, 1e-08)",
                             "ConfigureVertical(65537, -1, 5, 0, 3, 3)",
                             "ConfigureTriggerClass(65537, 0, 0x80000000, 0, 0, 0, 0)",
                             "ConfigureTriggerSource(65537, -1, 0, 0, 500, 0)",
                             "ConfigureVertical(65537, 1, 1, 0, 3, 2)",
                             "ConfigureMemory(65537, 600, 200)",
                             "Acquire(65537)",
                             "StopAcquisition(65537)",
                             "GetMemory(65537)",
                             "GetInstrumentInfo(65537, \"TbSegmentPad\")",
                             "Calibrate(65537, 4, 1, 0)",
                             "GetAttributeLong(65537, 0, \"temperatureCos\")",
                             "GetInstrumentInfo(65537, \"Temperature 0\")",
                         }));
}

// With ExtTrigger at 0 the trigger pattern changes from 0x80000000 to 0x00000001 and the source
// from -1 to 1. Counting exact call texts shows that the external input is left alone and that
// each trigger call is made once.
TEST_F(ElectronicsTest, ChannelOneTriggerSkipsTheExternalInput)
{
    DigitizerCFG cfg = LineConfig(600, 10);
    cfg.ExtTrigger = 0;
    Open(cfg);
    const auto texts = card.CallTexts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "ConfigureVertical(65537, -1, 5, 0, 3, 3)"), 0);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "ConfigureTriggerClass(65537, 0, 0x00000001, 0, 0, 0, 0)"), 1);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "ConfigureTriggerSource(65537, 1, 0, 0, 500, 0)"), 1);
}

// A driver status can be a warning or an error. A warning is logged together with the values the
// card adopted, here 1.0 V for the 0.7 V asked, and Configure still returns true; the next test
// has the error case.
TEST_F(ElectronicsTest, WarningIsReportedWithTheAdoptedValuesAndConfigurationGoesOn)
{
    ASSERT_TRUE(electronics.Init(true));
    DigitizerCFG cfg = LineConfig(600, 200);
    cfg.Ch1FullScale = 0.7f;  // the card offers 1.0 V and warns
    electronics.SetCFG(cfg);
    EXPECT_TRUE(electronics.Configure());
    EXPECT_TRUE(Logged(sink, kLevelInfo, "    function: AcqrsD1_configVertical. "));
    EXPECT_TRUE(Logged(sink, kLevelInfo,
                       "inside printAcqError    Warning: the instrument adapted a parameter to a value it supports\n"));
    EXPECT_TRUE(Logged(sink, kLevelInfo, "   New Parameters Ch 1: FS: 1.0V, offset: 0.0V, coupling: 3, bandwidth: 2"));
    EXPECT_TRUE(electronics.IsConfigured());
}

TEST_F(ElectronicsTest, ErrorInAConfigurationStepFails)
{
    ASSERT_TRUE(electronics.Init(true));
    electronics.SetCFG(LineConfig(600, 200));
    card.InjectStatus("ConfigureTriggerSource", kDigitizerBadParameter);
    EXPECT_FALSE(electronics.Configure());
    EXPECT_TRUE(Logged(sink, kLevelInfo, "    function: AcqrsD1_configTrigSource. "));
    // A failed step must leave the object unconfigured, even though the steps before it have
    // already reached the card.
    EXPECT_FALSE(electronics.IsConfigured());
}

// The segment limit is a constructor option, so this test needs a card of its own. Of the 200
// segments asked for the card grants 100; Configure accepts that, logs the adapted numbers and
// returns true.
TEST_F(ElectronicsTest, AdaptedMemoryIsReported)
{
    SimDigitizerOptions options;
    options.maxSegments = 100;
    SimDigitizer small(options);
    Electronics e(small);
    e.SetLogger(&sink);
    ASSERT_TRUE(e.Init(true));
    e.SetCFG(LineConfig(600, 200));
    EXPECT_TRUE(e.Configure());
    EXPECT_TRUE(Logged(sink, kLevelInfo, "   New Parameters: nbrSegments: 100, nbrBanks: 1, flags: 0"));
    EXPECT_TRUE(Logged(sink, kLevelInfo, "     Parameters adapted samples: 600, segments: 100"));
}

// S and W come from the network: what does not fit the read buffers is refused before the card
// or a read uses it.
TEST_F(ElectronicsTest, BlocksThatDoNotFitTheBuffersAreRefused)
{
    // Two limits apply: 12,000 segments, and 100,000,000 bytes of two-byte samples. 8333 x 6000
    // takes 99,996,000 bytes and fits, 8334 x 6000 takes 100,008,000 and does not; 65535 x 762
    // takes 99,875,340 and 65535 x 763 takes 100,006,410. Zero samples or zero segments are
    // refused too.
    struct Case {
        uint16_t samples;
        uint16_t segments;
        bool fits;
    } cases[] = {{600, 12000, true}, {600, 12001, false}, {0, 10, false},   {600, 0, false},
                 {8333, 6000, true}, {8334, 6000, false}, {65535, 762, true}, {65535, 763, false}};
    ASSERT_TRUE(electronics.Init(true));
    for (const auto& c : cases) {
        EXPECT_EQ(Electronics::ReadFits(c.samples, c.segments), c.fits) << c.samples << " x " << c.segments;
        // Clearing per case makes the count below belong to this block: one ConfigureMemory when
        // it fits, none when it is refused.
        card.ClearCalls();
        electronics.SetCFG(LineConfig(c.samples, c.segments));
        EXPECT_EQ(electronics.Configure(), c.fits) << c.samples << " x " << c.segments;
        const auto names = Names(card);
        EXPECT_EQ(std::count(names.begin(), names.end(), "ConfigureMemory"), c.fits ? 1 : 0);
    }
}

// The negative cases tell a division from a shift: -31 / 32 gives 0, whereas an arithmetic shift
// right by 5 would give -1.
TEST(ElectronicsConversion, SamplesDivideByThirtyTwoTowardZero)
{
    struct Case {
        int16_t card;
        int16_t value;
    } cases[] = {{-31, 0}, {-32, -1}, {63, 1}, {-1, 0}, {31, 0}, {32, 1}, {-33, -1}, {32767, 1023}, {-32768, -1024}};
    for (const auto& c : cases)
        EXPECT_EQ(Electronics::ConvertSample(c.card), c.value) << c.card;
}

// The two 32-bit halves form one 64-bit count of picoseconds, which is divided by 1,000,000 and
// cut, not rounded: 999,999 ps gives 0. A high half of 256 stands for 256 x 2^32 = 2^40 ps, or
// 1,099,511 us.
TEST(ElectronicsConversion, TimeStampsBecomeMicroseconds)
{
    // 2^40 + 5 ps
    EXPECT_EQ(Electronics::ConvertTimeStamp(5, 256), 1'099'511u);
    EXPECT_EQ(Electronics::ConvertTimeStamp(999'999, 0), 0u);
    EXPECT_EQ(Electronics::ConvertTimeStamp(1'000'000, 0), 1u);
    // Beyond 2^32 us only the low 32 bits are kept.
    EXPECT_EQ(Electronics::ConvertTimeStamp(0xFFFFFFFFu, 0xFFFFFFFFu),
              static_cast<uint32_t>(0xFFFFFFFFFFFFFFFFull / 1'000'000u));
}

// The buffers after a read hold exactly the card's values / 32, positions and time stamps: a
// second card with the same seed and call sequence gives the reference.
TEST_F(ElectronicsTest, ReadDataConvertsTheLine)
{
    const DigitizerCFG cfg = LineConfig(400, 6);
    Open(cfg);
    ASSERT_TRUE(electronics.AcquireAndRead());
    EXPECT_EQ(electronics.SegmentsRead(), 6u);
    const auto names = Names(card);
    // The third and fourth numbers are the first segment and the segment count. The data size is
    // that of the whole sample buffer, not of this line, while the descriptor size follows the
    // count: 6 x 16 = 96 bytes.
    EXPECT_EQ(card.CallTexts().back(),
              "ReadData(65537, 1, {1, 1, 0, 6, 0, 400, 400, 100000000, 96, 0})");
    EXPECT_EQ(names[names.size() - 3], "AcquireEx");
    EXPECT_EQ(card.CallTexts()[names.size() - 3], "AcquireEx(65537, 0, 4, 0, 0)");
    // The card's time-out is waited in slices, so a stop is seen within one.
    EXPECT_EQ(card.CallTexts()[names.size() - 2], "WaitForEndOfAcquisition(65537, 50)");

    // These calls mirror what Open and AcquireAndRead do to the first card, including the short
    // acquisition that Configure starts and stops. Leaving that one out would change the call
    // sequence the two cards must share. Delay, full scale, bandwidth and sizes have to equal
    // those of LineConfig(400, 6).
    SimDigitizer reference;
    uint32_t handle = 0;
    ASSERT_EQ(reference.InitWithOptions("PCI::INSTR0", false, false, "DMA=TRUE", &handle), kDigitizerSuccess);
    reference.ConfigureHorizontal(kInstr, 2.5e-10, 10e-9);
    reference.ConfigureVertical(kInstr, 1, 1.0, 0.0, 3, 2);
    reference.ConfigureMemory(kInstr, 400, 6);
    reference.Acquire(kInstr);
    reference.StopAcquisition(kInstr);
    reference.AcquireEx(kInstr, 0, 4, 0, 0);
    ASSERT_EQ(reference.WaitForEndOfAcquisition(kInstr, 1000), kDigitizerSuccess);
    std::vector<int16_t> raw(400 * 6);
    std::vector<SegmentDescriptor> descriptors(6);
    ReadParameters p;
    p.segmentCount = 6;
    p.samplesPerSegment = 400;
    // An offset equal to the segment length packs the segments without gaps, so one running index
    // can compare both buffers.
    p.segmentOffset = 400;
    // Sizes are in bytes: 2400 samples of two bytes make 4800.
    p.dataArraySize = 400 * 6 * 2;
    p.descriptorArraySize = 6 * 16;
    ASSERT_EQ(reference.ReadData(kInstr, 1, p, raw, nullptr, descriptors), kDigitizerSuccess);

    const auto samples = electronics.GetSamples();
    int nonZero = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        ASSERT_EQ(samples[i], static_cast<int16_t>(raw[i] / 32)) << i;
        // Two buffers full of zeros would also agree, so the test asks for more than ten samples
        // that are not zero.
        nonZero += samples[i] != 0;
    }
    EXPECT_GT(nonZero, 10);
    for (int k = 0; k < 6; ++k) {
        EXPECT_DOUBLE_EQ(electronics.GetPositions()[k], descriptors[k].horizontalPosition);
        EXPECT_EQ(electronics.GetTimeStamps()[k],
                  Electronics::ConvertTimeStamp(descriptors[k].timeStampLow, descriptors[k].timeStampHigh));
    }
    // 40 kHz shots: 25 us apart.
    EXPECT_EQ(electronics.GetTimeStamps()[1] - electronics.GetTimeStamps()[0], 25u);
}

// ConfigureFrame(n) and WaitForSegments(n) both stand for n + 1 segments, so 29 means 30. Segments
// 12 to 19 are then read, and they land at index 0 of the buffers rather than at index 12.
TEST_F(ElectronicsTest, ReadSegmentsFillsFromTheStartOfTheBuffers)
{
    Open(LineConfig(300, 10));
    ASSERT_TRUE(electronics.ConfigureFrame(29));  // 30 segments
    ASSERT_TRUE(electronics.Acquire());
    ASSERT_TRUE(electronics.WaitForSegments(29));
    ASSERT_TRUE(electronics.ReadSegments(12, 8));
    EXPECT_EQ(card.CallTexts().back(), "ReadData(65537, 1, {1, 1, 12, 8, 0, 300, 300, 100000000, 128, 0})");
    EXPECT_EQ(electronics.SegmentsRead(), 8u);
    EXPECT_EQ(electronics.GetTimeStamps()[1] - electronics.GetTimeStamps()[0], 25u);
}

// The frame has 13,000 segments, more than one read can take, so a long frame has to be fetched in
// pieces. The segments asked for do exist on the card; it is the size of the read buffers that
// refuses them.
TEST_F(ElectronicsTest, ReadsThatDoNotFitAreRefusedWithoutTouchingTheCard)
{
    Open(LineConfig(20000, 10));
    ASSERT_TRUE(electronics.ConfigureFrame(12999));
    ASSERT_TRUE(electronics.Acquire());
    ASSERT_TRUE(electronics.WaitForSegments(12999));
    card.ClearCalls();
    EXPECT_FALSE(electronics.ReadSegments(0, 12001));  // more than the descriptor buffers
    EXPECT_FALSE(electronics.ReadSegments(0, 2501));   // 100,040,000 bytes of samples
    EXPECT_TRUE(card.Calls().empty());
    // Ten segments near 2490 come to 400,000 bytes. The refusals before have not disturbed the
    // acquired frame, so this read still works.
    EXPECT_TRUE(electronics.ReadSegments(2490, 10));
}

// Continuous manual acquisition reads many times a second: a block whose reads are refused is
// reported once, and again only for the next block.
TEST_F(ElectronicsTest, ARefusedReadIsReportedOncePerDigitizerBlock)
{
    Open(LineConfig(600, 10));
    auto refusals = [&] {
        int n = 0;
        for (const auto& entry : sink.Entries())
            n += entry.text.find("ERROR: Digitizer read refused") != std::string::npos;
        return n;
    };
    // Both blocks are too large at 763 segments: even 65534 samples need 100,004,884 bytes. Each
    // is read 25 times, so 50 refused reads must leave two log entries, one for each SetCFG.
    for (const uint16_t samples : {65535, 65534}) {
        electronics.SetCFG(LineConfig(samples, 763));
        for (int i = 0; i < 25; ++i)
            EXPECT_FALSE(electronics.ReadData());
    }
    EXPECT_EQ(refusals(), 2);
}

TEST_F(ElectronicsTest, ConfigureFrameConfiguresFirstAndAsksForNPlusOneSegments)
{
    ASSERT_TRUE(electronics.Init(true));
    electronics.SetCFG(LineConfig(600, 200));
    card.ClearCalls();
    // No Configure has run yet, so ConfigureFrame does the full set-up with the block's 200
    // segments first and then sets the memory again for 40,001. The 12,000 segment limit of a read
    // does not apply to the frame length.
    ASSERT_TRUE(electronics.ConfigureFrame(40000));
    const auto texts = card.CallTexts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "ConfigureMemory(65537, 600, 200)"), 1);
    // The frame's own memory call is followed by five more calls, hence the sixth from the end.
    // Adding a call to ConfigureFrame moves this index.
    EXPECT_EQ(texts[texts.size() - 6], "ConfigureMemory(65537, 600, 40001)");
    EXPECT_EQ(card.State().segments, 40001);
    card.ClearCalls();
    ASSERT_TRUE(electronics.ConfigureFrame(10));  // configured once: memory only
    EXPECT_EQ(card.CallTexts().front(), "ConfigureMemory(65537, 600, 11)");
}

TEST_F(ElectronicsTest, WaitWithoutTriggerTimesOut)
{
    // The card now sees no trigger at all. Configure does not depend on one, so Open still
    // succeeds and the time-out shows up first in the waits.
    card.SetTriggerSource([] { return false; });
    Open(LineConfig(600, 20));
    ASSERT_TRUE(electronics.Acquire());
    EXPECT_FALSE(electronics.WaitForEnd());
    EXPECT_TRUE(Logged(sink, kLevelInfo, "Acquisition ERROR, TIMEOUT.  Check External Trigger\n"));
    // Without this the message of the first wait would satisfy the second check.
    sink.Clear();
    EXPECT_FALSE(electronics.WaitForSegments(19));
    EXPECT_TRUE(Logged(sink, kLevelInfo, "Acquisition ERROR, TIMEOUT.  Check External Trigger\n"));
}

TEST_F(ElectronicsTest, WaitForSegmentsGivesUpAfterTwelveMisses)
{
    Open(LineConfig(600, 20));
    ASSERT_TRUE(electronics.ConfigureFrame(9));
    ASSERT_TRUE(electronics.Acquire());
    card.ClearCalls();
    // Asking for 10 needs 11 segments, one more than the frame configured above can hold. The wait
    // polls twelve times, then gives up and logs how many were captured.
    EXPECT_FALSE(electronics.WaitForSegments(10));  // the card holds 10, not 11
    const auto names = Names(card);
    EXPECT_EQ(std::count(names.begin(), names.end(), "ReportAcquiredSegments"), 12);
    EXPECT_TRUE(Logged(sink, kLevelInfo, "    function: AcqrsD1_waitForEndOfAcquisition - failed. "));
    EXPECT_TRUE(Logged(sink, kLevelInfo, " Number Segments Captured: 10\n"));
}

TEST_F(ElectronicsTest, AcquireFailureStopsTheCard)
{
    Open(LineConfig(600, 20));
    card.InjectStatus("AcquireEx", kDigitizerInjectedFault);
    card.ClearCalls();
    EXPECT_FALSE(electronics.AcquireAndRead());
    // After the failed start the driver text is fetched and the card is stopped; there is neither
    // a wait nor a read.
    EXPECT_EQ(Names(card), (std::vector<std::string>{"AcquireEx", "ErrorMessage", "StopAcquisition"}));
}

// A failed read returns 0.0 and leaves the stored value alone, so LastTemperature still gives the
// 52 of the good read before it.
TEST_F(ElectronicsTest, TemperatureFailureGivesZero)
{
    ASSERT_TRUE(electronics.Init(true));
    card.SetTemperatures(52, 47);
    EXPECT_DOUBLE_EQ(electronics.ReadTemperature(), 52.0);
    EXPECT_FLOAT_EQ(electronics.LastTemperatureCos(), 47.0f);
    card.InjectStatus("GetInstrumentInfo", kDigitizerInjectedFault);
    EXPECT_DOUBLE_EQ(electronics.ReadTemperature(), 0.0);
    EXPECT_TRUE(Logged(sink, kLevelInfo, "    function: AcqrsD1_getInstrumentInfo - temperature. "));
    EXPECT_FLOAT_EQ(electronics.LastTemperature(), 52.0f);
}

}  // namespace
