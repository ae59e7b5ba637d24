#pragma once
// In-process simulator of the waveform digitizer (see DigitizerDriver.h).
//
// Every call is recorded (name and arguments) for tests. Arming and waiting acquire the
// configured number of segments, one laser shot each: the shot clocks the scan mirrors one edge
// on (BeamSteering), is cast into the simulated world along the mirrors' angles, and its
// waveform is made when the segment is read: the outgoing pulse, the scene's return, noise,
// converted with the configured full scale and offset and clipped at the card's limits.
//
// Timing convention (what the waveform processor needs to give true ranges):
// - the nominal trigger point is the external trigger plus the configured trigger delay D;
// - sample i of a segment is taken at D + horizontalPosition + i x 0.25 ns after the trigger,
//   horizontalPosition being the segment descriptor's value in (-0.25 ns, 0] (trigger jitter);
// - the laser pulse passes the window (zero range) LaserFireNs after the trigger; the outgoing
//   pulse (window reflection) peaks there, and a surface at range R (RayHit::range) returns
//   2 n R / c later, n the water's refractive index;
// - so with the processor's position corrected by the time offset (AddTimeOffset with the
//   descriptor's horizontal position), the calibration FF = 1 and T1 = LaserFireNs - D (in ns;
//   ZeroRangeTimeNs()) make its range formula give RayHit::range. With the defaults (laser 3 ns
//   after the trigger, D = 0) that is T1 = 3.0 ns, the outgoing pulse at raw sample 12.
//
// Thread-safe: the status thread may read temperatures while another thread acquires.
// Deterministic for a given seed and call sequence.
#include "devices/BeamSteering.h"
#include "devices/DigitizerDriver.h"
#include "devices/RecordRing.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace devices {

class SimWorld;

// When the simulated laser pulse passes the window after the trigger, ns. With the trigger
// delay the operator program's scan configurations carry (0 ns) it is the zero-range time T1 of
// the simulated sensor's factory file.
inline constexpr double kSimLaserFireNs = 3.0;

struct SimDigitizerOptions {
    uint64_t seed = 1;
    double laserFireNs = kSimLaserFireNs; // laser pulse through the window after the trigger
    double shotPeriodSeconds = 25e-6;     // 40 kHz pulse rate
    double outgoingVolts = 0.12;          // window reflection at the receiver
    double returnVoltsAtOneMetre = 35.0;  // white Lambertian surface, 1 m, before attenuation
    double receiverGain = 1.0;            // scales the scene's returns (the optics' gain setting)
    double noiseVolts = 0.0007;           // RMS receiver noise
    bool triggerJitter = true;            // sub-sample trigger position in each descriptor
    int32_t temperature = 38;             // "Temperature 0", degrees C
    int32_t temperatureCos = 41;          // "temperatureCos"
    int32_t segmentPad = 0;               // "TbSegmentPad"
    int32_t maxSegments = 200000;         // sequence memory: segments
    int64_t memorySamples = 256LL * 1024 * 1024;  // acquisition memory, samples
    bool realTime = false;                // waits take as long as the shots would
};

struct DigitizerCall {
    std::string name;
    std::string arguments;
    std::string Text() const { return name + "(" + arguments + ")"; }
};

// One acquired shot.
struct SimShot {
    MirrorAngles angles;
    bool hit = false;
    double range = 0.0;            // metres, as the processor computes it
    double returnVolts = 0.0;      // peak of the scene's return at the input
    double horizontalPosition = 0.0;
    uint64_t timeStampPs = 0;
};

// What the card currently holds, for tests.
struct SimDigitizerState {
    bool open = false;
    std::string options;
    int32_t convertersPerChannel = 0;
    int32_t usedChannels = 0;
    int32_t controlConnector = 0;
    int32_t controlSignal = 0;
    double sampleInterval = kDigitizerSampleInterval;
    double delay = 0.0;
    double fullScale = 1.0;
    double offset = 0.0;
    int32_t coupling = 3;
    int32_t bandwidth = 0;
    double externalFullScale = 5.0;
    double externalOffset = 0.0;
    int32_t externalCoupling = 3;
    int32_t externalBandwidth = 0;
    uint32_t triggerPattern = kExternalTriggerPattern;
    int32_t triggerChannel = kExternalTriggerChannel;
    double triggerLevel = 0.0;
    int32_t samplesPerSegment = 0;
    int32_t segments = 0;
    int calibrations = 0;
    int acquisitions = 0;
};

class SimDigitizer final : public DigitizerDriver {
public:
    static constexpr uint32_t kInstrumentHandle = 0x00010001;

    explicit SimDigitizer(SimDigitizerOptions options = {});
    ~SimDigitizer() override;

    // Wiring. Without a world the shots see open water; without steering they leave along
    // SetFixedPointing's angles; without a trigger source every armed acquisition triggers.
    void AttachWorld(const SimWorld* world);
    void AttachSteering(BeamSteering* steering);
    void SetFixedPointing(MirrorAngles angles);
    void SetTriggerSource(std::function<bool()> triggerPresent);

    void SetTemperatures(int32_t temperature, int32_t temperatureCos);
    void SetReceiverGain(double gain);
    // The next call of that name (a method name of DigitizerDriver) returns status. A warning
    // still carries the call out; any other status makes it do nothing.
    void InjectStatus(const std::string& call, int32_t status);

    std::vector<DigitizerCall> Calls() const;
    std::vector<std::string> CallTexts() const;
    void ClearCalls();
    // The call records keep the newest `capacity` calls.
    void SetRecordCapacity(std::size_t capacity);
    SimDigitizerState State() const;
    std::vector<SimShot> LastShots() const;

    // T1 (ns) that makes the processor's range formula give the scene's range (FF = 1).
    double ZeroRangeTimeNs() const;

    // DigitizerDriver
    int32_t CountInstruments(int32_t* count) override;
    int32_t InitWithOptions(std::string_view resource, bool identificationQuery, bool reset,
                            std::string_view options, uint32_t* instrument) override;
    int32_t CountChannels(uint32_t instrument, int32_t* count) override;
    int32_t ConfigureChannelCombination(uint32_t instrument, int32_t convertersPerChannel,
                                        int32_t usedChannels) override;
    int32_t ConfigureControlIo(uint32_t instrument, int32_t connector, int32_t signal, int32_t qualifier1,
                               double qualifier2) override;
    int32_t ConfigureHorizontal(uint32_t instrument, double sampleInterval, double delay) override;
    int32_t ConfigureVertical(uint32_t instrument, int32_t channel, double fullScale, double offset,
                              int32_t coupling, int32_t bandwidth) override;
    int32_t GetVertical(uint32_t instrument, int32_t channel, double* fullScale, double* offset,
                        int32_t* coupling, int32_t* bandwidth) override;
    int32_t ConfigureTriggerClass(uint32_t instrument, int32_t triggerClass, uint32_t sourcePattern,
                                  uint32_t validatePattern, int32_t holdType, double holdValue1,
                                  double holdValue2) override;
    int32_t ConfigureTriggerSource(uint32_t instrument, int32_t channel, int32_t coupling, int32_t slope,
                                   double level1, double level2) override;
    int32_t GetTriggerSource(uint32_t instrument, int32_t channel, int32_t* coupling, int32_t* slope,
                             double* level1, double* level2) override;
    int32_t ConfigureMemory(uint32_t instrument, int32_t samplesPerSegment, int32_t segments) override;
    int32_t GetMemory(uint32_t instrument, int32_t* samplesPerSegment, int32_t* segments) override;
    int32_t GetMemoryEx(uint32_t instrument, uint64_t* samplesPerSegment, int32_t* segments, int32_t* banks,
                        int32_t* flags) override;
    int32_t GetInstrumentInfo(uint32_t instrument, std::string_view name, int32_t* value) override;
    int32_t GetAttributeLong(uint32_t instrument, int32_t channel, std::string_view name,
                             int32_t* value) override;
    int32_t Calibrate(uint32_t instrument, int32_t type, int32_t modifier, int32_t flags) override;
    int32_t Acquire(uint32_t instrument) override;
    int32_t AcquireEx(uint32_t instrument, int32_t mode, int32_t flags, int32_t parameters,
                      int32_t reserved) override;
    int32_t StopAcquisition(uint32_t instrument) override;
    int32_t WaitForEndOfAcquisition(uint32_t instrument, int32_t timeoutMs) override;
    int32_t ReportAcquiredSegments(uint32_t instrument, int32_t* segments) override;
    int32_t ReadData(uint32_t instrument, int32_t channel, const ReadParameters& parameters,
                     std::span<int16_t> samples, ReadResult* result,
                     std::span<SegmentDescriptor> descriptors) override;
    std::string ErrorMessage(uint32_t instrument, int32_t status) override;
    int32_t Close(uint32_t instrument) override;

private:
    enum class Acquisition { Idle, Armed, Done };

    void Record(const char* name, std::string arguments);
    bool TakeInjected(const char* name, int32_t& status);
    bool Valid(uint32_t instrument) const;
    int32_t Arm(uint32_t instrument, const char* name, std::string arguments);
    void CompleteShots();
    void RenderSegment(const SimShot& shot, uint64_t segmentSeed, const ReadParameters& parameters,
                       int16_t* out) const;

    mutable std::mutex mutex_;
    SimDigitizerOptions options_;
    const SimWorld* world_ = nullptr;
    BeamSteering* steering_ = nullptr;
    MirrorAngles fixedPointing_;
    std::function<bool()> triggerPresent_;
    RecordRing<DigitizerCall> calls_;
    std::map<std::string, std::deque<int32_t>> injected_;
    SimDigitizerState state_;
    Acquisition acquisition_ = Acquisition::Idle;
    std::vector<SimShot> shots_;
    uint64_t acquisitionNumber_ = 0;
    uint64_t nextTimeStampPs_ = 0;
    int64_t openedAtNs_ = 0;
};

}  // namespace devices
