#include "sensor_gui/ScanForm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "processing/WaveformProcessor.h"

namespace {

struct FakeDialogs : FormDialogs {
    std::vector<std::string> shown;
    bool answer = true;
    void Warn(const std::string& text) override { shown.push_back(text); }
    bool Ask(const std::string& question) override
    {
        shown.push_back(question);
        return answer;
    }
};

struct FakeRequests : ScanRequests {
    std::vector<std::string> calls;
    FullCFG sent{};
    bool WriteDefaultCfg(const FullCFG&) override { calls.push_back("default.cfg"); return true; }
    void RequestFullCFG(const FullCFG& record) override { sent = record; calls.push_back("FullCFG"); }
    void RequestAutoScan(bool start) override { calls.push_back(start ? "command 1" : "command 2"); }
    void SetTransferCancel(bool cancel) override { calls.push_back(cancel ? "cancel on" : "cancel off"); }
    void AlarmBeep() override { calls.push_back("beep"); }
    void BeginAction() override { calls.push_back("action"); }
    void EndAction() override { calls.push_back("action ends"); }
};

class ScanFormTest : public ::testing::Test {
protected:
    FakeDialogs dialogs;
    FakeRequests requests;
    ScanForm form{dialogs, requests};
    StatusBlock status;

    void SetUp() override
    {
        form.SetStartupDone(true);
        form.FullCFGToForm();
        form.CTDToForm();
        status.Initialised = 1;
    }
};

TEST_F(ScanFormTest, DefaultsGoToTheSensorAfterDefaultCfgWithTheComputedIndex)
{
    EXPECT_EQ(form.StartScan(status, true), ScanForm::StartResult::Started);
    // The record and the start are one action: a start dropped at a reconnect takes its record.
    EXPECT_EQ(requests.calls, (std::vector<std::string>{"cancel off", "default.cfg", "action", "FullCFG", "beep",
                                                        "command 1", "action ends"}));
    FullCFG expected = ScanForm::DefaultRecord();
    expected.Processing.RefractiveIndex = WaveformProcessor::ComputeSeawaterIndex(0.532, 10.0, 35.0, 2000.0);
    EXPECT_EQ(0, std::memcmp(&requests.sent, &expected, sizeof(FullCFG)))
        << "every byte as the default table, the refractive index computed from 10 C, 35 PSU, 2000 dbar";
    EXPECT_EQ(form.LaserIndicatorState(), 1);
    EXPECT_TRUE(dialogs.shown.empty());
}

TEST(ScanFormDefaultsTest, GoldenBytesOfTheDefaultRecord)
{
    const FullCFG r = ScanForm::DefaultRecord();
    uint8_t bytes[380];
    std::memcpy(bytes, &r, sizeof bytes);
    auto u16 = [&](int at) { return uint16_t(bytes[at] | bytes[at + 1] << 8); };
    auto f32 = [&](int at) { float v; std::memcpy(&v, bytes + at, 4); return v; };
    auto f64 = [&](int at) { double v; std::memcpy(&v, bytes + at, 8); return v; };
    EXPECT_EQ(u16(0), 600);
    EXPECT_EQ(u16(2), 200);
    EXPECT_EQ(f32(22), 700.0f);
    EXPECT_EQ(bytes[33], 1);
    EXPECT_EQ(bytes[38], 4);
    EXPECT_EQ(f64(55), 4.0);
    EXPECT_EQ(f64(63), 0.532);
    EXPECT_EQ(f64(87), 2000.0);
    EXPECT_EQ(f64(103), 20.0);
    EXPECT_EQ(u16(113), 1);
    EXPECT_EQ(f32(119), -15.0f);
    EXPECT_EQ(u16(136), 35);
    EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 138), "SubFolder");
    EXPECT_EQ(bytes[162], 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 163), "JobName");
    EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 211), "ScanNote");
    EXPECT_EQ(bytes[339], 1);
    EXPECT_EQ(bytes[340], 0);
}

TEST_F(ScanFormTest, RangeSamplesAndResolutionReadouts)
{
    EXPECT_NEAR(form.Form().maxRange, 16.7668, 1e-4) << "600 samples";
    form.Form().maxRange = 20.0;
    form.FormToFullCFG();
    EXPECT_EQ(+form.Record().Digitizer.NumSamples, 716);
    form.Form().maxRange = 16.766;
    form.FormToFullCFG();
    EXPECT_EQ(+form.Record().Digitizer.NumSamples, 600);

    form.UpdateResolution();
    EXPECT_EQ(form.Form().widthResolution, "43.3 mm");
    EXPECT_EQ(form.Form().heightResolution, "43.3 mm");
}

TEST_F(ScanFormTest, SwathSignsAndTransferFlagByPattern)
{
    form.Form().widthStart = -10.0;
    form.Form().widthStop = 10.0;
    form.FormToFullCFG();
    EXPECT_EQ(+form.Record().Scanner.AzStart, 10.0f);
    EXPECT_EQ(+form.Record().Scanner.AzStop, -10.0f);

    form.Form().saveToLaptop = true;
    for (uint8_t mode : {uint8_t(2), uint8_t(3)}) {
        form.SetScanPattern(mode);
        form.FormToFullCFG();
        EXPECT_EQ(+form.Record().Env.TransferFlag, 0) << "moving scans always stay on the sensor";
        EXPECT_EQ(+form.Record().Scanner.ScanMode, mode);
    }
    form.SetScanPattern(0);
    form.FormToFullCFG();
    EXPECT_EQ(+form.Record().Env.TransferFlag, 1);
}

TEST_F(ScanFormTest, PointLimitsAndTheirMessages)
{
    form.Form().widthPoints = 500;
    form.Form().heightPoints = 300;
    form.SetScanPattern(3);
    EXPECT_EQ(form.Form().heightPoints, 248);
    ASSERT_FALSE(dialogs.shown.empty());
    EXPECT_EQ(dialogs.shown.back(), "WARNING, Max Segments Exceeded, El Pts = 248");

    form.SetScanPattern(0);
    form.Form().widthPoints = 2500;
    form.OnWidthPointsChanged();
    EXPECT_EQ(form.Form().widthPoints, 2000);
    EXPECT_EQ(dialogs.shown.back(), "WARNING, Max Segments Exceeded, Az Pts = 2000");

    form.Form().heightPoints = 201;
    form.OnHeightPointsChanged(200);
    EXPECT_EQ(form.Form().heightPoints, 202);
    form.Form().heightPoints = 199;
    form.OnHeightPointsChanged(200);
    EXPECT_EQ(form.Form().heightPoints, 198);
    // At the entry's lower end (75, odd) the even count is the one inside the range.
    form.Form().heightPoints = 75;
    form.OnHeightPointsChanged(76);
    EXPECT_EQ(form.Form().heightPoints, 76);

    form.Form().maxRange = 30.0;
    form.SetScanPattern(3);
    EXPECT_EQ(form.Form().maxRange, 20.0);
    EXPECT_EQ(dialogs.shown.back(), "WARNING, Max Range for moving AZEL Exceeded, values have been reset");
    form.Form().targetRange = 25.0;
    form.OnTargetRangeChanged();
    EXPECT_EQ(form.Form().targetRange, 20.0);
}

TEST(ScanFormNamesTest, NameAndNoteEdits)
{
    struct Case { const char* typed; const char* kept; size_t caret; };
    const Case cases[] = {
        {"Job 1", "Job1", 3},
        {"Harbour_North-2", "Harbour_North-2", 15},
        {"a/b/c", "abc", 1},                 // every occurrence of the first foreign character
        {"../up", "up", 0},                  // '.' first, then '/' on the next change
        {"123456789012345678901234567890", "12345678901234567890123", 23},
    };
    for (const Case& c : cases) {
        size_t caret = 0;
        std::string text = ScanForm::FilterNameText(c.typed, caret);
        EXPECT_EQ(caret, +c.caret) << c.typed;
        size_t ignored = 0;
        for (int again = 0; again < 30; ++again)
            text = ScanForm::FilterNameText(text, ignored);  // the change each edit causes
        EXPECT_EQ(text, +c.kept) << c.typed;
    }
    EXPECT_EQ(ScanForm::FilterNoteText(std::string(60, 'n')).size(), 48u);
}

TEST_F(ScanFormTest, StartChecksAsATable)
{
    struct Case {
        const char* what;
        uint8_t scanState, initialised, panTilt;
        bool answer;
        ScanForm::StartResult result;
        const char* message;
        bool queued;
    };
    const Case cases[] = {
        {"not initialised", 0, 0, 0, true, ScanForm::StartResult::NotInitialised, "Warning, System Not Initialized Yet", false},
        {"running, No", 1, 1, 0, false, ScanForm::StartResult::StopAsked, "Cancel Current Scan?", false},
        {"not homed, No", 0, 1, 0x05, false, ScanForm::StartResult::Declined,
         "Warning, Pan/Tilt has not been homed, continue Scan Operation?", false},
        {"moving", 0, 1, 0x35, true, ScanForm::StartResult::PanTiltBusy, "Warning, Pan/Tilt is moving, unable to start scan", false},
        {"homed and still", 0, 1, 0x15, true, ScanForm::StartResult::Started, nullptr, true},
    };
    for (const Case& c : cases) {
        FakeDialogs d;
        d.answer = c.answer;
        FakeRequests r;
        ScanForm f(d, r);
        f.SetStartupDone(true);
        f.FullCFGToForm();
        f.CTDToForm();
        StatusBlock s;
        s.ScanState = c.scanState;
        s.Initialised = c.initialised;
        s.PanTiltStatus = c.panTilt;
        EXPECT_EQ(f.StartScan(s, true), c.result) << c.what;
        if (c.message) {
            ASSERT_FALSE(d.shown.empty()) << c.what;
            EXPECT_EQ(d.shown.front(), +c.message) << c.what;
        }
        const bool queued = std::find(r.calls.begin(), r.calls.end(), "command 1") != r.calls.end();
        EXPECT_EQ(queued, +c.queued) << c.what;
    }
}

TEST_F(ScanFormTest, FactoryModeAsksAboutCtdAndSendsIndexOne)
{
    form.SetFactoryMode(true);
    form.Form().temperature = 0.0;
    form.Form().salinity = 0.0;
    form.Form().pressure = 0.0;
    dialogs.answer = false;
    EXPECT_EQ(form.StartScan(status, true), ScanForm::StartResult::Declined);
    EXPECT_EQ(dialogs.shown.back(), "Invalid CTD values, do you still wish to continue?");
    EXPECT_EQ(std::count(requests.calls.begin(), requests.calls.end(), "FullCFG"), 0);
    dialogs.answer = true;
    EXPECT_EQ(form.StartScan(status, true), ScanForm::StartResult::Started);
    EXPECT_EQ(+requests.sent.Processing.RefractiveIndex, 1.0);
}

TEST_F(ScanFormTest, StopOnlyWhileRunningAndCancelsTheTransfer)
{
    form.StopScan(status);
    EXPECT_TRUE(requests.calls.empty());
    status.ScanState = 1;
    dialogs.answer = true;
    EXPECT_EQ(form.StartScan(status, true), ScanForm::StartResult::StopAsked);
    EXPECT_EQ(requests.calls, (std::vector<std::string>{"cancel on", "command 2"}));
}

TEST_F(ScanFormTest, PressureUpToFullOceanDepthIsKept)
{
    form.Form().pressure = 6500.0;
    form.FormToFullCFG();
    EXPECT_EQ(+form.Record().Processing.CtdPressure, 6500.0);
    form.Form().pressure = 9000.0;
    form.FormToFullCFG();
    EXPECT_EQ(+form.Record().Processing.CtdPressure, 7000.0);
}

TEST_F(ScanFormTest, LoadedNamesAreHeldToTheRuleOfTypedNamesAndTheChangeIsReported)
{
    struct Case {
        const char* job;
        const char* sub;
        const char* tag;
        const char* job2;
        const char* sub2;
        const char* tag2;
        const char* changes;
    };
    const Case cases[] = {
        {"Harbour", "North", "wall", "Harbour", "North", "wall", ""},
        {"../up", "a b", "x", "up", "ab", "x", "Job Name \"../up\" read as \"up\"; Sub Folder \"a b\" read as \"ab\""},
        {"J", "S", "t/a\\g:*", "J", "S", "tag", "File Tag \"t/a\\g:*\" read as \"tag\""},
        {"..", "S", "t", "", "S", "t", "Job Name \"..\" read as \"\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.job);
        form.Form().jobName = c.job;
        form.Form().subFolder = c.sub;
        form.Form().fileTag = c.tag;
        EXPECT_EQ(form.FilterLoadedNames(), c.changes);
        EXPECT_EQ(form.Form().jobName, c.job2);
        EXPECT_EQ(form.Form().subFolder, c.sub2);
        EXPECT_EQ(form.Form().fileTag, c.tag2);
    }
}

} // namespace
