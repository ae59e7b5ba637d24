#pragma once
// A multifunction I/O device ("Dev1" in the single sensor, "DAQ1" in each head of the two-head
// lidar) as the scanner and power I/O board code drives it: named
// tasks, each given its channels once (digital lines, analog outputs for the mirror drives,
// analog inputs for the mirror feedback and the power board's sensors), a sample clock (the
// onboard clock or the external clock on "/Dev1/PFI7"), an optional start trigger on a digital
// edge, and reads and writes of digital lines and of analog samples. A continuous output
// regenerates its buffer for as long as it runs.
//
// Every call returns a status: 0 success, a positive value a warning, a negative value an error
// whose text ExtendedErrorInfo gives (for the calling thread's last error).
//
// Physical channel strings as the device names them: "/Dev1/port2/line6," (digital lines; the
// leading slash and the trailing comma are allowed), "Dev1/ao1", "Dev1/ai4,Dev1/ai1" (several
// channels, in the order given).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace devices {

using DaqTask = uint32_t;  // 0 is no task
inline constexpr DaqTask kNoDaqTask = 0;

namespace daq {
inline constexpr int32_t kSuccess = 0;
// Errors of our stand-in.
inline constexpr int32_t kErrorInvalidTask = -1101;
inline constexpr int32_t kErrorDuplicateTaskName = -1102;
inline constexpr int32_t kErrorBadChannel = -1103;
inline constexpr int32_t kErrorBadParameter = -1104;
inline constexpr int32_t kErrorTimeout = -1105;          // fewer samples than asked within the time-out
inline constexpr int32_t kErrorValueOutOfRange = -1106;  // an output value outside the channel's range
inline constexpr int32_t kErrorBufferTooSmall = -1107;
inline constexpr int32_t kErrorWrongTaskKind = -1108;    // e.g. an analog write on a digital task
inline constexpr int32_t kErrorNotStarted = -1109;       // write without auto-start on a stopped task
inline constexpr int32_t kErrorInjected = -1110;         // default of a simulated failure

// Values the scanner code passes.
inline constexpr int32_t kVolts = 10348;
inline constexpr int32_t kRisingEdge = 10280;
inline constexpr int32_t kFiniteSamples = 10178;
inline constexpr int32_t kContinuousSamples = 10123;
inline constexpr int32_t kDifferential = 10106;
inline constexpr int32_t kNonReferencedSingleEnded = 10078;
inline constexpr int32_t kReferencedSingleEnded = 10083;
inline constexpr int32_t kOneChannelForAllLines = 1;
inline constexpr int32_t kGroupByChannel = 0;
inline constexpr int32_t kGroupByScanNumber = 1;  // interleaved: one sample of each channel in turn
inline constexpr int32_t kTaskStart = 0;
inline constexpr int32_t kTaskStop = 1;
inline constexpr int32_t kTaskUnreserve = 5;
}  // namespace daq

class DaqDriver {
public:
    virtual ~DaqDriver() = default;

    virtual int32_t CreateTask(std::string_view name, DaqTask* task) = 0;
    virtual int32_t CreateDigitalOutputChannel(DaqTask task, std::string_view lines, std::string_view channelName,
                                               int32_t lineGrouping) = 0;
    virtual int32_t CreateDigitalInputChannel(DaqTask task, std::string_view lines, std::string_view channelName,
                                              int32_t lineGrouping) = 0;
    virtual int32_t CreateAnalogOutputVoltageChannel(DaqTask task, std::string_view physicalChannel,
                                                     std::string_view channelName, double minimum, double maximum,
                                                     int32_t units) = 0;
    virtual int32_t CreateAnalogInputVoltageChannel(DaqTask task, std::string_view physicalChannel,
                                                    std::string_view channelName, int32_t terminalConfiguration,
                                                    double minimum, double maximum, int32_t units) = 0;
    // channel "" means every channel of the task.
    virtual int32_t SetAnalogInputLowpassEnable(DaqTask task, std::string_view channel, bool enable) = 0;
    virtual int32_t SetAnalogInputLowpassCutoff(DaqTask task, std::string_view channel, double hertz) = 0;
    virtual int32_t GetAnalogInputLowpassEnable(DaqTask task, std::string_view channel, bool* enabled) = 0;

    virtual int32_t StartTask(DaqTask task) = 0;
    virtual int32_t StopTask(DaqTask task) = 0;
    virtual int32_t ClearTask(DaqTask task) = 0;
    virtual int32_t ControlTask(DaqTask task, int32_t action) = 0;
    virtual int32_t DisableStartTrigger(DaqTask task) = 0;
    // The task starts on the first `edge` of `source` ("/DAQ1/PFI7") after it was started.
    virtual int32_t ConfigureDigitalEdgeStartTrigger(DaqTask task, std::string_view source, int32_t edge) = 0;
    // source "OnboardClock" or "/Dev1/PFI7"; rate in samples per second per channel; sampleMode
    // kFiniteSamples (samplesPerChannel in all) or kContinuousSamples (samplesPerChannel is the
    // buffer).
    virtual int32_t ConfigureSampleClock(DaqTask task, std::string_view source, double rate, int32_t activeEdge,
                                         int32_t sampleMode, uint64_t samplesPerChannel) = 0;

    // One byte per line and sample (0 or 1).
    virtual int32_t WriteDigitalLines(DaqTask task, int32_t samplesPerChannel, bool autoStart, double timeoutSeconds,
                                      int32_t layout, std::span<const uint8_t> data, int32_t* samplesWritten) = 0;
    virtual int32_t ReadDigitalLines(DaqTask task, int32_t samplesPerChannel, double timeoutSeconds, int32_t layout,
                                     std::span<uint8_t> buffer, int32_t* samplesRead, int32_t* bytesPerSample) = 0;
    // Volts; data holds samplesPerChannel values of every channel in the given layout.
    virtual int32_t WriteAnalog(DaqTask task, int32_t samplesPerChannel, bool autoStart, double timeoutSeconds,
                                int32_t layout, std::span<const double> data, int32_t* samplesWritten) = 0;
    virtual int32_t ReadAnalog(DaqTask task, int32_t samplesPerChannel, double timeoutSeconds, int32_t layout,
                               std::span<double> buffer, int32_t* samplesRead) = 0;

    // Text of the calling thread's last error (empty when it had none).
    virtual std::string ExtendedErrorInfo() = 0;
};

}  // namespace devices
