/*
 * Stands in for the real processing engines in job tests: it generates small recordings, writes
 * output files with just enough header to look whole, and keeps a log of what the job did. A
 * hand-over is noted as an attempt, may be refused, and otherwise has its outputs written before
 * it is noted as a call. The last call then decides the result reported. Attempts, calls and
 * aggregation folders share one lock, so a test can read them while the job thread works. Log
 * lines are pulled from the status thread on demand and kept, so later searches still find earlier
 * messages.
 */
#include "tests/processing_app/JobTestSupport.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>

#include "devices/LaserPulse.h"
#include "e57/Crc32c.h"
#include "processing/KlrFormat.h"
#include "processing/LasFile.h"
#include "devices/SimWorld.h"
#include "devices/SyntheticRecording.h"
#include "e57export/E57FileManager.h"
#include "processing/OutputPaths.h"
#include "processing/PtArray.h"
#include "processing_app/QuillomatSettings.h"

namespace fs = std::filesystem;

namespace jobtest {

// The seed is passed to the generator; the size is kept to 16 points, 4 lines and 200 samples.
bool WriteRecording(const fs::path& path, uint64_t seed)
{
    devices::SimWorld world;
    world.LoadTestTank();
    devices::SyntheticRecordingOptions options;
    options.points = 16;
    options.lines = 4;
    options.samples = 200;
    options.seed = seed;
    devices::SyntheticRecording generator(world, options);
    return generator.Write(path);
}

bool WriteTankRecording(const fs::path& path, uint64_t seed, double receiverGain)
{
    devices::SimWorld world;
    world.LoadTestTank();
    devices::SyntheticRecordingOptions options;
    options.points = 24;
    options.lines = 8;
    options.samples = 600;
    options.seed = seed;
    // Gain 2 into a 2 V range: the far floor stands clear of the noise, the bright targets
    // stay below the converter's limit.
    options.receiverGain = receiverGain;
    options.fullScaleVolts = 2.0;
    devices::SyntheticRecording generator(world, options);
    return generator.Write(path);
}

// Gives the bytes from the point data offset to the end of the file, so two files can be compared
// without their headers. A file that is too short, lacks the signature or has an offset beyond its
// end gives an empty result, as does one without points.
std::vector<uint8_t> LasPointRecords(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The size is tested first, so the signature and the offset at byte 96 are read only from
    // bytes that exist.
    if (bytes.size() < kLasHeaderSize || std::memcmp(bytes.data(), "LASF", 4) != 0)
        return {};
    uint32_t offset = 0;
    std::memcpy(&offset, bytes.data() + 96, sizeof offset);
    if (offset > bytes.size())
        return {};
    return {bytes.begin() + offset, bytes.end()};
}

void WriteWholeOutput(const fs::path& path)
{
    std::string ending = path.extension().string();
    // Lower case lets "_u.KLR" take the same branch as "_u.klr".
    std::transform(ending.begin(), ending.end(), ending.begin(), [](unsigned char c) { return std::tolower(c); });
    std::vector<uint8_t> bytes;
    // Grows the buffer as needed, so a header can be put into an empty one.
    auto put = [&bytes](std::size_t at, const auto& value) {
        if (bytes.size() < at + sizeof value)
            bytes.resize(at + sizeof value);
        std::memcpy(bytes.data() + at, &value, sizeof value);
    };
    if (ending == ".las") {
        // A header without point records: the fields not set below, the point count among them,
        // stay zero.
        bytes.assign(kLasPointOffset, 0);
        std::memcpy(bytes.data(), "LASF", 4);
        put(94, uint16_t{kLasHeaderSize});
        put(96, uint32_t{kLasPointOffset});
        put(105, uint16_t{kLasRecordSize});
    } else if (ending == ".klr") {
        put(0, KlrFileHeader{});
    } else if (ending == ".e57") {
        bytes.assign(1024, 0);
        std::memcpy(bytes.data(), "ASTM-E57", 8);
        put(8, uint32_t{1});
        put(16, uint64_t{1024});  // physical length
        put(24, uint64_t{48});    // the XML section, empty, behind the header
        put(40, uint64_t{1024});  // page size
        // Taken after the fields are set, since it covers the first 1020 bytes of the page. The
        // last four hold the checksum, highest byte first: shift 24 at byte 1020, shift 0 at byte
        // 1023.
        const uint32_t crc = e57::Crc32c(bytes.data(), 1020);
        for (int k = 0; k < 4; ++k)
            bytes[static_cast<std::size_t>(1020 + k)] = static_cast<uint8_t>(crc >> (24 - 8 * k));
    } else {
        bytes = {'p', 'o', 'i', 'n', 't', 's'};
    }
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

bool WritePulse(const fs::path& path)
{
    return devices::WriteMatchedFilterPulse(path);
}

bool FakeController::ProcessFile(const fs::path& recording, const ProcessingSettings& settings, uint32_t flags,
                                 const std::string& outputSuffix, uint8_t jobKind, bool aggregate)
{
    {
        // Noted before any refusal, so Attempts() can be longer than Calls(). The lock ends with
        // this block because WriteOutputs takes it again when aggregating.
        std::lock_guard lock(lock_);
        attempts_.push_back(recording);
    }
    if (refuse)
        return false;
    // A positive refuseTimes counts down: with 2, two hand-overs are refused and the third is
    // taken. A negative one is never changed and refuses each time.
    if (recording == refuseOnly && refuseTimes != 0) {
        if (refuseTimes > 0)
            --refuseTimes;
        return false;
    }
    Call call{recording, flags, outputSuffix, jobKind, aggregate, settings};
    // A recording without outputs is still accepted and noted; the lack shows only in
    // LastResult().
    if (recording != noOutputsFor)
        WriteOutputs(call);
    std::lock_guard lock(lock_);
    // Added after the writing, so a call seen through Calls() already has its outputs on disk.
    calls_.push_back(call);
    return true;
}

void FakeController::WriteOutputs(const Call& call)
{
    const ProcessingSettings& s = call.settings;
    const fs::path source = TextField(s.SourceFolder);
    const fs::path target = TextField(s.TargetFolder);
    const auto name = MakeOutputName(call.path, TextField(s.FileSuffix));
    if (!name)
        return;
    auto touch = [&](const char* ending) {
        fs::path out;
        if (MakeOutputPath(*name, source, target, ending, out))
            WriteWholeOutput(out);
    };
    // The writers' own spelling: the KLR files in capitals.
    if (s.WriteLas) {
        touch("_u.las");
        touch("_s.las");
    }
    if (s.WriteKlr) {
        touch("_u.KLR");
        touch("_s.KLR");
    }
    if (!s.WriteE57 || !manager_)
        return;
    double start = 0.0;
    fs::path plain;
    if (!call.aggregate) {
        if (MakeOutputPath(*name, source, target, ".e57", plain))
            manager_->WriteEmptyScanFile(plain.string(), "u_x", &s, &start);
        return;
    }
    // Aggregating script job: a placeholder at the ordinary place, the recording's file of this
    // pattern line in the recording's own folder.
    if (MakeOutputPath(*name, source, target, ".e57", plain))
        manager_->WriteEmptyScanFile(plain.string(), "p_" + call.path.stem().string(), &s, &start);
    // Drops the last four characters, the ending with its dot: "a.raw" gives the folder "a".
    std::string own = call.path.filename().string();
    own.resize(own.size() - 4);
    const fs::path folder = target / own;
    fs::path combined;
    std::error_code ec;
    fs::create_directories(folder, ec);
    // With keepNoPoint the combined file is left out, yet the folder is still created and listed
    // below.
    if (!keepNoPoint && MakeOutputPathWithSuffix(*name, source, folder, ".e57", combined, call.suffix)) {
        PtArray points;
        points.Build(4);
        for (int i = 0; i < 3; ++i) {
            ProcessedPoint p;
            p.x = p.y = p.z = static_cast<float>(i + 1);
            p.lineNum = static_cast<uint16_t>(i);
            p.valid = 1;
            points.Append(p);
        }
        manager_->WriteScanFile(points, "u_" + own + call.suffix, combined.string(), &start, nullptr, nullptr, &s, 1,
                                false);
    }
    std::lock_guard lock(lock_);
    // Several passes over one recording share its folder, which is listed once.
    if (std::find(folders_.begin(), folders_.end(), folder) == folders_.end())
        folders_.push_back(folder);
}

JobFileResult FakeController::LastResult() const
{
    std::lock_guard lock(lock_);
    JobFileResult result;
    // Judged by the last accepted call; a refused hand-over does not change it, and before the
    // first call the result is incomplete.
    result.complete = !calls_.empty() && calls_.back().path != noOutputsFor;
    if (!result.complete)
        result.reason = "no outputs written";
    return result;
}

std::vector<EngineEstimate> FakeController::EngineEstimates() const
{
    return {EngineEstimate{0.5, 0.5, 1e-6}, EngineEstimate{0.75, 0.4, 2e-6}};
}

std::vector<fs::path> FakeController::AggregationFolders() const
{
    std::lock_guard lock(lock_);
    return folders_;
}

void FakeController::ClearAggregationFolders()
{
    std::lock_guard lock(lock_);
    folders_.clear();
}

std::vector<Call> FakeController::Calls() const
{
    std::lock_guard lock(lock_);
    return calls_;
}

std::vector<fs::path> FakeController::Attempts() const
{
    std::lock_guard lock(lock_);
    return attempts_;
}

// Moves waiting messages into lines_ and returns all gathered so far. A continued message is
// joined to the line before it with a space: "one" and its continuation "two" become "one two".
// With no line to join, it starts its own.
const std::vector<std::string>& LogReader::Drain()
{
    std::array<char, StatusThread::kSlotChars> text{};
    uint8_t level = 0;
    bool continues = false;
    while (log_.NextMessage(text, level, continues)) {
        if (continues && !lines_.empty())
            lines_.back() += std::string(" ") + text.data();
        else
            lines_.emplace_back(text.data());
    }
    return lines_;
}

bool LogReader::Has(const std::string& fragment)
{
    return Count(fragment) > 0;
}

// Counts lines, not occurrences: a line holding the fragment twice adds one.
int LogReader::Count(const std::string& fragment)
{
    Drain();
    int n = 0;
    for (const std::string& line : lines_)
        n += line.find(fragment) != std::string::npos;
    return n;
}

}  // namespace jobtest
