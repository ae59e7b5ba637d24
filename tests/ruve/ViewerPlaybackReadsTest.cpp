// The line checks and part reads both viewers' raw readers (Pollenar's and ruve's) take from the
// pipeline's reader, as one table of inputs run through each: recordings cut inside their last
// line, lines and waveforms beyond them, a sample buffer too small, a scan mode the read does not
// take, no file open, a recording of another version. Each refusal is one message, word for word;
// each read that is taken gives the bytes the file holds, as the format's own reader parses them.
#include "point_viewer/files/PlaybackFile.h"
#include "ruve/PlaybackFile.h"

#include "processing/RawFileReader.h"
#include "processing/RawFileWriter.h"
#include "processing/RawLineRecord.h"
#include "tests/support/MarkedLine.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace viewer_playback_reads {
namespace {

namespace fs = std::filesystem;

constexpr uint16_t kPoints = 2;     // raster: 2 per-point values; bow tie: m = 8 waveforms
constexpr uint16_t kWaveforms = 5;  // raster
constexpr uint16_t kSamples = 8;
constexpr uint32_t kWholeLines = 3;

RawFileHeader Header(uint8_t mode)
{
    RawFileHeader h{};
    h.MinorVersion = 7;
    h.Scanner.PointsPerLine = kPoints;
    h.Scanner.RecordMultiplier = 1;
    h.Scanner.Lines = 4;
    h.Scanner.ScanMode = mode;
    h.Digitizer.NumSamples = kSamples;
    h.Digitizer.NumWaveforms = kWaveforms;
    h.Processing.RefractiveIndex = 1.34;
    return h;
}

// Four lines whose every value tells its line and place, cut in the middle of the fourth: the
// file holds three whole lines.
fs::path CutRecording(const fs::path& dir, uint8_t mode)
{
    // The mode is part of the name because both recordings are written into the same directory.
    const fs::path path = dir / ("mode" + std::to_string(mode) + ".raw");
    RawFileWriter writer;
    EXPECT_TRUE(writer.Open(path, Header(mode)));
    for (uint32_t l = 0; l <= kWholeLines; ++l)
        EXPECT_TRUE(writer.WriteRecord(MarkedLine(writer.Layout(), l)));
    const uint64_t record = writer.Layout().RecordSize();
    EXPECT_TRUE(writer.Close());
    // Cut only after Close, so that the writer has nothing left to write behind the new end.
    // Header plus 3.5 records remain, which a reader counting whole records takes as 3.
    fs::resize_file(path, sizeof(RawFileHeader) + kWholeLines * record + record / 2);
    return path;
}

// A recording of version 2: refused at Open by both.
fs::path VersionTwo(const fs::path& dir)
{
    const fs::path path = dir / "v2.raw";
    // All zero but the first byte, and longer than a header, so the file cannot be turned away
    // merely for being too short to hold one.
    std::vector<char> bytes(sizeof(RawFileHeader) + 400, 0);
    bytes[0] = 2;
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // path is handed to a reader.
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return path;
}

// Parses each whole line with RawFileReader, so the expected values come from the file and not
// from either viewer. Failures here are non-fatal; the caller checks the number of records before
// it indexes them.
std::vector<RawLineRecord> Reference(const fs::path& path)
{
    RawFileReader reader;
    EXPECT_TRUE(reader.Open(path)) << reader.Error();
    std::vector<RawLineRecord> out(reader.RecordCount());
    for (uint64_t i = 0; i < out.size(); ++i)
        EXPECT_TRUE(reader.ReadRecord(i, out[i])) << reader.Error();
    return out;
}

// What one read hands back, to hold against the reference record.
struct Read {
    // Sized by the caller before the read, since the size of the buffer is itself one of the
    // tested inputs.
    std::vector<int16_t> samples;
    std::vector<double> offsets;  // one offset (a waveform read) or the line's
    // Filled by the float array read alone, and held against ReadBack1 and ReadBack2.
    std::vector<float> first, second;
};

// The reads the two viewers have in common, under each one's names. Buffers are sized from the
// case: a short sample buffer is one sample short of one waveform, or of the line.
template <typename F, auto kWaveform, auto kBowTieWaveform, auto kBowTieLine>
struct ViewerReads {
    using File = F;
    // Calls through the member pointer given as template argument, so one body serves both
    // viewers. The value and the angle are needed for the call but are not compared. The offset
    // replaces whatever the caller had put in offsets, leaving one entry, also after a refusal.
    static bool Waveform(File& f, uint32_t w, uint32_t line, Read& out)
    {
        double offset = 0.0;
        float value = 0.0f, angle = 0.0f;
        const bool ok = (f.*kWaveform)(w, line, out.samples, offset, value, angle);
        out.offsets.assign(1, offset);
        return ok;
    }
    static bool BowTieWaveform(File& f, uint32_t w, uint32_t line, Read& out)
    {
        double offset = 0.0;
        float value = 0.0f;
        const bool ok = (f.*kBowTieWaveform)(w, line, out.samples, offset, value);
        out.offsets.assign(1, offset);
        return ok;
    }
    // The values buffer takes its length from offsets, so the caller must have sized offsets to
    // the waveforms of the line beforehand. The values and the time are not compared.
    static bool BowTieLine(File& f, uint32_t line, Read& out)
    {
        std::vector<float> values(out.offsets.size());
        TimeTag time;
        return (f.*kBowTieLine)(line, out.samples, out.offsets, values, time);
    }
    // Both viewers give this read the same name, so it needs no template argument.
    static bool FloatArrays(File& f, uint32_t line, Read& out)
    {
        return f.ReadLineFloatArrays(line, out.first, out.second);
    }
};

// What sets one viewer apart from the other: its class, the names of its reads, the label for
// traces and its own wording for a raster read of a bow-tie recording.
struct PollenarReads : ViewerReads<pollenar::PlaybackFile, &pollenar::PlaybackFile::ReadWaveform,
                                   &pollenar::PlaybackFile::ReadWaveformMode4,
                                   &pollenar::PlaybackFile::ReadLineRecordMode4> {
    static constexpr const char* kName = "Pollenar";
    static constexpr const char* kBowTieForRasterReads =
        "ERROR, playback file: lines of scan mode 4 are read only by the scan-mode-4 reads";
};

struct RuveReads : ViewerReads<ruve::PlaybackFile, &ruve::PlaybackFile::ReadWaveform,
                               &ruve::PlaybackFile::ReadBowtieWaveform, &ruve::PlaybackFile::ReadBowtieLine> {
    static constexpr const char* kName = "ruve";
    static constexpr const char* kBowTieForRasterReads =
        "ERROR, playback file: lines of scan mode 4 are read only by the bowtie reads";
};

// None means that Open is not called at all, as opposed to an Open that fails.
enum class Recording { Raster, BowTie, None };
enum class Call { Waveform, BowTieWaveform, BowTieLine, FloatArrays };
// A marker recognised by its address, not by its text: a case must name this constant, and the
// test then puts the viewer's kBowTieForRasterReads in its place.
constexpr const char* kBowTieRefusal = "bow-tie refusal";  // each viewer's own words

// The calls that read a whole line ignore waveform. With shortSamples the buffer is one sample
// short of what the call needs.
struct Case {
    const char* what;
    Recording recording;
    Call call;
    uint32_t waveform;
    uint32_t line;
    bool shortSamples;
    const char* message;  // nullptr: taken, and read as the file holds it
};

const Case kCases[] = {
    {"a raster waveform", Recording::Raster, Call::Waveform, 4, 2, false, nullptr},
    {"the raster line the cut left part of", Recording::Raster, Call::Waveform, 0, 3, false,
     "ERROR, playback file: line 3 lies beyond the 3 whole lines of the file"},
    {"a line far beyond", Recording::Raster, Call::Waveform, 0, 4000000000u, false,
     "ERROR, playback file: line 4000000000 lies beyond the 3 whole lines of the file"},
    {"a waveform beyond the raster line", Recording::Raster, Call::Waveform, 5, 0, false,
     "ERROR, playback file: waveform 5 of a line of 5 waveforms"},
    {"a raster waveform into a short buffer", Recording::Raster, Call::Waveform, 0, 0, true,
     "ERROR, playback file: a sample buffer smaller than the recording's waveforms"},
    {"a bow-tie waveform of a raster recording", Recording::Raster, Call::BowTieWaveform, 0, 0, false,
     "ERROR, playback file: the recording is of scan mode 0, not 4"},
    {"a bow-tie line of a raster recording", Recording::Raster, Call::BowTieLine, 0, 0, false,
     "ERROR, playback file: the recording is of scan mode 0, not 4"},
    {"bow-tie arrays of a raster recording", Recording::Raster, Call::FloatArrays, 0, 0, false,
     "ERROR, playback file: the recording is of scan mode 0, not 4"},
    {"a raster waveform of a bow-tie recording", Recording::BowTie, Call::Waveform, 0, 0, false, kBowTieRefusal},
    {"a bow-tie waveform", Recording::BowTie, Call::BowTieWaveform, 7, 1, false, nullptr},
    {"a bow-tie line", Recording::BowTie, Call::BowTieLine, 0, 2, false, nullptr},
    {"bow-tie arrays", Recording::BowTie, Call::FloatArrays, 0, 2, false, nullptr},
    {"the bow-tie line the cut left part of", Recording::BowTie, Call::BowTieWaveform, 0, 3, false,
     "ERROR, playback file: line 3 lies beyond the 3 whole lines of the file"},
    {"a whole bow-tie line the cut left part of", Recording::BowTie, Call::BowTieLine, 0, 3, false,
     "ERROR, playback file: line 3 lies beyond the 3 whole lines of the file"},
    {"bow-tie arrays the cut left part of", Recording::BowTie, Call::FloatArrays, 0, 3, false,
     "ERROR, playback file: line 3 lies beyond the 3 whole lines of the file"},
    {"a waveform beyond the bow-tie line", Recording::BowTie, Call::BowTieWaveform, 8, 0, false,
     "ERROR, playback file: waveform 8 of a line of 8 waveforms"},
    {"a bow-tie waveform into a short buffer", Recording::BowTie, Call::BowTieWaveform, 0, 0, true,
     "ERROR, playback file: a sample buffer smaller than the recording's waveforms"},
    {"a waveform with no file open", Recording::None, Call::Waveform, 0, 0, false,
     "ERROR, no file open for playback!"},
    {"a bow-tie waveform with no file open", Recording::None, Call::BowTieWaveform, 0, 0, false,
     "ERROR, no file open for playback!"},
    {"a bow-tie line with no file open", Recording::None, Call::BowTieLine, 0, 0, false,
     "ERROR, no file open for playback!"},
};

// Reads is one of the two adapters above; through it the tests reach a viewer without naming it.
template <typename Reads>
class ViewerPlaybackReadsTest : public ::testing::Test {
protected:
    // Runs before each test, so each one gets freshly written recordings.
    void SetUp() override
    {
        raster_ = CutRecording(dir_.Path(), SCAN_MODE_STABLE_RASTER);
        bowTie_ = CutRecording(dir_.Path(), SCAN_MODE_BOW_TIE);
    }

    TempDir dir_;
    fs::path raster_;
    fs::path bowTie_;
};

using BothViewers = ::testing::Types<PollenarReads, RuveReads>;
// Instantiates each test of the suite once per adapter; a further viewer would be added to the
// type list.
TYPED_TEST_SUITE(ViewerPlaybackReadsTest, BothViewers);

// Runs the whole table through one viewer. A case with a message must fail with exactly that
// message; a case without one must succeed silently and match the reference record.
TYPED_TEST(ViewerPlaybackReadsTest, EachReadIsTakenAsTheFileHoldsItOrRefusedWithItsOneMessage)
{
    using Reads = TypeParam;
    const std::vector<RawLineRecord> raster = Reference(this->raster_);
    const std::vector<RawLineRecord> bowTie = Reference(this->bowTie_);
    // Fatal, because the cases index these vectors by line further down.
    ASSERT_EQ(raster.size(), kWholeLines);
    ASSERT_EQ(bowTie.size(), kWholeLines);
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(Reads::kName) + ": " + c.what);
        // A new sink and file for each case, so no message or open file carries over. The sink is
        // declared first and so outlives the file that holds its address.
        RecordingSink messages;
        typename Reads::File file(&messages);
        if (c.recording != Recording::None) {
            ASSERT_TRUE(file.Open(c.recording == Recording::Raster ? this->raster_ : this->bowTie_));
        }
        const uint32_t waveforms = c.recording == Recording::BowTie ? 4u * kPoints : kWaveforms;
        const bool oneWaveform = c.call == Call::Waveform || c.call == Call::BowTieWaveform;
        Read read;
        // A raster waveform gets 1 x 8 = 8 samples, or 7 when short; a bow-tie line gets 8 x 8 =
        // 64. The non-zero fill keeps untouched samples from passing for zeros that were read.
        read.samples.assign((oneWaveform ? 1u : waveforms) * kSamples - (c.shortSamples ? 1u : 0u), int16_t{0x5555});
        // The size matters as well as the fill: BowTieLine derives its values buffer from it.
        read.offsets.assign(waveforms, -1.0);
        read.first.assign(waveforms, 0.0f);
        read.second.assign(waveforms, 0.0f);
        bool taken = false;
        switch (c.call) {
        case Call::Waveform: taken = Reads::Waveform(file, c.waveform, c.line, read); break;
        case Call::BowTieWaveform: taken = Reads::BowTieWaveform(file, c.waveform, c.line, read); break;
        case Call::BowTieLine: taken = Reads::BowTieLine(file, c.line, read); break;
        case Call::FloatArrays: taken = Reads::FloatArrays(file, c.line, read); break;
        }
        if (c.message) {
            EXPECT_FALSE(taken);
            const std::string want = c.message == kBowTieRefusal ? Reads::kBowTieForRasterReads : c.message;
            // Comparing the whole list also catches a second message or none at all. Error() must
            // repeat the same text.
            EXPECT_EQ(messages.Texts(), std::vector<std::string>{want});
            EXPECT_EQ(file.Error(), want);
            continue;
        }
        ASSERT_TRUE(taken) << file.Error();
        EXPECT_TRUE(messages.Texts().empty());
        const RawLineRecord& want = (c.recording == Recording::Raster ? raster : bowTie)[c.line];
        switch (c.call) {
        case Call::Waveform:
        case Call::BowTieWaveform:
            // The line's samples lie waveform after waveform: waveform 4 of the raster line is
            // samples 32 to 39 of its 40.
            EXPECT_TRUE(std::equal(read.samples.begin(), read.samples.end(),
                                   want.Samples.begin() + std::ptrdiff_t(c.waveform) * kSamples));
            EXPECT_DOUBLE_EQ(read.offsets[0], want.Positions[c.waveform]);
            break;
        case Call::BowTieLine:
            // Vector equality, so the sizes must agree too: the full 64 samples and 8 offsets.
            EXPECT_EQ(read.samples, want.Samples);
            EXPECT_EQ(read.offsets, want.Positions);
            break;
        case Call::FloatArrays:
            EXPECT_EQ(read.first, want.ReadBack1);
            EXPECT_EQ(read.second, want.ReadBack2);
            break;
        }
    }
}

// A refused Open must leave the file object as if nothing had been opened.
TYPED_TEST(ViewerPlaybackReadsTest, AnotherVersionIsRefusedAtOpenAndEveryReadThenSaysNoFileIsOpen)
{
    using Reads = TypeParam;
    RecordingSink messages;
    typename Reads::File file(&messages);
    EXPECT_FALSE(file.Open(VersionTwo(this->dir_.Path())));
    ASSERT_FALSE(messages.Texts().empty());
    // Only the first message is pinned down; Open may add others after it.
    EXPECT_EQ(messages.Texts().front(), "ERROR: Loading file - convert to version 3.0 before use");
    // Cleared so that the last check sees the messages of the read alone.
    messages.Clear();
    Read read;
    // Room for one whole waveform, so the buffer's size gives no reason to refuse.
    read.samples.assign(kSamples, 0);
    EXPECT_FALSE(Reads::Waveform(file, 0, 0, read));
    EXPECT_EQ(messages.Texts(), std::vector<std::string>{"ERROR, no file open for playback!"});
}

}  // namespace
}  // namespace viewer_playback_reads
