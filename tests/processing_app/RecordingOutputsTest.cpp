// The one table of a recording's outputs drives every user of it: for each format the table
// names, the job's files are named and counted from it, found whole or damaged by the checks,
// its left parts cleared, and it is offered by the settings, a script pattern line, the dialog
// and both programs' options. The cases run over the table's entries, so a format added to it
// is tested by them all.
#include "processing/RecordingOutputs.h"

#include <gtest/gtest.h>

#include <QCheckBox>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "processing_app/LeftParts.h"
#include "processing_app/OutputFileCheck.h"
#include "processing_app/QuillomatSettings.h"
#include "processing_app/RecordingFiles.h"
#include "processing_app/ScriptFiles.h"
#include "processing_app/window/CQuillomatDlg.h"
#include "tests/processing_app/JobTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/TerminalRun.h"
#include "tests/support/TestPaths.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kVariants[] = {0, 1, 2, 3};

ProcessingSettings Job(const fs::path& source, const fs::path& target, uint32_t variants)
{
    ProcessingSettings job{};
    std::strncpy(job.SourceFolder, source.c_str(), sizeof job.SourceFolder - 1);
    std::strncpy(job.TargetFolder, target.c_str(), sizeof job.TargetFolder - 1);
    job.OutputVariants = variants;
    return job;
}

std::string Names(const std::vector<fs::path>& files)
{
    std::string names;
    for (const fs::path& file : files)
        names += (names.empty() ? "" : " ") + file.filename().string();
    return names;
}

void WriteBytes(const fs::path& file, const std::string& bytes)
{
    std::ofstream(file, std::ios::binary) << bytes;
}

// The files of a recording as the program has always named them, every format on.
TEST(RecordingOutputs, NamesEveryFileAsBefore)
{
    const struct {
        uint32_t variants;
        const char* names;
    } cases[] = {
        {0, "scan.las scan.klr scan.e57"},
        {1, "scan_u.las scan_s.las scan_u.klr scan_s.klr scan_u.e57 scan_s.e57"},
        {2, "scan_u.las scan_u.klr scan_u.e57"},
        {3, "scan_u.las scan_s.las scan_u.klr scan_s.klr scan.e57"},
        {7, "scan_u.las scan_s.las scan_u.klr scan_s.klr scan.e57"},
    };
    for (const auto& c : cases) {
        ProcessingSettings job = Job("/in", "/out", c.variants);
        SwitchAllOutputs(job, true);
        const std::vector<fs::path> files = OutputFiles("/in/scan.raw", job).value();
        EXPECT_EQ(Names(files), c.names) << c.variants;
        EXPECT_EQ(OutputFileCount(job), static_cast<int>(files.size())) << c.variants;
    }
}

// Each format alone: its files are named, counted, looked for and checked from its entry.
TEST(RecordingOutputs, EveryFormatIsNamedCountedAndChecked)
{
    TempDir dir;
    const fs::path source = dir.Path() / "in", target = dir.Path() / "out";
    const fs::path recording = source / "scan.raw";
    for (const RecordingOutput& format : kRecordingOutputs) {
        for (const uint32_t variants : kVariants) {
            SCOPED_TRACE(std::string(format.name) + ", variants " + std::to_string(variants));
            fs::remove_all(target);
            fs::create_directories(target);
            ProcessingSettings job = Job(source, target, variants);
            job.*format.on = 1;
            ASSERT_TRUE(AnyOutputOn(job));

            const std::vector<OutputPart> parts = OutputParts(format, variants);
            const std::vector<fs::path> files = OutputFiles(recording, job).value();
            ASSERT_EQ(files.size(), parts.size());
            EXPECT_EQ(OutputFileCount(job), static_cast<int>(parts.size()));
            for (std::size_t i = 0; i < files.size(); ++i) {
                EXPECT_EQ(files[i], target / (std::string("scan") + PartMark(parts[i]) + format.extension));
                EXPECT_EQ(OutputOfFile(files[i]), &format);
            }

            // Complete only when every file is there and whole.
            auto check = [&] {
                CaseFreeFiles there;
                OutputFileChecks checks;
                return CheckOutputs(recording, job, std::nullopt, there, checks);
            };
            EXPECT_FALSE(check().complete);
            for (std::size_t i = 0; i < files.size(); ++i) {
                EXPECT_FALSE(check().complete) << files[i];
                // Spelt as its writer spells it: found in any letter case.
                fs::path written = files[i];
                written.replace_extension(format.written);
                jobtest::WriteWholeOutput(written);
            }
            const OutputsCheck whole = check();
            EXPECT_TRUE(whole.complete) << whole.reason;

            // A file of the format's ending that no reader of the format takes is damaged.
            fs::path last = files.back();
            last.replace_extension(format.written);
            WriteBytes(last, std::string(4096, 'x'));
            const OutputsCheck damaged = check();
            EXPECT_FALSE(damaged.complete);
            EXPECT_EQ(damaged.damaged, std::vector<fs::path>{last}) << damaged.reason;
        }
    }
}

// What a killed job left of each file the table names, in any variants, is removed; the
// outputs themselves and another recording's parts stay.
TEST(RecordingOutputs, EveryFormatsLeftPartsAreCleared)
{
    TempDir dir;
    const fs::path source = dir.Path() / "in", target = dir.Path() / "out";
    // "scan_u" ends as a part's mark does: its file of both is combined from "scan_u_u" and
    // "scan_u_s" parts all the same.
    for (const std::string stem : {"scan", "scan_u"}) {
        for (const uint32_t variants : kVariants) {
            SCOPED_TRACE(stem + ", variants " + std::to_string(variants));
            fs::remove_all(target);
            fs::create_directories(target);
            ProcessingSettings job = Job(source, target, variants);
            job.WriteLas = 1;  // the parts of every format go, whatever the job has on
            std::set<fs::path> parts, kept;
            ProcessingSettings all = job;
            SwitchAllOutputs(all, true);
            for (const OutputEnding& ending : OutputEndings(all)) {
                const std::string name = stem + ending.ending;
                parts.insert(target / (name + ".4242.part"));
                kept.insert(target / name);
                kept.insert(target / ("other" + ending.ending + ".4242.part"));
                if (ending.Combined())
                    for (const char* mark : {"_u", "_s"})
                        parts.insert(target / ("." + stem + mark + ending.output->extension + ".4242-1.part"));
            }
            ASSERT_FALSE(parts.empty());
            for (const std::set<fs::path>* files : {&parts, &kept})
                for (const fs::path& file : *files)
                    WriteBytes(file, "x");
            const std::vector<fs::path> removed = RemoveLeftParts(source / (stem + ".raw"), job);
            EXPECT_EQ(std::set<fs::path>(removed.begin(), removed.end()), parts);
            for (const fs::path& file : kept)
                EXPECT_TRUE(fs::exists(file)) << file;
        }
    }
}

// Each format alone is switched on by the settings' box, by its column of a script pattern line,
// by the dialog's box of its name, and each program has its --no-<option>.
TEST(RecordingOutputs, EveryFormatIsOfferedWhereOutputsAreChosen)
{
    ScopedKvdRoot root;
    CQuillomatDlg dialog([](StatusThread&, E57FileManager& manager) {
        return std::make_unique<jobtest::FakeController>(&manager);
    });
    const QList<QCheckBox*> boxes = dialog.findChildren<QCheckBox*>();
    const fs::path bin = testpaths::BinaryDir() / "processing_app";
    const TerminalRun quillomat = RunWithoutDisplay((bin / "Quillomat").string(), "--help", root.Path());
    const TerminalRun cli = RunWithoutDisplay((bin / "quillomat_cli").string(), "--help", root.Path());
    ASSERT_EQ(quillomat.exitCode, 0) << quillomat.err;
    ASSERT_EQ(cli.exitCode, 0) << cli.err;

    // One box to a row, no row left empty.
    std::set<std::size_t> rows;
    for (const RecordingOutput& format : kRecordingOutputs)
        rows.insert(format.boxRow);
    EXPECT_EQ(rows.size(), std::size(kRecordingOutputs));
    EXPECT_EQ(*rows.rbegin(), std::size(kRecordingOutputs) - 1);

    std::size_t column = 0;
    for (const RecordingOutput& format : kRecordingOutputs) {
        SCOPED_TRACE(format.name);
        SettingsControls controls = DefaultControls();
        static_cast<OutputSwitches&>(controls) = OutputSwitches{};
        controls.On(format.kind) = true;
        ProcessingSettings record{};
        ReadControls(controls, record);
        for (const RecordingOutput& other : kRecordingOutputs)
            EXPECT_EQ(OutputOn(record, other), &other == &format) << other.name;
        EXPECT_EQ(static_cast<const OutputSwitches&>(ShowRecord(record)), static_cast<OutputSwitches&>(controls));

        std::string line;
        for (std::size_t i = 0; i < std::size(kRecordingOutputs); ++i)
            line += i == column ? "ON," : "OFF,";
        PatternLine pattern;
        ASSERT_TRUE(ScriptFiles::ParsePatternLine(line + "s,2.5,30,OFF,50,OFF,25,1", pattern)) << line;
        EXPECT_EQ(static_cast<const OutputSwitches&>(pattern), static_cast<const OutputSwitches&>(controls)) << line;
        ++column;

        QCheckBox* box = nullptr;
        for (QCheckBox* b : boxes)
            if (b->text() == QString("%1 format").arg(format.name))
                box = b;
        ASSERT_NE(box, nullptr);
        static_cast<OutputSwitches&>(controls) = OutputSwitches{};
        dialog.SetControls(controls);
        box->setChecked(true);
        EXPECT_TRUE(dialog.Controls().On(format.kind));
        EXPECT_EQ(static_cast<const OutputSwitches&>(dialog.Controls()), OutputSwitches::Of(record));

        const std::string option = std::string("--no-") + format.option;
        EXPECT_NE(quillomat.out.find(option), std::string::npos) << quillomat.out;
        EXPECT_NE(cli.out.find(option), std::string::npos) << cli.out;
    }
}

}  // namespace
