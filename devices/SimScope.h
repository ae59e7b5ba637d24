#pragma once
// In-process simulator of the two-head lidar's digitizer (see ScopeDriver.h).
//
// The shot clock: after InitiateAcquisition the device takes one record per laser shot at the
// shot rate (5,000 a second by default), on the platform clock, so a scaled test clock runs it
// faster. Without a trigger (the knob for a cut RF cable), or while the attached trigger source
// says the laser does not fire, no record is taken.
//
// Each record: a baseline with noise, the outgoing T0 pulse near raw sample 62 (where the
// matched filter of the head expects it), and one to five returns from the scene. The first
// return is the static scene (a SimWorld) cast along the line of sight's mirror angle; further
// returns, when asked for, lie behind it at fixed steps, each weaker. A return of range R sits
// (2 n R / c + T1) / (FF x 0.2 ns) raw samples after T0, T1 and FF as the head's calibration
// gives them for the gain in use. The pulse shape is devices/LaserPulse's.
//
// The line of sight's angle: the mirror sweeps across the scan width, one line forward, the
// next backward, unless an angle source is attached (the scanner simulator's feedback).
//
// What the head did is kept for tests: every configuration value, counts of initiations,
// fetches, aborts and resets, and the true ranges of the last line taken.
#include "devices/ScopeDriver.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace devices {

class SimWorld;

struct SimScopeOptions {
    uint64_t seed = 1;
    double shotRate = 5000.0;        // laser shots (records) a second
    double temperature = 35.0;       // device temperature, degrees C
    bool trigger = true;             // false: no trigger reaches the device
    double waterIndex = 1.34;        // index of the water the light travels in
    double t1Ns = 4.0;               // zero-range time of the head's calibration
    double ff = 0.98;                // fudge factor of the head's calibration
    double t0Sample = 62.0;          // raw sample of the outgoing pulse's peak
    double t0Counts = 6000.0;        // its height
    double noiseCounts = 12.0;       // RMS noise
    int returnsPerShot = 1;          // 1 to 5
    double secondaryStepMetres = 0.75;  // distance between the returns of one shot
    double countsAtOneMetre = 1000000.0; // white Lambertian surface at 1 m, clear water
    double scanWidthDeg = 7.0;       // half width of the sweep in the water, degrees
    double elevationDeg = 0.0;       // the second mirror's fixed angle
};

// One line of sight of the last line taken, as the simulator made it.
struct SimScopeShot {
    double azimuthDeg = 0.0;
    bool hit = false;
    double range = 0.0;       // metres, the first return's true range
    double counts = 0.0;      // the first return's peak height
    double peakSample = 0.0;  // raw sample of the first return's peak
};

struct SimScopeState {
    bool open = false;
    std::string resource;
    double inputImpedance = 0.0;
    double verticalRange = 0.0;
    double verticalOffset = 0.0;
    int32_t verticalCoupling = -1;
    double probeAttenuation = 0.0;
    bool channelEnabled = false;
    double maxInputFrequency = 0.0;
    double sampleRate = 0.0;
    int32_t recordLength = 0;
    double refPosition = 0.0;
    int32_t numRecords = 0;
    bool enforceRealtime = false;
    std::string triggerSource;
    double triggerLevel = 0.0;
    int32_t triggerSlope = 0;
    int32_t triggerCoupling = -1;
    double termination = 0.0;
    double filterScale = 1.0;
    int32_t exportedSignal = -1;
    std::string exportedTerminal;
    bool allowMoreRecords = false;
    int initiations = 0;
    int aborts = 0;
    int resets = 0;
    int fetchCalls = 0;        // FetchBinary16 calls that delivered records
    int64_t recordsFetched = 0;
    int temperatureReads = 0;
    bool running = false;      // an acquisition is taking records
    // Which thread made the last fetch, abort and reset (one thread should own the session).
    std::thread::id fetchThread;
    std::thread::id abortThread;
    std::thread::id resetThread;
    uint64_t linesTaken = 0;   // acquisitions whose N records were all fetched
};

class SimScope final : public ScopeDriver {
public:
    static constexpr ScopeSession kSession = 0x5C0;

    explicit SimScope(SimScopeOptions options = {});
    ~SimScope() override;

    // The scene every line of sight is cast into (none: open water, no returns).
    void AttachWorld(const SimWorld* world);
    // The mirror angle of shot `record` of the acquisition numbered `line` (from 0); replaces
    // the built-in sweep.
    void SetAngleSource(std::function<double(uint64_t line, int32_t record, int32_t records)> source);

    void SetTrigger(bool present);
    // Records are taken only while this says the laser fires (as well as SetTrigger's knob);
    // nullptr: always.
    void SetTriggerSource(std::function<bool()> firing);
    void SetTemperature(double celsius);
    void SetCalibration(double t1Ns, double ff, double waterIndex);
    void SetReturnsPerShot(int returns);
    void SetShotRate(double shotsPerSecond);
    // The next call of that name (a method of ScopeDriver) returns status.
    void InjectStatus(const std::string& call, int32_t status);
    // Runs on the fetching thread in every FetchBinary16 call that passed its checks, before the
    // fetch looks for its records (nullptr: none). A test holds a fetch there to land a stop
    // exactly between the poll that counted the records and the fetch that waits for them.
    void SetFetchHook(std::function<void()> hook);

    SimScopeState State() const;
    std::vector<SimScopeShot> LastLine() const;
    // Names of the configuration and control calls in order (the polls and fetches are
    // counted in the state instead).
    std::vector<std::string> Calls() const;
    void ClearCalls();

    // ScopeDriver
    int32_t Init(std::string_view resource, bool identityQuery, bool reset, ScopeSession* session) override;
    int32_t ResetDevice(ScopeSession session) override;
    int32_t SetAttributeReal64(ScopeSession session, std::string_view channels, uint32_t attribute,
                               double value) override;
    int32_t GetAttributeReal64(ScopeSession session, std::string_view channels, uint32_t attribute,
                               double* value) override;
    int32_t SetAttributeInt32(ScopeSession session, std::string_view channels, uint32_t attribute,
                              int32_t value) override;
    int32_t GetAttributeInt32(ScopeSession session, std::string_view channels, uint32_t attribute,
                              int32_t* value) override;
    int32_t SetAttributeBoolean(ScopeSession session, std::string_view channels, uint32_t attribute,
                                bool value) override;
    int32_t ConfigureVertical(ScopeSession session, std::string_view channels, double range, double offset,
                              int32_t coupling, double probeAttenuation, bool enabled) override;
    int32_t ConfigureChanCharacteristics(ScopeSession session, std::string_view channels, double inputImpedance,
                                         double maxInputFrequency) override;
    int32_t ConfigureHorizontalTiming(ScopeSession session, double minSampleRate, int32_t minRecordLength,
                                      double refPosition, int32_t numRecords, bool enforceRealtime) override;
    int32_t ActualNumWfms(ScopeSession session, std::string_view channels, int32_t* count) override;
    int32_t ConfigureTriggerEdge(ScopeSession session, std::string_view source, double level, int32_t slope,
                                 int32_t coupling, double holdoff, double delay) override;
    int32_t ExportSignal(ScopeSession session, int32_t signal, std::string_view identifier,
                         std::string_view terminal) override;
    int32_t InitiateAcquisition(ScopeSession session) override;
    int32_t FetchBinary16(ScopeSession session, std::string_view channels, double timeoutSeconds,
                          int32_t samplesPerRecord, std::span<int16_t> samples,
                          std::span<ScopeWaveformInfo> info) override;
    int32_t Abort(ScopeSession session) override;
    int32_t ErrorTexts(ScopeSession session, int32_t status, std::string* codeText,
                       std::string* description) override;
    int32_t Close(ScopeSession session) override;

private:
    bool TakeInjected(const char* name, int32_t& status);
    int32_t Check(ScopeSession session, const char* name);
    void Record(std::string text);
    int32_t RecordsDoneLocked() const;
    void PrepareShotsLocked();
    void RenderRecord(int32_t record, int16_t* out, int32_t samples) const;

    mutable std::mutex mutex_;
    SimScopeOptions options_;
    const SimWorld* world_ = nullptr;
    std::function<double(uint64_t, int32_t, int32_t)> angleSource_;
    std::function<bool()> firing_;
    std::function<void()> fetchHook_;
    std::map<std::string, std::deque<int32_t>> injected_;
    std::vector<std::string> calls_;
    SimScopeState state_;
    int32_t fetchFirst_ = 0;
    int32_t fetchCount_ = 0;
    double startSeconds_ = 0.0;  // platform clock at the initiation
    uint64_t acquisition_ = 0;   // acquisitions initiated so far
    int64_t fetchedThisLine_ = 0;
    std::vector<SimScopeShot> shots_;  // of the current acquisition
    struct Return {
        double sample;
        double counts;
    };
    std::vector<std::array<Return, 5>> returns_;
    std::vector<float> pulse_;   // pulse shape at 1/32 of a raw sample
};

}  // namespace devices
