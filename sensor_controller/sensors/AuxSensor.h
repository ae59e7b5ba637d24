#pragma once
// The auxiliary water-property sensor: a unit powered from the power I/O board ("Enable
// Sensor 2") that streams text lines of pressure, temperature and conductivity on its own
// serial port ("12.5D 15.2C 42.1M"). The topside switches it on and off (link command 20).
// While powered, each line read is parsed, conductivity turned into salinity, and
// temperature, salinity and pressure handed to the central data object's CTD fields. Nothing
// is ever sent to the unit.
//
// Threads: "AuxSensor CMDThread" runs the power requests (queued by the link server's thread,
// 20 slots), "AuxSensor Read Thread" reads the lines. Both are started by the constructor and
// stopped and joined by the destructor. The port is shared under a lock, so a power-down
// closes it between two reads, never under one.
#include "platform/SerialDevice.h"
#include "sensor_controller/core/FactoryParams.h"
#include "utils/Thread.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class SensorData;
class MessageSink;

class AuxSensor {
public:
    // Auxiliary power state, status block byte 8.
    static constexpr uint8_t kPowerDown = 40;
    static constexpr uint8_t kPoweringUp = 41;
    static constexpr uint8_t kOpeningPort = 42;
    static constexpr uint8_t kReading = 43;
    static constexpr uint8_t kFailed = 45;

    static constexpr std::size_t kQueueSize = 20;
    static constexpr std::size_t kMaxTokenLength = 63;
    static constexpr std::size_t kReadSize = 1023;

    AuxSensor();
    ~AuxSensor();
    AuxSensor(const AuxSensor&) = delete;
    AuxSensor& operator=(const AuxSensor&) = delete;

    // Stores the central data object, fetches the logger and sets the power state to 40.
    void SetHub(SensorData* data);
    // The logger is fetched from the central data object; tests may plug in another.
    void SetLogger(MessageSink* logger);

    // Queue a power request for the command thread; they do not wait. A request that finds
    // the queue full is dropped and logged.
    void RequestPowerUp();
    void RequestPowerDown();

    // Opens and configures the port named in factory_ec.cfg (run by the command thread during
    // a power-up). Sets the power state to 43 on success, 45 on failure.
    bool Initialize();

    bool IsPowered() const { return powered_.load(); }
    bool IsInitialised() const { return initialised_.load(); }

    // The sensor line grammar: "<pressure>D <temperature>C <conductivity>M". Outputs are
    // written only when the line holds D, C and M in that order.
    static bool ParseReply(const char* text, float& pressure, float& temperature, float& salinity);
    static float ConductivityToSalinity(float conductivity);

private:
    enum Request : uint8_t { kRequestPowerUp = 0, kRequestPowerDown = 1 };

    static void CommandEntry(void* self);
    static void ReadEntry(void* self);
    void CommandLoop();
    void ReadLoop();
    void Queue(Request request);
    void PowerUp();
    void PowerDown();
    void SwitchSensor2(bool on);
    void SetPowerState(uint8_t state);
    MessageSink* Logger() const { return logger_.load(); }

    std::atomic<SensorData*> data_{nullptr};
    std::atomic<MessageSink*> logger_{nullptr};
    Thread commandThread_{"AuxSensor CMDThread"};
    Thread readThread_{"AuxSensor Read Thread"};

    std::mutex portMutex_;  // held for every open, close and read of the port
    platform::SerialDevice port_;
    std::atomic<bool> initialised_{false};
    std::atomic<bool> powered_{false};

    std::array<std::atomic<uint8_t>, kQueueSize> queue_{};
    std::atomic<uint32_t> writeIndex_{0};
    std::atomic<uint32_t> readIndex_{0};

    std::string portName_;       // command thread
    FactoryParams factory_;      // command thread
};
