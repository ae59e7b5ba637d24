#pragma once
// The two-head lidar's waveform digitizer ("DIG1", 5 GS/s) as its controller drives it: a
// session opened by resource name; vertical, horizontal and trigger configuration; attributes
// by number; acquisition of N records (one per laser shot, triggered on the signal channel) that
// are fetched in chunks while the line is still being taken; the device temperature.
//
// A second digitizer family beside DigitizerDriver.h, with only the calls and values the head
// relies on. Every call returns a status: 0 success, negative an error whose texts ErrorTexts
// gives, positive a warning (the call was carried out).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace devices {

using ScopeSession = uint32_t;

inline constexpr int32_t kScopeSuccess = 0;
// Errors of our stand-in.
inline constexpr int32_t kScopeBadSession = -2001;       // session not open
inline constexpr int32_t kScopeNoDevice = -2002;         // resource name not found
inline constexpr int32_t kScopeBadValue = -2003;         // argument out of range
inline constexpr int32_t kScopeUnknownAttribute = -2004;
inline constexpr int32_t kScopeFetchTimeout = -2005;     // records asked for were not taken in time
inline constexpr int32_t kScopeNotRunning = -2006;       // fetch without an acquisition
inline constexpr int32_t kScopeBufferTooSmall = -2007;
inline constexpr int32_t kScopeInjectedFault = -2008;    // default of a simulated failure

inline constexpr double kScopeSampleRate = 5e9;          // samples a second
inline constexpr double kScopeSamplePeriodNs = 0.2;

// Attributes the head uses, by number.
namespace scope_attr {
inline constexpr uint32_t kInputImpedance = 1250103;     // f64 ohms
inline constexpr uint32_t kTermination = 1150075;        // f64, set to 50.0
inline constexpr uint32_t kFilterScale = 1150321;        // f64, read and set to 1000 times itself
inline constexpr uint32_t kFetchNumberOfRecords = 1150080;  // i32 records a fetch takes
inline constexpr uint32_t kFetchRecordNumber = 1150079;  // i32 first record of a fetch
inline constexpr uint32_t kRecordsDone = 1150083;        // i32 records acquired so far
inline constexpr uint32_t kDeviceTemperature = 1150086;  // f64 degrees C
inline constexpr uint32_t kAllowMoreRecords = 1150068;   // bool, set to true
}  // namespace scope_attr

inline constexpr int32_t kScopeSlopePositive = 1;
inline constexpr int32_t kScopeSignalRefTrigger = 4;     // exported signal: reference trigger

// Per-record information of a fetch (64 bytes).
struct ScopeWaveformInfo {
    double absoluteStart = 0.0;   // seconds, start of the record on the device's clock
    double relativeStart = 0.0;   // seconds, first sample relative to the record's trigger
    double sampleInterval = 0.0;  // seconds
    int32_t actualSamples = 0;
    double offset = 0.0;          // volts
    double gain = 0.0;            // volts per count
    double reserved1 = 0.0;
    double reserved2 = 0.0;
};
static_assert(sizeof(ScopeWaveformInfo) == 64);

class ScopeDriver {
public:
    virtual ~ScopeDriver() = default;

    virtual int32_t Init(std::string_view resource, bool identityQuery, bool reset, ScopeSession* session) = 0;
    virtual int32_t ResetDevice(ScopeSession session) = 0;
    virtual int32_t SetAttributeReal64(ScopeSession session, std::string_view channels, uint32_t attribute,
                                       double value) = 0;
    virtual int32_t GetAttributeReal64(ScopeSession session, std::string_view channels, uint32_t attribute,
                                       double* value) = 0;
    virtual int32_t SetAttributeInt32(ScopeSession session, std::string_view channels, uint32_t attribute,
                                      int32_t value) = 0;
    virtual int32_t GetAttributeInt32(ScopeSession session, std::string_view channels, uint32_t attribute,
                                      int32_t* value) = 0;
    virtual int32_t SetAttributeBoolean(ScopeSession session, std::string_view channels, uint32_t attribute,
                                        bool value) = 0;
    virtual int32_t ConfigureVertical(ScopeSession session, std::string_view channels, double range,
                                      double offset, int32_t coupling, double probeAttenuation, bool enabled) = 0;
    virtual int32_t ConfigureChanCharacteristics(ScopeSession session, std::string_view channels,
                                                 double inputImpedance, double maxInputFrequency) = 0;
    // refPosition: percent of the record before the trigger.
    virtual int32_t ConfigureHorizontalTiming(ScopeSession session, double minSampleRate, int32_t minRecordLength,
                                              double refPosition, int32_t numRecords, bool enforceRealtime) = 0;
    virtual int32_t ActualNumWfms(ScopeSession session, std::string_view channels, int32_t* count) = 0;
    virtual int32_t ConfigureTriggerEdge(ScopeSession session, std::string_view source, double level,
                                         int32_t slope, int32_t coupling, double holdoff, double delay) = 0;
    virtual int32_t ExportSignal(ScopeSession session, int32_t signal, std::string_view identifier,
                                 std::string_view terminal) = 0;
    virtual int32_t InitiateAcquisition(ScopeSession session) = 0;
    // The records set by kFetchRecordNumber and kFetchNumberOfRecords, `samplesPerRecord` each,
    // one after another into `samples`, their information into `info`. Waits up to timeoutSeconds
    // for records not taken yet.
    virtual int32_t FetchBinary16(ScopeSession session, std::string_view channels, double timeoutSeconds,
                                  int32_t samplesPerRecord, std::span<int16_t> samples,
                                  std::span<ScopeWaveformInfo> info) = 0;
    virtual int32_t Abort(ScopeSession session) = 0;
    // The status as code text and description.
    virtual int32_t ErrorTexts(ScopeSession session, int32_t status, std::string* codeText,
                               std::string* description) = 0;
    virtual int32_t Close(ScopeSession session) = 0;
};

}  // namespace devices
