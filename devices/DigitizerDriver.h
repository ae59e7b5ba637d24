#pragma once
// The waveform digitizer as the controller drives it: a 4 GS/s card, opened by resource name,
// configured (channel combination, control I/O, horizontal, vertical, trigger, memory),
// self-calibrated, armed for a sequence of segments (one per laser pulse, each started by the
// external trigger) and read out segment by segment.
//
// Every call returns a status: 0 success, kDigitizerWarning a warning (the card adopted other
// values than asked; the caller reads them back), any other value an error whose text
// ErrorMessage gives. Samples are signed 16-bit card values, 32 times the converter value (the
// controller divides by 32); segment time stamps are in picoseconds.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "processing/LidarPhysics.h"

namespace devices {

inline constexpr int32_t kDigitizerSuccess = 0;
inline constexpr int32_t kDigitizerWarning = 0x3FFA4E00;
// Errors of our stand-in (any non-zero status other than the warning is an error).
inline constexpr int32_t kDigitizerTimeout = -1001;          // no (or not all) triggers in time
inline constexpr int32_t kDigitizerNotRunning = -1002;       // nothing armed to wait for
inline constexpr int32_t kDigitizerBadInstrument = -1003;    // handle not open
inline constexpr int32_t kDigitizerBadParameter = -1004;     // argument out of range
inline constexpr int32_t kDigitizerBufferTooSmall = -1005;   // read buffers smaller than the read
inline constexpr int32_t kDigitizerNoInstrument = -1006;     // resource name not found
inline constexpr int32_t kDigitizerUnknownAttribute = -1007;
inline constexpr int32_t kDigitizerInjectedFault = -1008;    // default of a simulated failure

// Card value = converter value x 32 (the controller's read conversion divides by 32).
inline constexpr int kDigitizerSampleScale = 32;
inline constexpr double kDigitizerSampleInterval = physics::kSamplePeriod;  // seconds

// The external trigger input when given as a channel number, and its trigger class pattern.
inline constexpr int32_t kExternalTriggerChannel = -1;
inline constexpr uint32_t kExternalTriggerPattern = 0x80000000u;

#pragma pack(push, 1)
// One segment's descriptor as the card returns it.
struct SegmentDescriptor {
    double horizontalPosition;  // seconds from the nominal trigger point to the first sample, in (-2.5e-10, 0]
    uint32_t timeStampLow;      // trigger time stamp, picoseconds, low 32 bits
    uint32_t timeStampHigh;     // high 32 bits
};
#pragma pack(pop)
static_assert(sizeof(SegmentDescriptor) == 16, "segment descriptor is 16 bytes");

// What a read asks for, in the order the controller fills it.
struct ReadParameters {
    int32_t dataType = 1;             // 1: 16-bit integers
    int32_t readMode = 1;             // 1: a sequence of segments
    int32_t firstSegment = 0;
    int32_t segmentCount = 0;
    int32_t firstSample = 0;
    int32_t samplesPerSegment = 0;
    int32_t segmentOffset = 0;        // samples between the starts of two segments in the buffer
    int32_t dataArraySize = 0;        // bytes the sample buffer may take
    int32_t descriptorArraySize = 0;  // bytes the descriptor buffer may take
    int32_t flags = 0;
};

// What a read delivered.
struct ReadResult {
    int32_t samplesPerSegment = 0;
    int32_t segments = 0;
    double sampleInterval = 0.0;  // seconds
    double verticalGain = 0.0;    // volts per card value
    double verticalOffset = 0.0;  // volts
};

class DigitizerDriver {
public:
    virtual ~DigitizerDriver() = default;

    virtual int32_t CountInstruments(int32_t* count) = 0;
    // resource "PCI::INSTR0"; options such as "DMA=TRUE" or "DMA=TRUE, CAL=FALSE".
    virtual int32_t InitWithOptions(std::string_view resource, bool identificationQuery, bool reset,
                                    std::string_view options, uint32_t* instrument) = 0;
    virtual int32_t CountChannels(uint32_t instrument, int32_t* count) = 0;
    virtual int32_t ConfigureChannelCombination(uint32_t instrument, int32_t convertersPerChannel,
                                                int32_t usedChannels) = 0;
    virtual int32_t ConfigureControlIo(uint32_t instrument, int32_t connector, int32_t signal,
                                       int32_t qualifier1, double qualifier2) = 0;
    // sampleInterval and delay in seconds.
    virtual int32_t ConfigureHorizontal(uint32_t instrument, double sampleInterval, double delay) = 0;
    // channel 1, or kExternalTriggerChannel for the external trigger input; volts.
    virtual int32_t ConfigureVertical(uint32_t instrument, int32_t channel, double fullScale, double offset,
                                      int32_t coupling, int32_t bandwidth) = 0;
    virtual int32_t GetVertical(uint32_t instrument, int32_t channel, double* fullScale, double* offset,
                                int32_t* coupling, int32_t* bandwidth) = 0;
    virtual int32_t ConfigureTriggerClass(uint32_t instrument, int32_t triggerClass, uint32_t sourcePattern,
                                          uint32_t validatePattern, int32_t holdType, double holdValue1,
                                          double holdValue2) = 0;
    virtual int32_t ConfigureTriggerSource(uint32_t instrument, int32_t channel, int32_t coupling, int32_t slope,
                                           double level1, double level2) = 0;
    virtual int32_t GetTriggerSource(uint32_t instrument, int32_t channel, int32_t* coupling, int32_t* slope,
                                     double* level1, double* level2) = 0;
    virtual int32_t ConfigureMemory(uint32_t instrument, int32_t samplesPerSegment, int32_t segments) = 0;
    virtual int32_t GetMemory(uint32_t instrument, int32_t* samplesPerSegment, int32_t* segments) = 0;
    virtual int32_t GetMemoryEx(uint32_t instrument, uint64_t* samplesPerSegment, int32_t* segments,
                                int32_t* banks, int32_t* flags) = 0;
    // "TbSegmentPad" (samples of padding per segment in a read buffer), "Temperature 0" (degrees C).
    virtual int32_t GetInstrumentInfo(uint32_t instrument, std::string_view name, int32_t* value) = 0;
    // "temperatureCos" on channel 0.
    virtual int32_t GetAttributeLong(uint32_t instrument, int32_t channel, std::string_view name,
                                     int32_t* value) = 0;
    virtual int32_t Calibrate(uint32_t instrument, int32_t type, int32_t modifier, int32_t flags) = 0;

    // Arms the card for the configured number of segments.
    virtual int32_t Acquire(uint32_t instrument) = 0;
    virtual int32_t AcquireEx(uint32_t instrument, int32_t mode, int32_t flags, int32_t parameters,
                              int32_t reserved) = 0;
    virtual int32_t StopAcquisition(uint32_t instrument) = 0;
    // Success once the armed acquisition has all its segments; a time-out or "not running"
    // status otherwise (also when called again after the acquisition ended).
    virtual int32_t WaitForEndOfAcquisition(uint32_t instrument, int32_t timeoutMs) = 0;
    virtual int32_t ReportAcquiredSegments(uint32_t instrument, int32_t* segments) = 0;
    // channel 1. samples must hold segmentCount x segmentOffset values and at most
    // dataArraySize bytes are written; descriptors must hold segmentCount entries.
    virtual int32_t ReadData(uint32_t instrument, int32_t channel, const ReadParameters& parameters,
                             std::span<int16_t> samples, ReadResult* result,
                             std::span<SegmentDescriptor> descriptors) = 0;

    // Text of a status, at most 127 characters.
    virtual std::string ErrorMessage(uint32_t instrument, int32_t status) = 0;
    virtual int32_t Close(uint32_t instrument) = 0;
};

}  // namespace devices
