#pragma once
// The life of the controller process: banner and start-up switches, the component objects in
// their fixed order, the wait for the topside GUI, the hardware start-up, the wait for the
// shutdown signal and the teardown. main() only builds this object and runs it.
#include "utils/Semaphore.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

class SensorData;
class CommServer;
class StatusReporter;
class Electronics;
class Scanner;
class SensorProcessing;
class ManualModeControl;
class AutoMode;
class RawArchive;
class AuxSensor;
class INUSerial;
class CTDEthernet;
class MicroP;
class FactoryParams;
class ControllerParams;
class SimulatedHardware;
class ConsoleLog;
namespace platform {
class ScaledClock;
}

class ControllerStartup {
public:
    static constexpr int kFirmwareMajor = 4;
    static constexpr int kFirmwareMinor = 8;

    ControllerStartup();
    ~ControllerStartup();

    // Runs start-up, the ready wait and the teardown; the process's exit code: 0, or 2 when a
    // setting of the environment is refused (nothing is started then).
    int Run();

    // The usage text of `EC-QX --help`: what it does, its files and its settings.
    static const char* Usage();
    // Checks the environment settings (KVD_TIME_SCALE, KVD_SIM_PANTILT, the link ports); false
    // with one line per refused setting, naming the valid values, in *problems.
    static bool CheckSettings(std::string* problems);

    // The console control handler: releases the shutdown signal and marks the stop as soft
    // (no power-off).
    void OnConsoleEvent(int event);

private:
    bool StartUp();
    bool StartHardware();
    // True once a console event asked for the stop: the start-up goes no further.
    bool StopAsked() const { return softShutdown_.load(); }
    // A start-up delay that ends early on a console event; false when it did.
    bool PauseUnlessStopped(uint32_t milliseconds);
    bool Stopped();
    void TearDown();
    bool Fail(const char* message);
    void InstallTimeScale();

    // KVD_TIME_SCALE: the simulated head's waits (optics and laser start-up, warm-up, polls)
    // run that many times faster. Declared first so it is uninstalled and destroyed last, after
    // every thread that reads the clock has been joined.
    struct TimeScale {
        std::unique_ptr<platform::ScaledClock> clock;
        ~TimeScale();
    };
    TimeScale timeScale_;
    // The console's timestamped copy under KVD_ROOT; stopped last, so it has every line.
    std::unique_ptr<ConsoleLog> consoleLog_;

    // Taken once at start, so a second wait blocks until the shutdown command or a console
    // event releases it.
    Semaphore shutdownSignal_;
    std::atomic<bool> softShutdown_{false};

    bool doTempComp_ = true;
    bool doDigitizerCal_ = true;
    bool doPrintCfg_ = false;
    bool doEmergencyChecks_ = false;
    std::string serialNumber_;
    bool startupOk_ = true;
    bool started_ = false;  // written under startLock_ while the console handler may look
    // The optics start-up is the long one (laser boot, set-up texts): a console event cuts its
    // waits short, as long as the sensor has not started.
    std::mutex startLock_;
    MicroP* startingMicroP_ = nullptr;
    bool configError_ = false;

    // The digitizer and Dev1 drivers (simulated): they outlive every component that uses them.
    std::unique_ptr<SimulatedHardware> hardware_;
    std::unique_ptr<SensorData> data_;
    std::unique_ptr<CommServer> comm_;
    std::unique_ptr<StatusReporter> status_;
    std::unique_ptr<Electronics> electronics_;
    std::unique_ptr<Scanner> scanner_;
    std::unique_ptr<SensorProcessing> processing_;
    std::unique_ptr<ManualModeControl> manual_;
    std::unique_ptr<AutoMode> auto_;
    std::unique_ptr<RawArchive> archive_;
    std::unique_ptr<AuxSensor> auxSensor_;
    std::unique_ptr<INUSerial> inu_;
    std::unique_ptr<CTDEthernet> ctd_;
    std::unique_ptr<MicroP> microP_;
    std::unique_ptr<FactoryParams> factory_;
    std::unique_ptr<ControllerParams> params_;
};
