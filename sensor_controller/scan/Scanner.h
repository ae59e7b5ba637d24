#pragma once
// The scanner and power I/O board ("Scanner Object"): the multifunction I/O device "Dev1" that
// drives the two galvanometer mirrors (azimuth, the fast line axis, and elevation) and reads
// their feedback, switches the power board's enable lines, probes the board version, reads the
// board's temperature, humidity and supply monitors, and runs the emergency power-down.
//
// Scanner.cpp holds the device, the lines and the power board; ScanDrive.cpp the mirror drive:
// angle/volt conversions through the window's refraction, static moves, the azimuth line profile
// and its externally clocked sweeps, the two-axis raster, the averaged angle reads with their
// noise and jitter checks, and the scanner error file.
//
// Every operation that touches a task holds the device lock for its whole duration (except the
// task-control operations, which the scans call between their own locked steps). No operation
// calls the data object while it holds the device lock, because the fault monitor's emergency
// shutdown takes the device lock inside the data lock.
#include "devices/DaqDriver.h"
#include "processing/ConfigBlocks.h"
#include "sensor_controller/core/FactoryParams.h"
#include "sensor_controller/core/ScanControls.h"
#include "utils/Semaphore.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>

class SensorData;
class MessageSink;

class Scanner final : public ScannerControl {
public:
    // Buffer capacities.
    static constexpr std::size_t kDriveSamples = 250'000;
    static constexpr std::size_t kLineSamples = 125'000;
    static constexpr std::size_t kReadBackSamples = 250'000;
    // A raster drives 2 x (N x L + 1) values out of the drive buffer.
    static constexpr std::size_t kMaxRasterPoints = 124'999;
    static constexpr std::size_t kSensorSamples = 800;
    static constexpr std::size_t kSupplySamples = 50;
    static constexpr int kMaxAverage = 100;
    static constexpr int kAzSettleSamples = 1;
    static constexpr int kElSettleSamples = 5;
    static constexpr double kDriveLimit = 10.0;      // volts
    static constexpr double kNoiseLimit = 0.065;     // volts peak to peak
    static constexpr float kJitterLimit = 0.005f;    // volts against the scan direction
    static constexpr int kReadTries = 5;
    static constexpr uint8_t kPowerBoardD = 4;

    explicit Scanner(devices::DaqDriver& daq);
    ~Scanner() override;
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // Keeps the data object and its logger; reads OCB_DIFF_COMMS from factory_ec.cfg.
    void SetHub(SensorData* data);
    // Another logger than the data object's (tests, tools).
    void SetLogger(MessageSink* logger);
    bool Initialize();
    bool IsInitialized() const { return initialized_.load(); }
    void SetConfig(const ScannerCFG& cfg) override;
    ScannerCFG GetConfig() const;
    void SetRefractiveIndex(double n) override;
    double GetRefractiveIndex() const { return refractiveIndex_.load(); }
    void ReadScaleFactors();
    // True when status is not an error; an error is logged with the driver's text.
    bool CheckDAQmxError(int32_t status);
    void SetManualControl(uint8_t on) { manualControl_ = on; }
    uint8_t GetManualControl() const { return manualControl_.load(); }

    // Power board enable lines.
    void EnableScanner(uint8_t on);
    void EnableOCB(uint8_t on);
    void EnableLaser(uint8_t on);
    void EnableRotator(uint8_t on) override;
    void EnableSensor1(uint8_t on) override;
    void EnableSensor2(bool on) override;

    // Loop-back probe: version byte 4 ("D") when the board connects the probe lines. The byte
    // is left as it was when the probe cannot run.
    bool GetPowerBoardVersion(uint8_t* version);
    bool IsPowerBoardD() const { return powerBoardD_.load(); }
    void SetAssertLine(uint8_t level);
    void EmergencyShutdown() override;

    // Power-board sensors; false (nothing written) while a scan runs.
    bool ReadPowerBoardTemp(float& celsius) override;
    bool ReadPowerBoardTemp2Humidity(float& celsius, float& percent) override;
    bool ReadSupplyVoltages(float& volts5, float& volts3) override;
    // Decodings of the board's sensor signals (samples of one read, threshold in volts).
    static float PeriodToCelsius(std::span<const double> samples, double threshold);
    static float DutyToCelsius(std::span<const double> samples, double threshold);
    static float DutyToHumidity(std::span<const double> samples, double threshold);

    // ---- mirror drive (ScanDrive.cpp) ----
    // Beam angle in the water (degrees) to drive volts: refraction at the window, output scale
    // in degrees per volt, single precision, not clamped. NaN when n x sin(angle) is beyond 1.
    static float DriveVolts(double angleDeg, double n, double degreesPerVolt);
    // Feedback volts to beam angle in the water (degrees).
    static float FeedbackAngle(double volts, double n, double negativeScale, double positiveScale);
    static float ClampDrive(double volts);

    bool SetAzAngle(float degrees);
    bool SetElAngle(float degrees);
    bool WriteAzVolts(float volts);
    bool WriteElVolts(float volts);

    // The AZ line profile of the current configuration; false (nothing built) when the
    // configuration does not fit the buffers or gives no ramp.
    bool ComputeAzProfile();
    bool StartAzSweep();
    bool StartAzSweepReverse();
    void ReadAzLineVolts();
    void ResetAzClock();
    void StopAzTask();
    void StopElTask();

    bool BuildRasterAzProfile();
    bool StartRaster();
    void ReadRasterVolts();
    void UnreserveAxisTasks();
    void UnreserveRasterTasks();

    float ReadAzVolts(int n);
    float ReadAzAngle(int n);
    float ReadElVolts(int n);
    float ReadElVolts(int n, int direction, bool first);
    float ReadElAngle(int n);
    bool UpdateAngles() override;

    // ---- diagnostics (ScannerDiagnostics.cpp) ----
    // The mirror stability test: 100 passes of 100 raw feedback pairs of the standing mirrors
    // into "D:\KVD\AZEL_Stability2.csv".
    void AzElStabilityTest2();

    void SetScanBusy(bool busy);
    void GetErrorFlags(uint8_t* noise, uint8_t* jitter) const;
    uint16_t GetPointsPerLine() const;
    const float* GetAzLineVolts() const { return azLineVolts_.get(); }
    const float* GetRasterAzVolts() const { return rasterAzVolts_.get(); }
    const float* GetRasterElVolts() const { return rasterElVolts_.get(); }
    const float* GetAzProfile() const { return azProfile_.get(); }
    // Ramp length r and straight length m of the last profile.
    int ProfileRamp() const { return profileRamp_; }
    int ProfileStraight() const { return profileStraight_; }

    bool LogScanError(const char* text, float volts, float errorVolts, int retry);
    bool OpenErrorLog();
    std::string ErrorLogName() const;

private:
    enum TaskId : int {
        kEnableRotator,
        kEnableSensor1,
        kEnableSensor2,
        kEnableScanner,
        kScannerAz,
        kScannerEl,
        kScannerAzElOut,
        kScannerAzIn,
        kScannerElIn,
        kScannerAzElIn,
        kPowerBoardIn,
        k5VIn,
        k3VIn,
        kHumidityAi,
        kEnableLaser,
        kEnableOcb,
        kDisablePb,
        kPowerBoardTemp2,
        kPowerBoardHumid,
        kAssert,
        kTaskCount
    };

    void Lock() { deviceLock_.Wait(INFINITE); }
    void Unlock() { deviceLock_.Release(); }
    void LogLevel(uint8_t level, const char* text);
    bool WriteLine(TaskId task, uint8_t level);
    bool ReadSensor(TaskId task, double rate, std::size_t samples, double* buffer);
    bool WriteAxisVolts(TaskId task, float volts);
    bool StartSweep(bool reverse);
    float ReadElVoltsLocked(int n);
    bool ProfileFits(const ScannerCFG& cfg) const;

    devices::DaqDriver& daq_;
    MessageSink* logger_ = nullptr;
    SensorData* data_ = nullptr;
    std::atomic<uint8_t> manualControl_{0};
    std::atomic<double> refractiveIndex_{1.0};
    mutable std::mutex cfgLock_;  // the block arrives on the command thread
    ScannerCFG cfg_{};

    std::unique_ptr<double[]> drive_;
    std::unique_ptr<float[]> azLineVolts_;
    std::unique_ptr<float[]> rasterAzVolts_;
    std::unique_ptr<float[]> rasterElVolts_;
    std::unique_ptr<float[]> azProfile_;
    std::unique_ptr<double[]> readBack_;
    std::atomic<bool> initialized_{false};
    devices::DaqTask tasks_[kTaskCount] = {};
    double sensorSamples_[kSensorSamples] = {};
    double supplySamples_[kSupplySamples] = {};

    // Degrees per volt of the mirror feedback (below / at or above 0 V) and of the drives.
    struct Scales {
        double azInNegative = 4.0;
        double azInPositive = 4.0;
        double elInNegative = 4.0;
        double elInPositive = 4.0;
        double azOut = 2.2;
        double elOut = 2.2;
    };
    Scales GetScales() const;
    Scales scales_;  // under cfgLock_: the manual mode re-reads them while the status thread converts

    Semaphore deviceLock_;
    float previousElVolts_ = 0.0f;
    std::FILE* errorLog_ = nullptr;
    std::string errorLogName_;
    std::atomic<uint8_t> scanBusy_{0};
    std::atomic<uint8_t> noiseError_{0};
    std::atomic<uint8_t> jitterError_{0};
    std::unique_ptr<FactoryParams> factory_;
    std::atomic<bool> powerBoardD_{false};
    double azAverage_[kMaxAverage + kAzSettleSamples] = {};
    double elAverage_[kMaxAverage + kElSettleSamples] = {};
    int32_t ocbDiffComms_ = 0;
    // Points per line and lines the profile and raster were built for.
    uint16_t profilePoints_ = 0;
    uint16_t rasterLines_ = 0;
    int profileRamp_ = 0;
    int profileStraight_ = 0;
};
