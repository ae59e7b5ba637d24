// Quillomi.cfg, the dialog's controls and the record, the output suffix and the progress texts.
#include "processing_app/ProgressTexts.h"
#include "processing_app/QuillomatSettings.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "tests/support/FullFileSystem.h"
#include "tests/support/TempDir.h"

namespace {

// A file that cannot be opened gives an empty vector, not an error, so a comparison with expected
// bytes fails by itself. The iterators select the vector's range constructor, because they cannot
// be elements of a byte list.
std::vector<uint8_t> ReadAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole file and creates no folder. Binary mode keeps the bytes as given.
void WriteAll(const std::filesystem::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Copies bytewise because the fields lie at odd offsets such as 771, where a cast pointer would be
// misaligned. Callers name T explicitly, since it fixes how many bytes are written: a plain 3 with
// uint32_t fills four. The offset plus the size must lie inside the vector; nothing checks it.
template <class T>
void Put(std::vector<uint8_t>& bytes, std::size_t offset, T value)
{
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// The sample is built through ReadControls, not by setting the record's fields, so it holds what a
// save from the dialog would hold: 50 mm becomes 0.05f metres, widened to double. Several tests
// compare it byte for byte, so a change here also needs the golden bytes changed.
ProcessingSettings Sample()
{
    SettingsControls c;
    c.sourceFolder = "/data/in";
    c.targetFolder = "/data/out";
    c.fileSuffix = "fast";
    c.las = true;
    c.e57 = true;
    c.clutterOn = true;
    c.minRange = 2.5;
    c.maxRange = 30.0;
    c.clutterMm = 50;
    c.lowIntensityOn = true;
    c.lowIntensityLevel = 25;
    c.pointsPerPulse = 2;
    ProcessingSettings r;
    ReadControls(c, r);
    return r;
}

TEST(QuillomiCfg, GoldenBytesOfTheSettingsFile)
{
    TempDir dir;
    const auto file = dir.Path() / "Quillomi.cfg";
    ASSERT_EQ(WriteSettingsFile(file, Sample()), "");

    // Starting from zeros also tests the padding: the three texts have 256 bytes each, at 0, 256
    // and 512, and whatever follows a text must be zero. The fields after them are packed without
    // gaps, so each offset is the previous one plus its size, as 771 + 4 = 775 and 784 + 8 = 792.
    // The last byte is 797, which makes 798 in all.
    std::vector<uint8_t> golden(kFirstSettingsImage, 0);
    std::memcpy(golden.data() + 0, "/data/in", 8);
    std::memcpy(golden.data() + 256, "/data/out", 9);
    std::memcpy(golden.data() + 512, "fast", 4);
    golden[768] = 1;  // LAS
    golden[769] = 0;  // KLR
    golden[770] = 1;  // E57
    Put<uint32_t>(golden, 771, 3);
    Put<float>(golden, 775, 2.5f);
    Put<float>(golden, 779, 30.0f);
    golden[783] = 1;
    // The distance passes through float before it is widened. A plain 0.05 would differ in the low
    // bytes and fail the comparison.
    Put<double>(golden, 784, static_cast<double>(0.05f));
    golden[792] = 1;
    Put<int32_t>(golden, 793, 25);
    golden[797] = 2;
    EXPECT_EQ(ReadAll(file), golden);
    // Spot check of the unaligned fields' raw bytes (little-endian).
    EXPECT_EQ(std::vector<uint8_t>(golden.begin() + 771, golden.begin() + 783),
              (std::vector<uint8_t>{3, 0, 0, 0, 0x00, 0x00, 0x20, 0x40, 0x00, 0x00, 0xF0, 0x41}));
}

TEST(QuillomiCfg, WrittenAndReadBackByteForByte)
{
    TempDir dir;
    const auto first = dir.Path() / "a.cfg";
    const auto second = dir.Path() / "b.cfg";
    ASSERT_EQ(WriteSettingsFile(first, Sample()), "");
    ProcessingSettings read;
    ASSERT_TRUE(ReadSettingsFile(first, read));
    ASSERT_EQ(WriteSettingsFile(second, read), "");
    EXPECT_EQ(ReadAll(first), ReadAll(second));
    const ProcessingSettings sample = Sample();
    // Compares the whole records, including the unused bytes behind the texts, so reading must
    // leave those as a fresh record has them.
    EXPECT_EQ(std::memcmp(&read, &sample, sizeof read), 0);
    // Through the controls and back: the same bytes again.
    ProcessingSettings again;
    // This holds because the sample lies inside the limits of the controls; values outside them
    // would come back clamped.
    ReadControls(ShowRecord(read), again);
    EXPECT_EQ(std::memcmp(&again, &sample, sizeof again), 0);
}

TEST(QuillomiCfg, FileLengthsAndStoredOddities)
{
    TempDir dir;
    const auto file = dir.Path() / "Quillomi.cfg";
    ASSERT_EQ(WriteSettingsFile(file, Sample()), "");
    std::vector<uint8_t> bytes = ReadAll(file);

    struct Case {
        const char* what;
        std::size_t length;
        bool complete;
    };
    for (const Case& c : {Case{"797 bytes: defaults", 797, false}, Case{"798 bytes", 798, true},
                          Case{"800 bytes: read as 798", 800, true}, Case{"empty", 0, false}}) {
        std::vector<uint8_t> cut = bytes;
        // Resizing cuts or extends: 797 loses just the last field, the points per pulse, while 800
        // gains two bytes that must not reach the record.
        cut.resize(c.length, 0xAA);
        WriteAll(file, cut);
        ProcessingSettings r;
        std::string why;
        EXPECT_EQ(ReadSettingsFile(file, r, &why), c.complete) << c.what;
        // A cut file is named, with what it holds.
        EXPECT_EQ(why.empty(), c.complete) << c.what;
        if (!c.complete) {
            // An existing file that is too short gets a message, even when it is empty. A missing
            // file, further down, also returns false but leaves the text empty, and that is how a
            // caller tells damage from a first start.
            EXPECT_EQ(why, file.string() + " holds " + std::to_string(c.length) + " bytes, not the 798 of the settings");
        }
        if (c.complete) {
            const ProcessingSettings sample = Sample();
            EXPECT_EQ(std::memcmp(&r, &sample, sizeof r), 0) << c.what;
        }
    }
    ProcessingSettings missing;
    std::string why;
    EXPECT_FALSE(ReadSettingsFile(dir.Path() / "none.cfg", missing, &why));
    EXPECT_EQ(why, "") << "no file: none saved yet";
    EXPECT_EQ(DefaultControls().pointsPerPulse, 1.0) << "no settings file: one point per pulse, not none";

    // A stored OutputVariants other than 3 becomes 3; a check-box byte of 2 shows checked and
    // is saved back as 1.
    Put<uint32_t>(bytes, 771, 7);
    bytes[768] = 2;
    WriteAll(file, bytes);
    ProcessingSettings r;
    ASSERT_TRUE(ReadSettingsFile(file, r));
    // Copied to a local first, since EXPECT_EQ takes references and this field of the packed
    // record lies at an unaligned offset.
    const uint32_t variants = r.OutputVariants;
    EXPECT_EQ(variants, 3u);
    const SettingsControls shown = ShowRecord(r);
    EXPECT_TRUE(shown.las);
    ProcessingSettings saved;
    ReadControls(shown, saved);
    EXPECT_EQ(saved.WriteLas, 1);
}

// A record grown by later fields, as adding an output format grows the settings record: the
// first image's files written before the growth are read whole, the new fields at their
// defaults, whatever the record held; a file of the grown image gives its own.
TEST(QuillomiCfg, AFirstImageFileIsReadWholeByALaterRecord)
{
#pragma pack(push, 1)
    // Stands for a later settings record: the first image as plain bytes, then one byte and a
    // four-byte number, 803 bytes in all. The packing is needed, as padding before Count would
    // move it away from where the file has it.
    struct Later {
        uint8_t first[kFirstSettingsImage] = {};
        uint8_t WriteMore = 0;
        uint32_t Count = 7;
    };
#pragma pack(pop)
    static_assert(sizeof(Later) == kFirstSettingsImage + 5);
    TempDir dir;
    const auto file = dir.Path() / "Quillomi.cfg";
    ASSERT_EQ(WriteSettingsFile(file, Sample()), "");
    std::vector<uint8_t> bytes = ReadAll(file);
    // Cuts the file back to the first image, so the test keeps its meaning if the current record
    // is ever longer than that.
    bytes.resize(kFirstSettingsImage);
    // The grown file is the first image, then WriteMore = 1 and Count = 9 with the lowest byte
    // first: 798 + 1 + 4 = 803 bytes.
    std::vector<uint8_t> grown = bytes;
    grown.push_back(1);
    for (uint8_t b : {9, 0, 0, 0})
        grown.push_back(b);

    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        std::ptrdiff_t read;
        uint8_t more;
        uint32_t count;
    };
    // Supplies the defaults for fields that a file does not reach: WriteMore 0 and Count 7.
    const Later fresh{};
    // The second case drops the last four bytes, so WriteMore comes from the file and Count from
    // the defaults. The last case has 804 bytes, of which only the 803 that fit the record are
    // read and reported.
    for (const Case& c : {Case{"the first image", bytes, 798, 0, 7},
                          Case{"the first image and one later field", {grown.begin(), grown.end() - 4}, 799, 1, 7},
                          Case{"the grown image", grown, 803, 1, 9},
                          Case{"longer than the grown image: read as it", [&] {
                                   auto longer = grown;
                                   longer.push_back(0xAA);
                                   return longer;
                               }(), 803, 1, 9}}) {
        SCOPED_TRACE(c.what);
        WriteAll(file, c.file);
        Later record;
        // Filled with 0xAA so that a field neither read nor set to its default shows up. The cast
        // to void* tells the compiler that overwriting a type with member initialisers is
        // intended.
        std::memset(static_cast<void*>(&record), 0xAA, sizeof record);
        ASSERT_EQ(ReadSettingsImage(file, std::as_writable_bytes(std::span(&record, 1)),
                                    std::as_bytes(std::span(&fresh, 1))),
                  c.read);
        const ProcessingSettings sample = Sample();
        EXPECT_EQ(std::memcmp(record.first, &sample, kFirstSettingsImage), 0) << "the first image's fields as written";
        EXPECT_EQ(record.WriteMore, c.more);
        // The braces make an aligned copy of the packed field, which EXPECT_EQ can then refer to.
        EXPECT_EQ(uint32_t{record.Count}, c.count);
    }

    // Short of the first image: what could be read, the rest as the record held it.
    bytes.resize(kFirstSettingsImage - 1);
    WriteAll(file, bytes);
    Later record;
    std::memset(static_cast<void*>(&record), 0xAA, sizeof record);
    EXPECT_EQ(ReadSettingsImage(file, std::as_writable_bytes(std::span(&record, 1)),
                                std::as_bytes(std::span(&fresh, 1))),
              797);
    // Below the first image's length no defaults are applied, so the later field still holds its
    // filler. A caller has to check the returned count before it uses the record.
    EXPECT_EQ(record.WriteMore, 0xAA);
    EXPECT_EQ(ReadSettingsImage(dir.Path() / "none.cfg", std::as_writable_bytes(std::span(&record, 1)),
                                std::as_bytes(std::span(&fresh, 1))),
              -1);
}

// The folder is deliberately not created, and the save must not make up for that. Failure is
// reported as a text; an empty text means saved.
TEST(QuillomiCfg, AFolderThatCannotBeWrittenReportsFalse)
{
    TempDir dir;
    const auto file = dir.Path() / "missing-folder" / "Quillomi.cfg";
    const std::string said = WriteSettingsFile(file, Sample());
    EXPECT_NE(said.find(file.string() + " not saved"), std::string::npos) << said;
}

// The settings are replaced whole or not at all: saved onto a full file system, with every
// write refused, or killed in the middle of the write, the settings saved before are there as
// they were, and a save that failed is said, naming the file.
TEST(QuillomiCfg, SavedOntoAFullDiskOrKilledMidWriteTheEarlierFileStays)
{
    enum class Room { FullFileSystem, WritesRefused, KilledAtTheWrite };
    const struct {
        const char* name;
        Room room;
    } rooms[] = {{"full file system", Room::FullFileSystem},
                 {"writes refused", Room::WritesRefused},
                 {"killed at the write", Room::KilledAtTheWrite}};
    // Differs from the sample in two fields, so a file that was replaced, wholly or partly, cannot
    // pass for the earlier one.
    ProcessingSettings later = Sample();
    later.MinRange = 4.0f;
    later.PointsPerPulse = 3;
    for (const auto& r : rooms) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        const auto file = dir.Path() / "CFG" / "Quillomi.cfg";
        // Set up before the first save, so that the earlier file already lies on the small file
        // system. Being declared after dir, it is destroyed before the folder it stands on.
        std::optional<FullFileSystem> small;
        if (r.room == Room::FullFileSystem) {
            small.emplace(file.parent_path());
            // Where such a file system cannot be mounted, only this case is left out, with its
            // reason printed, and the other two still run.
            if (!small->Mounted()) {
                std::printf("%s: %s\n", r.name, small->Why().c_str());
                continue;
            }
        }
        std::filesystem::create_directories(file.parent_path());
        ASSERT_EQ(WriteSettingsFile(file, Sample()), "");
        const std::vector<uint8_t> earlier = ReadAll(file);
        ASSERT_EQ(earlier.size(), 798u);
        std::string said;
        int signal = 0;
        if (r.room == Room::FullFileSystem) {
            // Filled only now, because the save that makes the earlier file needs room.
            ASSERT_TRUE(small->Fill());
            said = WriteSettingsFile(file, later);
        } else {
            // The third argument chooses between the two remaining cases: true lets the write end
            // the saving process, false lets it fail with an error that the save can report.
            said = SaveWithoutRoom([&] { return WriteSettingsFile(file, later); }, r.room == Room::KilledAtTheWrite,
                                   signal);
        }
        EXPECT_EQ(ReadAll(file), earlier) << "the settings saved before are not whole";
        if (r.room == Room::KilledAtTheWrite) {
            // SIGXFSZ is what the system sends to a process that writes past its file size limit.
            // Any other value would mean that the save was not stopped at the write, and the
            // unchanged file would prove nothing. A killed save has no message, so the checks
            // below are skipped.
            EXPECT_EQ(signal, SIGXFSZ) << "not killed in the middle of the write";
            continue;
        }
        EXPECT_EQ(signal, 0);
        // rfind with position 0 tests only the beginning of the text, so the message has to start
        // with the file's name. The system's reason follows it.
        EXPECT_EQ(said.rfind(file.string() + " not saved: ", 0), 0u) << said;
        EXPECT_NE(said.find(r.room == Room::FullFileSystem ? "No space left on device" : "File too large"),
                  std::string::npos)
            << said;
    }
}

TEST(QuillomatSettings, TypedValuesAreHeldToTheSpinLimits)
{
    struct Case {
        double minRange, maxRange, clutterMm, level, points;
        float wantMin, wantMax;
        double wantClutter;
        int32_t wantLevel;
        uint8_t wantPoints;
    };
    // The limits show in the second and third rows: 0.5 to 50 for the ranges, 1 to 500 mm for the
    // clutter distance, 1 to 100000 for the level and 1 to 5 points. Values must be clamped before
    // they are converted, because 1e12 does not fit an int32_t. In the last row the whole-number
    // fields are cut, not rounded, 99.9 to 99 and 2.9 to 2, while 2.54 and 3.7 mm keep their
    // fractions.
    const Case cases[] = {
        {2.5, 30.0, 50, 25, 1, 2.5f, 30.0f, static_cast<double>(0.05f), 25, 1},
        {1e10, 1e10, 1e9, 1e12, 300, 50.0f, 50.0f, static_cast<double>(0.5f), 100000, 5},
        {-3, 0, 0, -7, 0, 0.5f, 0.5f, static_cast<double>(0.001f), 1, 1},  // an empty box reads 0
        {2.54, 29.96, 3.7, 99.9, 2.9, 2.54f, 29.96f, static_cast<double>(0.0037f), 99, 2},
    };
    for (const Case& c : cases) {
        SettingsControls controls;
        controls.minRange = c.minRange;
        controls.maxRange = c.maxRange;
        controls.clutterMm = c.clutterMm;
        controls.lowIntensityLevel = c.level;
        controls.pointsPerPulse = c.points;
        ProcessingSettings r;
        ReadControls(controls, r);
        const float minRange = r.MinRange, maxRange = r.MaxRange;
        const double clutter = r.ClutterMinDistance;
        const int32_t level = r.LowIntensityLevel;
        EXPECT_EQ(minRange, c.wantMin) << c.minRange;
        EXPECT_EQ(maxRange, c.wantMax) << c.maxRange;
        EXPECT_EQ(clutter, c.wantClutter) << c.clutterMm;
        EXPECT_EQ(level, c.wantLevel) << c.level;
        EXPECT_EQ(r.PointsPerPulse, c.wantPoints) << c.points;
        // Tried with both filters on, which gives the longest text for these values.
        EXPECT_LE(BuildOutputSuffix(r, true, true).size(), 49u);
    }
}

TEST(QuillomatSettings, OutputSuffix)
{
    ProcessingSettings r;
    r.MinRange = 2.5f;
    r.MaxRange = 30.0f;
    r.PointsPerPulse = 1;
    r.ClutterMinDistance = static_cast<double>(0.05f);
    r.LowIntensityLevel = 25;
    // Ranges have one decimal, and the clutter distance is stored in metres but written in
    // millimetres: 0.05 gives 50. The clutter and snr parts follow the two flags passed in, not
    // the record's own switches.
    EXPECT_EQ(BuildOutputSuffix(r, false, false), "_range2.5-30.0_peaks1");
    EXPECT_EQ(BuildOutputSuffix(r, true, true), "_range2.5-30.0_peaks1_clutter50_snr25");
    EXPECT_EQ(BuildOutputSuffix(r, true, false), "_range2.5-30.0_peaks1_clutter50");
    EXPECT_EQ(BuildOutputSuffix(r, false, true), "_range2.5-30.0_peaks1_snr25");
    // The longest suffix inside the limits has 43 characters.
    r.MinRange = 50.0f;
    r.MaxRange = 50.0f;
    r.PointsPerPulse = 5;
    r.ClutterMinDistance = static_cast<double>(0.5f);
    r.LowIntensityLevel = 100000;
    EXPECT_EQ(BuildOutputSuffix(r, true, true), "_range50.0-50.0_peaks5_clutter500_snr100000");
    // A pattern line can carry anything: the text grows instead of overrunning.
    r.MinRange = 1e10f;
    r.MaxRange = 1e10f;
    // Six characters of "_range", eleven digits and the point make the 18 compared; 1e10f is exact
    // as a float, so the digits are certain.
    EXPECT_EQ(BuildOutputSuffix(r, true, false).substr(0, 18), "_range10000000000.");
}

TEST(QuillomatSettings, FileSuffixIsKeptClean)
{
    struct Case {
        const char* typed;
        const char* kept;
        int caret;  // -1: unchanged
    };
    // The caret is the position of the first character dropped: in "a b/c.d" three go, and the
    // blank at 1 decides. The last case is only cut to 48 characters, and cutting leaves the caret
    // alone.
    const Case cases[] = {
        {"fast", "fast", -1},
        {"a b/c.d", "abcd", 1},
        {"run_1-b", "run_1-b", -1},
        {"../x", "x", 0},
        {"ab\\cd", "abcd", 2},
        {"0123456789012345678901234567890123456789012345678X", "012345678901234567890123456789012345678901234567", -1},
    };
    for (const Case& c : cases) {
        // Reset for each case, so that a position left by an earlier one cannot pass for this
        // one's.
        int caret = -1;
        EXPECT_EQ(CleanFileSuffix(c.typed, caret), c.kept) << c.typed;
        EXPECT_EQ(caret, c.caret) << c.typed;
    }
}

TEST(QuillomatSettings, RangeGateIsKeptOrdered)
{
    struct Case {
        double minRange, maxRange, minAfterLeavingMin, maxAfterLeavingMax;
    };
    // The two corrections differ. The minimum moves only when it is above the maximum, and then to
    // one below it: 20 against 10 gives 9, while 10 against 10 stays. The maximum must be at least
    // one above the minimum, so 10 becomes 10.5 over 9.5 and 11 over 10.
    const Case cases[] = {
        {20.0, 10.0, 9.0, 21.0},
        {9.5, 10.0, 9.5, 10.5},
        {2.5, 30.0, 2.5, 30.0},
        {10.0, 10.0, 10.0, 11.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OrderedMinRange(c.minRange, c.maxRange), c.minAfterLeavingMin) << c.minRange << " " << c.maxRange;
        EXPECT_EQ(OrderedMaxRange(c.minRange, c.maxRange), c.maxAfterLeavingMax) << c.minRange << " " << c.maxRange;
    }
}

TEST(ProgressTexts, TimesAsTheDialogShowsThem)
{
    EXPECT_EQ(FileTotalText(0.5), "total: 30 sec");
    EXPECT_EQ(FileTotalText(2.4), "total: 2 min");
    // Times are given in minutes. Those under one are shown in seconds, and the others are rounded
    // to whole minutes, with halves going up.
    EXPECT_EQ(FileTotalText(2.5), "total: 3 min");
    EXPECT_EQ(FileRemainingText(0.5, 1.0), "remaining: 30 sec");
    // The first argument is the share already done, the second the total in minutes: (1 - 0.25) *
    // 4 = 3.
    EXPECT_EQ(FileRemainingText(0.25, 4.0), "remaining: 3 min");
    EXPECT_EQ(FileRemainingText(1.0, 4.0), "remaining: 0 sec");
    EXPECT_EQ(AllFilesText(0.5), "total remaining all files: 30 sec");
    // Rounding may reach 60 without turning into an hour.
    EXPECT_EQ(AllFilesText(59.6), "total remaining all files: 60 min");
    // Beyond an hour the minutes are cut instead: 125.7 is two hours and 5.7 minutes, shown as 5.
    EXPECT_EQ(AllFilesText(125.7), "total remaining all files: 2 hr 5 min");
    // Cut rather than rounded, so the bar reaches 100 only when the work is done. Values outside 0
    // to 1 are held to the ends of the bar.
    EXPECT_EQ(ProgressPosition(0.999), 99);
    EXPECT_EQ(ProgressPosition(9e9), 100);
    EXPECT_EQ(ProgressPosition(-1.0), 0);
}

}  // namespace

// The record is turned into the core's parameters in one place: each field lands where the
// engines, the filters and the outputs take it, with this program's waveform variant.
TEST(QuillomatSettings, TheRecordBecomesTheCoresParameters)
{
    struct Case {
        const char* name;
        float minRange, maxRange;
        uint8_t points, clutterOn, lowOn;
        double clutter;
        int32_t level;
    };
    // The level of -7 in the second row passes unchanged, so this conversion applies no limits of
    // its own; those of the dialog belong to ReadControls.
    const Case cases[] = {
        {"defaults", 2.5f, 30.0f, 1, 0, 0, static_cast<double>(0.05f), 25},
        {"both filters, five returns", 0.5f, 12.5f, 5, 1, 1, static_cast<double>(0.12f), -7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The sample fills the fields that a case does not set, such as the folders and the format
        // switches, which the comparison of the outputs at the end covers too.
        ProcessingSettings record = Sample();
        record.MinRange = c.minRange;
        record.MaxRange = c.maxRange;
        record.PointsPerPulse = c.points;
        record.ClutterFilterOn = c.clutterOn;
        record.ClutterMinDistance = c.clutter;
        record.LowIntensityFilterOn = c.lowOn;
        record.LowIntensityLevel = c.level;
        const ProcessingParams p = ParamsOf(record);
        EXPECT_EQ(p.engine.minRange, c.minRange);
        EXPECT_EQ(p.engine.maxRange, c.maxRange);
        EXPECT_EQ(p.engine.returns, int{c.points});
        // The range gate goes to the engine and to the filter alike, so a change to one copy alone
        // would make them disagree.
        EXPECT_EQ(p.filter.minRange, c.minRange);
        EXPECT_EQ(p.filter.maxRange, c.maxRange);
        EXPECT_EQ(p.filter.clutterOn, c.clutterOn != 0);
        EXPECT_EQ(p.filter.clutterMinDistance, c.clutter);
        EXPECT_EQ(p.filter.lowIntensityOn, c.lowOn != 0);
        EXPECT_EQ(p.filter.lowIntensityLevel, c.level);
        // The variant does not come from the record, so it is compared with a freshly made one,
        // field by field.
        const WaveformProcessorVariant program = WaveformProcessorVariant::ProcessingProgram();
        EXPECT_EQ(p.engine.variant.singleReturnWidths.minWidth, program.singleReturnWidths.minWidth);
        EXPECT_EQ(p.engine.variant.multiReturnWidths.minWidth, program.multiReturnWidths.minWidth);
        EXPECT_EQ(p.engine.variant.messages, program.messages);
        // The outputs receive the entire record unchanged, compared byte for byte.
        EXPECT_EQ(std::memcmp(&p.outputs, &record, sizeof record), 0);
    }
}
