// ruve's processing graphs dialog and matched-filter pulse dialog on recordings of the
// simulated sensor: slide ranges by scan mode (count minus 1; the bowtie line slide 0 to 50,
// and a line past a short bowtie recording draws nothing and says why), the processing window
// with both ends inclusive, a limit change re-processing the view on show, the pulse dialog's
// message, the waveform view's range against the recording's ranges, and screenshots.
#include "ruve/window/MFPulseDlg.h"
#include "ruve/window/ProcGraphDlg.h"
#include "ruve/PlaybackFile.h"
#include "ruve/ScanProcessor.h"

#include "devices/LaserPulse.h"
#include "devices/SimWorld.h"
#include "devices/SyntheticRecording.h"
#include "guikit/GraphWidget.h"
#include "guikit/NumericEdit.h"
#include "guikit/SlideControl.h"
#include "processing/LidarPhysics.h"
#include "tests/guikit/GuiTestSupport.h"
#include "tests/support/RecordingRanges.h"
#include "tests/support/TempDir.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

using namespace ruve;
namespace fs = std::filesystem;

namespace {

devices::SimWorld& World()
{
    static devices::SimWorld* world = [] {
        auto* w = new devices::SimWorld;  // one tank for every recording of the program
        w->LoadTestTank();
        return w;
    }();
    return *world;
}

struct GraphsDialog : ::testing::Test {
    TempDir dir;
    fs::path pulse;
    std::unique_ptr<ProcGraphDlg> dialog;
    std::vector<QString> messages;
    int pulseDialogs = 0;  // pulse dialogs the dialog opened

    void SetUp() override
    {
        pulse = dir.Path() / "mf_pulse.bin";
        ASSERT_TRUE(devices::WriteMatchedFilterPulse(pulse));
        dialog = std::make_unique<ProcGraphDlg>(pulse);
        dialog->showMessage = [this](const QString& t) { messages.push_back(t); };
        // No modal window of its own: a pulse dialog or a file dialog nobody answers would hold
        // the test in its event loop until the run's time-out.
        dialog->runPulseDialog = [this](MFPulseDlg&) {
            ++pulseDialogs;
            return 0;
        };
        dialog->chooseFile = []() -> std::optional<std::string> {
            ADD_FAILURE() << "the dialog asked for a file";
            return std::nullopt;
        };
        dialog->show();
        // The recording's own processing window, so the views match its ranges.
        dialog->StartEdit()->SetValue(0.5);
        dialog->EndEdit()->SetValue(15.0);
    }
    void TearDown() override
    {
        if (dialog)
            dialog->reject();
    }

    fs::path Record(uint8_t mode, uint16_t points, uint16_t lines, uint16_t stareWaveforms = 3, uint16_t samples = 600)
    {
        devices::SyntheticRecordingOptions o;
        o.scanMode = mode;
        o.points = points;
        o.lines = lines;
        o.samples = samples;
        o.stareWaveforms = stareWaveforms;
        o.receiverGain = 2.0;
        o.fullScaleVolts = 2.0;
        const fs::path path = dir.Path() / ("m" + std::to_string(mode) + "_" + std::to_string(lines) + ".raw");
        std::string error;
        EXPECT_TRUE(devices::SyntheticRecording(World(), o).Write(path, &error)) << error;
        return path;
    }

    bool SaidSomething(const QString& fragment) const
    {
        for (const QString& m : messages)
            if (m.contains(fragment))
                return true;
        return false;
    }
};

}  // namespace

TEST(GraphsDialogRules, WindowHoldsBothEnds)
{
    struct Case {
        float range;
        bool in;
    };
    const double start = 2.0, end = 12.5;
    for (const Case c : {Case{2.0f, true}, Case{12.5f, true}, Case{7.0f, true}, Case{std::nextafter(2.0f, 0.0f), false},
                         Case{std::nextafter(12.5f, 20.0f), false}, Case{std::numeric_limits<float>::quiet_NaN(), false}})
        EXPECT_EQ(ProcGraphDlg::InWindow(c.range, start, end), c.in) << c.range;
    // The elevation rule: no refraction in air, Snell's law in water.
    EXPECT_NEAR(ProcGraphDlg::OpticalElevation(2.5, 4.0, 1.0), 10.0, 1e-12);
    EXPECT_NEAR(ProcGraphDlg::OpticalElevation(2.5, 4.0, 1.34),
                std::asin(std::sin(10.0 * M_PI / 180.0) / 1.34) * 180.0 / M_PI, 1e-12);
    EXPECT_EQ(ProcGraphDlg::OpticalElevation(0.0, 4.0, 1.34), 0.0);
}

TEST_F(GraphsDialog, StareSlidesRunToTheCountMinusOne)
{
    // P = 5 stare points of W = 3 waveforms, 4 lines.
    ASSERT_TRUE(dialog->LoadRecording(Record(SCAN_MODE_SINGLE_LINE, 5, 4).string()));
    EXPECT_EQ(dialog->ScanMode(), SCAN_MODE_SINGLE_LINE);
    EXPECT_EQ(dialog->WaveformSlide()->AxisMin(), 0.0);
    EXPECT_EQ(dialog->WaveformSlide()->AxisMax(), 14.0);
    EXPECT_EQ(dialog->LineSlide()->AxisMax(), 3.0);
    EXPECT_EQ(dialog->Ranges().size(), 5u);
    EXPECT_EQ(dialog->MinAmplitudes().size(), 5u);
    EXPECT_EQ(dialog->Raw().size(), 600u);  // stare point 0, waveform 1
    EXPECT_EQ(dialog->RangeGraph()->CursorX("Cursor-1").value_or(-1), 0.0);
    // The last waveform of the last line is stare point 4, waveform 2: read, not the next line.
    dialog->LineSlide()->SetPointerValue(3);
    EXPECT_EQ(dialog->FirstLine(), 3u);
    EXPECT_EQ(dialog->Ranges().size(), 5u);
    dialog->WaveformSlide()->SetPointerValue(14);
    EXPECT_EQ(dialog->Raw().size(), 600u);
    if (dialog->WaveformFound()) {
        EXPECT_EQ(dialog->RangeGraph()->CursorX("Cursor-1").value_or(-1), 4.0);
    }
    EXPECT_TRUE(messages.empty()) << messages.front().toStdString();
    // The slide cannot go past its count; the view refuses a waveform beyond the line anyway.
    dialog->ShowWaveform(3, 15);
    EXPECT_TRUE(dialog->Raw().empty());
    EXPECT_TRUE(SaidSomething("Waveform 15 is not in a stop-and-stare line of 5 points of 3 waveforms"));
}

TEST_F(GraphsDialog, StarePointMeanCountsMissedReturnsAsZero)
{
    // 8 stare points of W = 6 waveforms: the mean of a point is the sum of its ranges, a
    // waveform without a return adding 0, over W; the smallest and largest amplitude skip
    // waveform 0. Point 0 shows point 1's values.
    const fs::path raw = Record(SCAN_MODE_SINGLE_LINE, 8, 2, 6);
    ASSERT_TRUE(dialog->LoadRecording(raw.string()));
    ruve::PlaybackFile file;
    ASSERT_TRUE(file.Open(raw));
    ScanProcessor processor(nullptr, pulse);
    processor.SetCFG(file.Digitizer(), file.Processing(), file.Calibration());
    // An end short of the far points: their returns lie past the processing gate and are missed.
    dialog->EndEdit()->SetValue(6.0);
    processor.SetProcessingRange(0.5, 6.0);
    float ta = 0.0f, tb = 0.0f;
    ASSERT_TRUE(file.ReadTrailer(ta, tb));
    std::vector<int16_t> samples(6 * 600);
    std::vector<double> offsets(6);
    std::vector<float> values(6);
    int missed = 0, hit = 0;
    for (uint32_t line = 0; line < 2; ++line) {
        dialog->ShowStareLine(line);
        ASSERT_EQ(dialog->Ranges().size(), 8u);
        for (uint32_t j = 1; j < 8; ++j) {
            float a = 0.0f, v = 0.0f;
            ASSERT_TRUE(file.ReadStareRecord(line, j, a, v, offsets, values, samples));
            double sum = 0.0;
            float smallest = 9999.0f, largest = -9999.0f;
            for (uint32_t k = 0; k < 6; ++k) {
                const PulseResult r = processor.ProcessPulseRangeAndPosition(
                    std::span<const int16_t>(samples).subspan(k * 600, 600), offsets[k], ta, tb);
                sum += r.found ? r.range : 0.0f;
                (r.found ? hit : missed) += 1;
                if (k > 0) {
                    smallest = std::min(smallest, float(r.amplitude));
                    largest = std::max(largest, float(r.amplitude));
                }
            }
            EXPECT_FLOAT_EQ(dialog->Ranges()[j], static_cast<float>(sum / 6)) << line << " " << j;
            EXPECT_EQ(dialog->MinAmplitudes()[j], smallest) << line << " " << j;
            EXPECT_EQ(dialog->MaxAmplitudes()[j], largest) << line << " " << j;
        }
        EXPECT_EQ(dialog->Ranges()[0], dialog->Ranges()[1]);
    }
    EXPECT_GT(hit, 0);
    EXPECT_GT(missed, 0);
    RecordProperty("missed", missed);
}

TEST_F(GraphsDialog, BowtieLineSlidePastAShortRecordingDrawsNothing)
{
    // 40 lines of 4 x 4 waveforms.
    ASSERT_TRUE(dialog->LoadRecording(Record(SCAN_MODE_BOW_TIE, 4, 40, 3, 200).string()));
    EXPECT_EQ(dialog->LineSlide()->AxisMax(), 50.0);
    EXPECT_EQ(dialog->WaveformSlide()->AxisMax(), 15.0);
    EXPECT_EQ(dialog->Ranges().size(), 16u);
    EXPECT_EQ(dialog->Elevations().size(), 16u);
    EXPECT_EQ(dialog->Raw().size(), 200u);
    dialog->LineSlide()->SetPointerValue(39);
    EXPECT_EQ(dialog->Ranges().size(), 16u);
    EXPECT_TRUE(messages.empty());

    dialog->LineSlide()->SetPointerValue(45);
    EXPECT_TRUE(dialog->Ranges().empty());
    EXPECT_TRUE(dialog->Raw().empty());
    for (GraphWidget* g : {dialog->RangeGraph(), dialog->AmplitudeGraph(), dialog->ElevationGraph(),
                           dialog->RawGraph(), dialog->CorrelationGraph()})
        EXPECT_EQ(g->PointCount("Plot-1"), 0u) << g->objectName().toStdString();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].contains("Line 45 is not in")) << messages[0].toStdString();
    EXPECT_TRUE(messages[0].contains("it holds 40 bowtie lines")) << messages[0].toStdString();
    // The waveform slide then reads that line too, and says so instead of showing another.
    dialog->WaveformSlide()->SetPointerValue(3);
    EXPECT_TRUE(dialog->Raw().empty());
    EXPECT_GE(messages.size(), 2u);
}

TEST_F(GraphsDialog, RangeAtTheEndIsInTheWindowAndBelowTheStartIsNot)
{
    ASSERT_TRUE(dialog->LoadRecording(Record(SCAN_MODE_STABLE_RASTER, 40, 3).string()));
    // A waveform with a return.
    uint32_t k = 0;
    for (; k < 40; ++k) {
        dialog->WaveformSlide()->SetPointerValue(k);
        if (dialog->WaveformFound() && dialog->WaveformRange() > 1.0f)
            break;
    }
    ASSERT_LT(k, 40u);
    const double r = dialog->WaveformRange();
    // The edits hold three decimals: the smallest end at or above the range keeps it in.
    dialog->EndEdit()->SetValue(std::ceil(r * 1000.0) / 1000.0);
    dialog->WaveformSlide()->SetPointerValue(k == 0 ? 1 : 0);
    dialog->WaveformSlide()->SetPointerValue(k);
    ASSERT_TRUE(dialog->WaveformFound());
    EXPECT_LE(r, dialog->EndEdit()->Value());
    EXPECT_EQ(dialog->CorrelationGraph()->CursorColor("Cursor-1").value_or(Qt::black), QColor(0, 255, 0));
    // A start just above the range puts it out.
    dialog->StartEdit()->SetValue(std::floor(r * 1000.0) / 1000.0 + 0.001);
    dialog->EndEdit()->SetValue(15.0);
    dialog->WaveformSlide()->SetPointerValue(k == 0 ? 1 : 0);
    dialog->WaveformSlide()->SetPointerValue(k);
    ASSERT_TRUE(dialog->WaveformFound());
    EXPECT_EQ(dialog->CorrelationGraph()->CursorColor("Cursor-1").value_or(Qt::black), QColor(255, 0, 0));
}

TEST_F(GraphsDialog, LimitChangeReprocessesTheGroupOnShow)
{
    ASSERT_TRUE(dialog->LoadRecording(Record(SCAN_MODE_STABLE_RASTER, 40, 4).string()));
    EXPECT_EQ(dialog->LineSlide()->AxisMax(), 3.0);
    EXPECT_EQ(dialog->WaveformSlide()->AxisMax(), 39.0);
    dialog->LineSlide()->SetPointerValue(2);
    EXPECT_EQ(dialog->FirstLine(), 2u);
    const std::vector<float> before = dialog->Ranges();
    const auto plotted = [](const std::vector<float>& v) {
        return std::count_if(v.begin(), v.end(), [](float x) { return !std::isnan(x); });
    };
    ASSERT_GT(plotted(before), 10);
    const uint64_t views = dialog->LineViews();
    // A window that holds no return: the same group, re-processed, shows none.
    dialog->EndEdit()->SetValue(0.6);
    emit dialog->EndEdit()->valueCommitted(0.6, 15.0);
    EXPECT_EQ(dialog->LineViews(), views + 1);
    EXPECT_EQ(dialog->FirstLine(), 2u);
    EXPECT_EQ(plotted(dialog->Ranges()), 0);
    dialog->EndEdit()->SetValue(15.0);
    emit dialog->EndEdit()->valueCommitted(15.0, 0.6);
    EXPECT_EQ(dialog->FirstLine(), 2u);
    const std::vector<float> after = dialog->Ranges();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i)
        EXPECT_TRUE(after[i] == before[i] || (std::isnan(after[i]) && std::isnan(before[i]))) << i;
}

TEST_F(GraphsDialog, WaveformRangesAreTheRecordingsRanges)
{
    const fs::path raw = Record(SCAN_MODE_STABLE_RASTER, 60, 2);
    RecordingRanges reference;
    std::string error;
    ASSERT_TRUE(ProcessRecordingRanges(raw, pulse, reference, &error)) << error;
    ASSERT_TRUE(dialog->LoadRecording(raw.string()));
    const double n = reference.header.Processing.RefractiveIndex;
    // One interpolated sample (factor 4) of range in the water.
    const double oneSample = physics::kMetresPerSample / 4.0 / (2.0 * n);
    int compared = 0;
    for (uint32_t line = 0; line < 2; ++line) {
        dialog->LineSlide()->SetPointerValue(line);
        for (uint32_t k = 0; k < 60; ++k) {
            dialog->WaveformSlide()->SetPointerValue(k);
            const WaveformRange& want = reference.waveforms[line * 60 + k];
            ASSERT_EQ(want.record, line);
            ASSERT_EQ(want.waveform, k);
            if (!want.found || !dialog->WaveformFound() || want.range < 0.5f)
                continue;
            ++compared;
            EXPECT_NEAR(dialog->WaveformRange(), want.range, oneSample) << "line " << line << " waveform " << k;
            EXPECT_TRUE(dialog->ReadoutText(ProcGraphDlg::kRange).startsWith("Range    : "));
        }
    }
    EXPECT_GT(compared, 60);
}

TEST_F(GraphsDialog, PulseDialogOpensOnlyWithARecording)
{
    int runs = 0;
    dialog->runPulseDialog = [&](MFPulseDlg& pulseDialog) {
        ++runs;
        EXPECT_EQ(pulseDialog.windowTitle(), "Matched Filter Pulse Analysis");
        EXPECT_EQ(pulseDialog.StartRange(), 0.5f);
        EXPECT_EQ(pulseDialog.EndRange(), 15.0f);
        EXPECT_EQ(pulseDialog.RawPath(), dialog->FileName());
        return 0;
    };
    dialog->PulseButton()->click();
    EXPECT_EQ(runs, 0);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "No file opened!");
    ASSERT_TRUE(dialog->LoadRecording(Record(SCAN_MODE_STABLE_RASTER, 20, 2).string()));
    dialog->PulseButton()->click();
    EXPECT_EQ(runs, 1);
}

TEST_F(GraphsDialog, ClosingKeepsTheWindowAndLeavesTheControlsInert)
{
    ASSERT_TRUE(dialog->LoadRecording(Record(SCAN_MODE_STABLE_RASTER, 20, 3).string()));
    dialog->StartEdit()->SetValue(1.25);
    dialog->reject();
    EXPECT_TRUE(dialog->Updating());
    const uint64_t views = dialog->LineViews();
    dialog->StartEdit()->SetValue(3.0);
    dialog->show();
    EXPECT_EQ(dialog->StartEdit()->Value(), 1.25);
    dialog->LineSlide()->SetPointerValue(2);
    EXPECT_EQ(dialog->LineViews(), views);
}

TEST_F(GraphsDialog, RefusedRecordingsLeaveTheDialogWithoutAFile)
{
    // Version 2: the reader's message, no file.
    RawFileHeader h{};
    h.MajorVersion = 2;
    h.Scanner.PointsPerLine = 10;
    h.Digitizer.NumWaveforms = 10;
    h.Digitizer.NumSamples = 100;
    const fs::path old = dir.Path() / "old.raw";
    {
        std::FILE* f = std::fopen(old.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(&h, 1, sizeof h, f);
        std::fclose(f);
    }
    EXPECT_FALSE(dialog->LoadRecording(old.string()));
    EXPECT_TRUE(SaidSomething("ERROR: Loading file - convert to version 3.0 before use"));
    EXPECT_TRUE(dialog->FileName().empty());
    // A path longer than the dialog keeps is refused before it is used.
    messages.clear();
    const std::string longPath = (dir.Path() / std::string(130, 'x')).string() + ".raw";
    EXPECT_FALSE(dialog->LoadRecording(longPath));
    EXPECT_TRUE(SaidSomething("is longer than 127 characters"));
    // Without a file the views draw nothing and the pulse button says so.
    messages.clear();
    dialog->LineSlide()->SetPointerValue(1);
    dialog->ShowWaveform(0, 1);
    EXPECT_TRUE(dialog->Raw().empty());
    EXPECT_TRUE(messages.empty());
    dialog->PulseButton()->click();
    EXPECT_EQ(pulseDialogs, 0);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "No file opened!");
}

TEST_F(GraphsDialog, ScreenshotOfALoadedStareRecording)
{
    ASSERT_TRUE(dialog->LoadRecording(Record(SCAN_MODE_SINGLE_LINE, 30, 4, 6).string()));
    dialog->WaveformSlide()->SetPointerValue(40);
    dialog->show();  // at the size it opens with
    guitest::SpinFor(50);
    EXPECT_TRUE(dialog->grab().save(guitest::ScreenshotPath("ruve_processing_graphs.png")));
}

TEST(PulseDialog, ProcessSaysUnavailableEachTimeAndStaysOpen)
{
    TempDir dir;
    MFPulseDlg dialog("/data/scan.raw", 2.0f, 9.0f, dir.Path() / "absent.bin");
    std::vector<QString> messages;
    dialog.showMessage = [&](const QString& t) { messages.push_back(t); };
    dialog.show();
    for (int i = 1; i <= 3; ++i) {
        dialog.ProcessButton()->click();
        ASSERT_EQ(messages.size(), static_cast<std::size_t>(i));
        EXPECT_EQ(messages.back(), "Functionality Currently Unavailable!");
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_TRUE(dialog.Text1()->text().isEmpty());
        EXPECT_TRUE(dialog.Text2()->text().isEmpty());
        EXPECT_EQ(dialog.Graph()->PointCount("Plot-1"), 0u);
    }
    dialog.resize(760, 520);
    guitest::SpinFor(50);
    EXPECT_TRUE(dialog.grab().save(guitest::ScreenshotPath("ruve_mf_pulse.png")));
    dialog.DoneButton()->click();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Rejected);

    // Escape closes it as Done does.
    MFPulseDlg again("/data/scan.raw", 2.0f, 9.0f, dir.Path() / "absent.bin");
    again.showMessage = [&](const QString& t) { messages.push_back(t); };
    again.show();
    QTest::keyClick(&again, Qt::Key_Escape);
    EXPECT_FALSE(again.isVisible());
    EXPECT_EQ(again.result(), QDialog::Rejected);
    EXPECT_EQ(messages.size(), 3u);
}
