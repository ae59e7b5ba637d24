/*
 * Builds the shared input, settings and pipeline that processing tests run on, along with a gate
 * output that can hold a write open. A synthetic recording is generated once per process from a
 * simulated tank and reused. A Pipeline wires the LAS, KLR and E57 outputs into a controller, and
 * Start must succeed before Run hands it a file. The gate shares one mutex and one condition
 * variable between the writing thread and the test, so a test can wait until a write is in
 * progress and then release it.
 */
#include "tests/processing/ProcessingPipelineFixture.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <span>

#include "devices/LaserPulse.h"
#include "devices/SimWorld.h"

namespace pipeline_test {

devices::SyntheticRecordingOptions TankOptions()
{
    devices::SyntheticRecordingOptions options;
    options.points = 90;
    options.lines = 24;
    options.samples = 600;
    options.seed = 7;
    // Gain 2 into a 2 V range: the grazing floor far off stands clear of the noise and the
    // bright target quadrants stay below the converter's limit.
    options.receiverGain = 2.0;
    options.fullScaleVolts = 2.0;
    return options;
}

// Loads a new world on every call, so no recording inherits state from an earlier one.
bool WriteRecording(const std::filesystem::path& path, const devices::SyntheticRecordingOptions& options)
{
    devices::SimWorld world;
    world.LoadTestTank();
    devices::SyntheticRecording generator(world, options);
    return generator.Write(path);
}

// Generated on first use and kept until the process exits. If either file cannot be written, raw
// is left empty, so callers can test that path before relying on the recording.
const Recording& TankRecording()
{
    // Declared before the recording because the initialiser below builds its paths from this
    // directory.
    static TempDir dir;
    static const Recording recording = [] {
        Recording r;
        r.folder = dir.Path() / "in";
        std::filesystem::create_directories(r.folder);
        r.raw = r.folder / "0315_1200.raw";
        r.pulse = dir.Path() / "mf_pulse.bin";
        r.options = TankOptions();
        if (!WriteRecording(r.raw, r.options) || !devices::WriteMatchedFilterPulse(r.pulse))
            r.raw.clear();
        return r;
    }();
    return recording;
}

ProcessingParams Params(const std::filesystem::path& source, const std::filesystem::path& target)
{
    ProcessingParams p;
    ProcessingSettings& s = p.outputs;
    // Copies at most one byte less than the field holds, so a longer path is cut short. The last
    // byte is never written here and keeps its initial value.
    std::strncpy(s.SourceFolder, source.c_str(), sizeof s.SourceFolder - 1);
    std::strncpy(s.TargetFolder, target.c_str(), sizeof s.TargetFolder - 1);
    s.WriteLas = 1;
    s.WriteKlr = 1;
    s.WriteE57 = 1;
    s.MinRange = 0.5f;
    s.MaxRange = 15.0f;
    s.PointsPerPulse = 2;
    // The range limits and the number of returns repeat the values put in the settings above;
    // change both places together.
    p.engine.minRange = p.filter.minRange = 0.5f;
    p.engine.maxRange = p.filter.maxRange = 15.0f;
    p.engine.returns = 2;
    return p;
}

namespace {

// FNV-1a over the bytes of the array's points.
uint64_t HashOf(const PtArray& points)
{
    uint64_t hash = 14695981039346656037ull;
    const std::span<const ProcessedPoint> all = points.Points();
    const auto* bytes = reinterpret_cast<const unsigned char*>(all.data());
    for (std::size_t i = 0; i < all.size_bytes(); ++i)
        hash = (hash ^ bytes[i]) * 1099511628211ull;
    return hash;
}

}  // namespace

bool GateOutput::Write(const OutputContext&, const PtArray& points)
{
    // Hashing before and after the wait shows whether the points changed while this write was
    // held. Equal values in a pair mean the bytes stayed the same.
    const uint64_t before = HashOf(points);
    {
        std::unique_lock lock(m_lock);
        m_entered = true;
        m_changed.notify_all();
        // The wait releases the lock, which lets Open and WaitEntered take it. After 60 seconds
        // the write goes on even if the gate is still closed, so a forgotten Open cannot hang the
        // thread forever.
        m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return !m_closed; });
    }
    const uint64_t after = HashOf(points);
    std::lock_guard lock(m_lock);
    m_hashes.emplace_back(before, after);
    return true;
}

std::vector<std::pair<uint64_t, uint64_t>> GateOutput::Hashes()
{
    std::lock_guard lock(m_lock);
    return m_hashes;
}

void GateOutput::Close()
{
    // No notification is needed, since closing cannot satisfy either wait condition.
    std::lock_guard lock(m_lock);
    m_closed = true;
}

void GateOutput::Open()
{
    {
        std::lock_guard lock(m_lock);
        m_closed = false;
    }
    m_changed.notify_all();
}

// Returns false if no write arrives in time. Nothing here resets m_entered, so after the first
// write this returns true at once.
bool GateOutput::WaitEntered(int timeoutMs)
{
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_entered; });
}

namespace {

// Forwards to the gate the test owns.
class GateForward final : public PointOutput {
public:
    // The controller owns its outputs through unique_ptr, while this holds only a reference, so
    // the gate must outlive the controller.
    explicit GateForward(GateOutput& gate) : m_gate(gate) {}
    const char* Name() const override { return m_gate.Name(); }
    bool Enabled(const ProcessingSettings& s) const override { return m_gate.Enabled(s); }
    bool Write(const OutputContext& c, const PtArray& p) override { return m_gate.Write(c, p); }

private:
    GateOutput& m_gate;
};

}  // namespace

Pipeline::Pipeline(GateOutput* gate, std::size_t mainCapacity, PointScale scale)
    : manager("7.1", &log), e57(manager), m_mainCapacity(mainCapacity)
{
    std::vector<std::unique_ptr<PointOutput>> outputs;
    outputs.push_back(std::make_unique<LasOutput>(&log, scale));
    outputs.push_back(std::make_unique<KlrOutput>(&log, scale));
    outputs.push_back(std::make_unique<E57Output>(e57, &log));
    if (gate)
        outputs.push_back(std::make_unique<GateForward>(*gate));
    controller = std::make_unique<ProcessingMCoreThread>(&log, std::move(outputs), TankRecording().pulse);
    // The callback captures this, so the Pipeline must stay at the same address while the
    // controller can call it.
    controller->SetContinueLog([this](std::string_view text) { continued.emplace_back(text); });
}

bool Pipeline::Start(int engines, uint32_t maxLines, uint32_t maxWaveforms)
{
    const int n = ProcessingMCoreThread::ResolveEngineCount(engines);
    // A nonzero m_mainCapacity overrides the computed size. Otherwise, 2 engines with a room of
    // 100 give 2 * 100 * 5 + 1 = 1001.
    const std::size_t capacity =
        m_mainCapacity ? m_mainCapacity
                       : static_cast<std::size_t>(n) * ProcessingMCoreThread::EngineRoom(n, maxLines, maxWaveforms) * 5 + 1;
    // The main buffer is built first; if that fails, the engines are not started.
    return main.Build(static_cast<uint32_t>(capacity)) && controller->StartEngines(main, engines, maxLines, maxWaveforms);
}

ProcessResult Pipeline::Run(const std::filesystem::path& raw, const ProcessingParams& params, uint32_t flags)
{
    if (controller->ProcessFile(raw, params, flags) != HandOverResult::Started)
        return ProcessResult{};
    // A refused start and a 60-second timeout both return a default result. After a timeout the
    // file may still be processing.
    if (!controller->WaitUntilIdle(60000))
        return ProcessResult{};
    return controller->LastResult();
}

// A file that cannot be opened yields an empty vector, the same as an empty file.
std::vector<uint8_t> ReadBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace pipeline_test
