#pragma once
// The controller's central data object. Every component reaches every other one, the status
// block, the configuration copies and the sensor-wide flags only through it. The component
// pointers are written once during start-up, before any thread reads them, and are then read
// without a lock; everything else is guarded by the data lock (the manual-mode packet by its
// own lock) and copied in and out under it.
//
// The data object sits below every other part: it names the parts above it only by declaration
// and calls the few it must (the scanner, the digitizer, the processor, the topside link) through
// the seams in ScanControls.h and StatusLink.h, which those parts implement.
#include "processing/ConfigBlocks.h"
#include "protocol/ManModeAcqPacket.h"
#include "protocol/StatusBlock.h"
#include "sensor_controller/core/ControllerParams.h"
#include "sensor_controller/core/FactoryParams.h"
#include "sensor_controller/core/FaultMonitor.h"
#include "sensor_controller/core/PanTilt.h"
#include "sensor_controller/core/ScanControls.h"
#include "sensor_controller/core/StatusLink.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

class StatusReporter;
class CommServer;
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

// A part handed to the data object: the whole part for the parts above it, and the seam the data
// object and the parts below call it through. The caller, which knows the whole part, makes both
// from one pointer (the conversion is compiled where the part's class is complete).
template <class Whole, class Seam>
class HubPart {
public:
    HubPart(std::nullptr_t = nullptr) {}
    HubPart(Whole* part) : whole_(part), seam_(part) {}
    Whole* whole() const { return whole_; }
    Seam* seam() const { return seam_; }

private:
    Whole* whole_ = nullptr;
    Seam* seam_ = nullptr;
};

// Size of the status block, the payload of every status packet.
inline constexpr std::size_t kStatusBlockSize = sizeof(StatusBlock);

class SensorData {
public:
    SensorData();
    ~SensorData();
    SensorData(const SensorData&) = delete;
    SensorData& operator=(const SensorData&) = delete;

    void SetComponents(StatusReporter* status, HubPart<CommServer, TopsideLink> comm,
                       HubPart<Electronics, DigitizerControl> electronics,
                       HubPart<Scanner, ScannerControl> scanner,
                       HubPart<SensorProcessing, ProcessingControl> processing, ManualModeControl* manual,
                       AutoMode* autoMode, RawArchive* archive, AuxSensor* auxSensor,
                       INUSerial* inu, CTDEthernet* ctd, MicroP* microP);
    // Only the model found by the pan-tilt probe is non-null.
    void SetPanTiltModels(PanTilt* sidus250, PanTilt* sidus260, PanTilt* sidus350,
                          PanTilt* sidus360, PanTilt* sidus250MKII, PanTilt* sidus350MKII);
    bool Init();
    bool ReadConfiguration();

    StatusReporter* GetStatus() const { return status_; }
    CommServer* GetComm() const { return comm_; }
    Electronics* GetElectronics() const { return electronics_; }
    Scanner* GetScanner() const { return scanner_; }
    SensorProcessing* GetProcessing() const { return processing_; }
    ManualModeControl* GetManual() const { return manual_; }
    AutoMode* GetAuto() const { return auto_; }
    RawArchive* GetArchive() const { return archive_; }
    AuxSensor* GetAuxSensor() const { return auxSensor_; }
    INUSerial* GetINU() const { return inu_; }
    CTDEthernet* GetCTD() const { return ctd_; }
    MicroP* GetMicroP() const { return microP_; }
    // The same parts as the layers below them reach them.
    TopsideLink* GetTopsideLink() const { return link_; }
    ScannerControl* GetScannerControl() const { return scannerControl_; }
    DigitizerControl* GetDigitizerControl() const { return digitizerControl_; }
    // The found model, else the default object that answers every request with "off".
    PanTilt* GetPanTilt();

    // Configuration.
    void ApplyFullCFG(const FullCFG& cfg);
    // Told the refractive index of every full configuration as the processing takes it (1.0 in
    // air): the simulated head's water follows the operator's CTD entries as real water would
    // match them. Set before the links start; none on a real head.
    void SetWaterFollower(std::function<void(double)> follower) { waterFollower_ = std::move(follower); }
    void SetEnv(const EnvCFG& env);
    FullCFG* GetFullCFG() { return &fullCfg_; }
    ProcessingCFG* GetProcessingCFG() { return &fullCfg_.Processing; }
    void GetScanSetup(EnvCFG* env, CalibrationCFG* cal, PanTiltCFG* panTiltPosition,
                      PitchRollBlock* pitchRoll);
    void GetPanTiltPosition(PanTiltCFG* position);
    void GetCTD(double& temperature, double& pressure, double& salinity);
    void SetCTD(float temperature, float pressure, float salinity);
    // Copies for the components and the tests; each taken under the data lock.
    EnvCFG GetEnv();
    FullCFG CopyFullCFG();
    PanTiltCFG GetPanTiltCFG();
    CalibrationCFG GetCalibration();
    std::string GetSerialNumber();
    bool IsSecondaryOptics();

    // Status block writers.
    void SetScanState(uint8_t state);
    void SetProgress(uint16_t progress);
    void SetLaserOn(uint8_t value);
    void SetPanTiltStatus(uint8_t bits);
    void SetMicroPState(uint8_t state);
    void SetAuxPowerState(uint8_t state);
    void SetInitialised(uint8_t value);
    void SetPanTiltType(uint8_t type);
    void SetPanTiltAngles(float pan, float tilt);
    void SetPanAngle(float pan);
    void SetTiltAngle(float tilt);
    void SetScannerAngles(float az, float el);
    void SetScannerAz(float az);
    void SetScannerEl(float el);
    // The optics electronics status record; bytes 3, 6-9 and the f32 at 19, 23, 27 are read.
    void SetMicroPReadings(const uint8_t* record, std::size_t length);
    void SetMicroPTemps(float diode, float crystal, float heatSink, float lhs);
    void SetDigitizerTemps(float t0, float tCos);

    // Versions read once at start-up: the optics board's firmware (3.0 when it did not say) and
    // the power board's version byte (4 is revision D). Not part of the status block.
    void SetOpticsFirmware(uint8_t major, uint8_t minor);
    std::pair<uint8_t, uint8_t> GetOpticsFirmware();
    void SetPowerBoardVersion(uint8_t version);
    uint8_t GetPowerBoardVersion();

    // Readers for the Status Thread.
    bool IsReady();
    void SetReady();
    bool IsPanTiltPowered();
    void CopyStatus(uint8_t* out109);
    void SetStatusUpdating(bool updating);
    bool IsStatusUpdating();
    void SetScanning(bool scanning);
    bool IsScanning();
    void UpdatePowerBoard();
    void UpdateSupplyVoltages();
    void UpdateScannerAngles();

    // The manual-mode data packet, under its own lock: filled by the Manual Mode Thread, copied
    // out for the data link. The sample count is capped at 1600, the correlation trace at four
    // values per sample; the processing block's index is the processor's current one.
    void SetManualData(std::span<const int16_t> samples, std::span<const float> correlation,
                       uint16_t sampleCount, float range, float peakPosition, float stdDev, float snr,
                       float amplitude, uint8_t saturated);
    void SetManualSampleCount(uint16_t count);
    void CopyDigitizerCFGToManualData();
    void CopyProcessingCFGToManualData();
    void CopyManualData(ManModeAcqPacket& out);

    ControllerParams& Params() { return params_; }
    FactoryParams& Factory() { return factory_; }
    FaultMonitor& Faults() { return faultMonitor_; }

private:
    void Log(const char* text);

    std::vector<uint8_t> workA_;
    std::vector<uint8_t> workB_;
    StatusReporter* status_ = nullptr;
    CommServer* comm_ = nullptr;
    Electronics* electronics_ = nullptr;
    Scanner* scanner_ = nullptr;
    SensorProcessing* processing_ = nullptr;
    ManualModeControl* manual_ = nullptr;
    AutoMode* auto_ = nullptr;
    RawArchive* archive_ = nullptr;
    TopsideLink* link_ = nullptr;
    ScannerControl* scannerControl_ = nullptr;
    DigitizerControl* digitizerControl_ = nullptr;
    ProcessingControl* processingControl_ = nullptr;
    // Pan-tilt model slots in lookup order: SS350, SS360, SS250, SS260, SS250 MKII, SS350 MKII.
    std::array<PanTilt*, 6> panTiltModels_{};
    std::unique_ptr<PanTilt> defaultPanTilt_;
    AuxSensor* auxSensor_ = nullptr;
    INUSerial* inu_ = nullptr;
    CTDEthernet* ctd_ = nullptr;
    MicroP* microP_ = nullptr;

    std::mutex dataLock_;
    StatusBlock status_block_{};
    FullCFG fullCfg_{};
    EnvCFG env_{};
    PanTiltCFG panTiltCfg_{};
    double panPosition_ = 0.0;  // degrees, as last reported by the pan-tilt driver
    double tiltPosition_ = 0.0;
    CalibrationCFG calibration_{};
    ControllerParams params_;
    FactoryParams factory_;
    bool ready_ = false;
    bool statusUpdating_ = false;
    bool scanning_ = false;
    FaultMonitor faultMonitor_;
    std::string serialNumber_;
    uint8_t opticsFirmwareMajor_ = 0;
    uint8_t opticsFirmwareMinor_ = 0;
    uint8_t powerBoardVersion_ = 0;
    // Factory values for the gain of the last full configuration; zero until the first lookup.
    double t1Air_ = 0.0, ffAir_ = 0.0, t1Water_ = 0.0, ffWater_ = 0.0;
    bool secondaryOptics_ = false;
    std::function<void(double)> waterFollower_;
    std::mutex manualLock_;
    std::unique_ptr<ManModeAcqPacket> manualPacket_ = std::make_unique<ManModeAcqPacket>(0);
};
