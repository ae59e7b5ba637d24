#pragma once
// The pan-tilt model probe: switches the pan-tilt power on, asks the unit on the pan-tilt COM
// port in the step-controller language ("/1?", "/2?") and in the servo language ("#AMRL",
// "$AMRL"), names the model by who answers, and switches the power off again. Also makes the
// driver of a named model.
#include "sensor_controller/core/FactoryParams.h"
#include "sensor_controller/pantilt/PanTiltPort.h"
#include "utils/Thread.h"

#include <atomic>
#include <cstdint>
#include <memory>

class SensorData;
class MessageSink;
class PanTilt;

class PanTiltQuery {
public:
    // Probe results.
    enum Model : uint8_t {
        kSS250 = 0, kSS260 = 1, kSS350 = 2, kSS360 = 3, kSS250MKII = 4, kSS350MKII = 5, kNone = 6
    };

    PanTiltQuery();
    ~PanTiltQuery();
    PanTiltQuery(const PanTiltQuery&) = delete;
    PanTiltQuery& operator=(const PanTiltQuery&) = delete;

    void Attach(SensorData* data);
    void SetLogger(MessageSink* logger);

    // Runs one probe on the probe thread and waits for it (at most 81 s). True when a model was
    // named; `model` then holds the probe result.
    bool Identify(uint8_t& model);
    // Ends a probe that runs (it finds nothing, logs no error, and switches the rotator line off
    // before Identify returns) and every later one: the controller is stopping.
    void Cancel() { quit_ = true; }

    // The driver of a probe result, attached to the data object; null for kNone.
    static std::unique_ptr<PanTilt> CreateDriver(int model, SensorData* data);
    // The model type status byte 108 reports for a probe result.
    static uint8_t ModelType(int model);

private:
    static void Entry(void* self);
    void QueryPanTiltModel();
    int Ask(const char* command, uint32_t pauseMs, uint32_t readWaitMs, bool servo, const char* prefix, int& counter);
    void SetRotator(bool on);
    // Waits, in slices; false (at once) once the probe is cancelled.
    bool Pause(uint32_t ms);
    void WriteStatus(uint8_t bits);

    std::unique_ptr<Thread> thread_;
    std::atomic<bool> found_{false};
    MessageSink* logger_ = nullptr;
    std::atomic<uint8_t> model_{kSS350};
    PanTiltPort port_;
    SensorData* data_ = nullptr;
    std::atomic<bool> running_{false};
    std::atomic<bool> quit_{false};
    FactoryParams factory_;
};
