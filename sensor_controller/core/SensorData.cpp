/*
 * Holds the state the sensor's parts share: configuration, calibration, the status block and the
 * manual-mode packet. SetComponents supplies the parts, Init passes on the logger,
 * ReadConfiguration loads the files, and ApplyFullCFG then pushes a configuration out to the
 * hardware parts. Readings come back through small setters, and CopyStatus hands out the whole
 * block. dataLock_ guards the general state and manualLock_ the packet; no method here holds both
 * at once.
 */
#include "sensor_controller/core/SensorData.h"

#include "sensor_controller/core/StatusReporter.h"

#include <cstring>

namespace {

// The last 24 bytes of every environment block the controller keeps carry its own serial.
void WriteSerial(EnvCFG& env, const std::string& serial)
{
    SetCfgText(env.SerialNumber, serial);
}

}  // namespace

SensorData::SensorData()
    : defaultPanTilt_(std::make_unique<PanTilt>())
{
    status_block_.VersionWord = 0x3D02;
    status_block_.PanTiltStatus = 10;
    status_block_.OpticsState = 30;
    status_block_.AuxPowerState = 40;
    // These values stand in the block until the first real readings replace them.
    status_block_.PowerBoardTemp = 20.0f;
    status_block_.LaserHeatSinkTemp = 20.0f;
    status_block_.DigitizerTemp = 20.0f;
    status_block_.Supply5V = 5.0f;
    status_block_.Supply3V3 = 3.3f;
    // SetHub only stores the pointer. Attach would also publish the unit as off and so replace the
    // pan-tilt status set above.
    defaultPanTilt_->SetHub(this);
}

SensorData::~SensorData() = default;

void SensorData::Log(const char* text)
{
    // The text goes in as an argument, not as the format, so a percent sign in it is printed as it
    // stands. Without a reporter the message is dropped.
    if (status_)
        status_->LogMessage("%s", text);
}

// The pointers are stored without dataLock_, so this belongs to start-up, before other threads use
// the object. It must also come before Init, which passes the status reporter on as logger. The
// control interfaces may be null: the methods that call them check first.
void SensorData::SetComponents(StatusReporter* status, HubPart<CommServer, TopsideLink> comm,
                               HubPart<Electronics, DigitizerControl> electronics,
                               HubPart<Scanner, ScannerControl> scanner,
                               HubPart<SensorProcessing, ProcessingControl> processing,
                               ManualModeControl* manual, AutoMode* autoMode, RawArchive* archive,
                               AuxSensor* auxSensor, INUSerial* inu, CTDEthernet* ctd,
                               MicroP* microP)
{
    status_ = status;
    comm_ = comm.whole();
    link_ = comm.seam();
    electronics_ = electronics.whole();
    digitizerControl_ = electronics.seam();
    scanner_ = scanner.whole();
    scannerControl_ = scanner.seam();
    processing_ = processing.whole();
    processingControl_ = processing.seam();
    manual_ = manual;
    auto_ = autoMode;
    archive_ = archive;
    auxSensor_ = auxSensor;
    inu_ = inu;
    ctd_ = ctd;
    microP_ = microP;
}

void SensorData::SetPanTiltModels(PanTilt* sidus250, PanTilt* sidus260, PanTilt* sidus350,
                                  PanTilt* sidus360, PanTilt* sidus250MKII, PanTilt* sidus350MKII)
{
    // The argument order differs from the lookup order on purpose: SS350 and SS360 come first.
    std::lock_guard lock(dataLock_);
    panTiltModels_ = {sidus350, sidus360, sidus250, sidus260, sidus250MKII, sidus350MKII};
}

PanTilt* SensorData::GetPanTilt()
{
    std::lock_guard lock(dataLock_);
    for (PanTilt* model : panTiltModels_)
        if (model)
            return model;
    return defaultPanTilt_.get();
}

bool SensorData::Init()
{
    workA_.assign(1024, 0);
    workB_.assign(1024, 0);
    params_.SetLogger(status_);
    factory_.SetLogger(status_);
    faultMonitor_.Init(this);
    return workA_.size() == 1024 && workB_.size() == 1024;
}

// Loads both parameter sets; the factory set is not tried when the first one fails. After such a
// failure the optics flag is already back to primary, while serial number and calibration keep
// their earlier values. Otherwise the result is that of loading the calibration.
bool SensorData::ReadConfiguration()
{
    std::lock_guard lock(dataLock_);
    secondaryOptics_ = false;
    if (!params_.Read(false) || !factory_.Read(false))
        return false;
    std::string serial;
    if (factory_.GetString("SENSOR_SERIAL_NUMBER", serial)) {
        serialNumber_ = serial;
        std::string cableSet;
        if (params_.GetString("L_D_CABLE_SET", cableSet)) {
            // Only the first nine characters count, the length of the word itself, so
            // "Secondary-2" selects the secondary optics. A shorter text is simply compared whole
            // and fails. Apart from the three spellings listed, no other mix of cases matches.
            const std::string_view head = std::string_view(cableSet).substr(0, 9);
            secondaryOptics_ = head == "secondary" || head == "Secondary" || head == "SECONDARY";
        }
    }
    WriteSerial(env_, serialNumber_);
    return factory_.LoadCalibration(calibration_);
}

// Takes over a new configuration and pushes it to the parts, under dataLock_ from start to end.
// The order matters: the calibration for this gain and optics is selected first, then the water or
// air pair is put into calibration_, and only then do the parts receive their settings.
void SensorData::ApplyFullCFG(const FullCFG& cfg)
{
    std::lock_guard lock(dataLock_);
    fullCfg_ = cfg;

    const uint8_t gain = fullCfg_.Digitizer.GainCode;
    double t1Water = 0, t1Air = 0, ffWater = 0, ffAir = 0;
    // When no calibration fits, the four values from the last successful selection stay in force.
    if (factory_.SelectCalibration(!secondaryOptics_, gain, t1Water, t1Air, ffWater, ffAir)) {
        t1Water_ = t1Water;
        t1Air_ = t1Air;
        ffWater_ = ffWater;
        ffAir_ = ffAir;
    }

    // An index of 1.1 or less can only be air: the processing then uses exactly 1.0.
    const double index = fullCfg_.Processing.RefractiveIndex;
    // An index of 1.33 takes the water pair and stays 1.33; 1.05 takes the air pair and is
    // rewritten to 1.0. The calls below therefore read the index from fullCfg_, not from this
    // local copy, which still holds the value received.
    if (index > 1.1) {
        calibration_.T1 = static_cast<float>(t1Water_);
        calibration_.FF = static_cast<float>(ffWater_);
    } else {
        fullCfg_.Processing.RefractiveIndex = 1.0;
        calibration_.T1 = static_cast<float>(t1Air_);
        calibration_.FF = static_cast<float>(ffAir_);
        if (status_)
            status_->LogMessage("WARNING, CFG parameters set for AIR MEASUREMENTS! %f %f %f",
                                fullCfg_.Processing.RefractiveIndex,
                                static_cast<double>(calibration_.T1),
                                static_cast<double>(calibration_.FF));
    }

    if (waterFollower_)
        waterFollower_(fullCfg_.Processing.RefractiveIndex);
    if (digitizerControl_)
        digitizerControl_->SetCFG(fullCfg_.Digitizer);
    if (scannerControl_) {
        scannerControl_->SetConfig(fullCfg_.Scanner);
        scannerControl_->SetRefractiveIndex(fullCfg_.Processing.RefractiveIndex);
    }
    // Needs the T1 and FF chosen above, so it cannot move ahead of the water or air decision.
    if (processingControl_)
        processingControl_->SetCFG(fullCfg_.Digitizer, fullCfg_.Processing, calibration_);

    // The full configuration keeps the serial the GUI sent.
    env_ = fullCfg_.Env;
    panTiltCfg_ = fullCfg_.PanTilt;

    // The configured water values replace whatever SetCTD stored before; a later SetCTD replaces
    // them in turn.
    status_block_.CtdTemperature = static_cast<float>(fullCfg_.Processing.CtdTemperature);
    status_block_.CtdSalinity = static_cast<float>(fullCfg_.Processing.CtdSalinity);
    status_block_.CtdPressure = static_cast<float>(fullCfg_.Processing.CtdPressure);
}

// Unlike ApplyFullCFG, this puts the controller's own serial number over the one received.
void SensorData::SetEnv(const EnvCFG& env)
{
    std::lock_guard lock(dataLock_);
    env_ = env;
    WriteSerial(env_, serialNumber_);
}

// Fills whichever outputs are not null. One lock covers them all, so the settings, position and
// attitude belong to the same moment, which separate getter calls could not promise.
void SensorData::GetScanSetup(EnvCFG* env, CalibrationCFG* cal, PanTiltCFG* panTiltPosition,
                              PitchRollBlock* pitchRoll)
{
    std::lock_guard lock(dataLock_);
    if (env)
        *env = env_;
    if (cal)
        *cal = calibration_;
    if (panTiltPosition)
        *panTiltPosition = PanTiltCFG{panPosition_, tiltPosition_};
    if (pitchRoll) {
        pitchRoll->Pitch = status_block_.Pitch;
        pitchRoll->Roll = status_block_.Roll;
        pitchRoll->Third = status_block_.ThirdAttitude;
    }
}

void SensorData::GetPanTiltPosition(PanTiltCFG* position)
{
    std::lock_guard lock(dataLock_);
    if (position)
        *position = PanTiltCFG{panPosition_, tiltPosition_};
}

// Mind the argument order, pressure before salinity, here and in SetCTD: the types are alike, so
// the compiler will not notice a swap.
void SensorData::GetCTD(double& temperature, double& pressure, double& salinity)
{
    std::lock_guard lock(dataLock_);
    temperature = status_block_.CtdTemperature;
    pressure = status_block_.CtdPressure;
    salinity = status_block_.CtdSalinity;
}

void SensorData::SetCTD(float temperature, float pressure, float salinity)
{
    std::lock_guard lock(dataLock_);
    status_block_.CtdTemperature = temperature;
    status_block_.CtdPressure = pressure;
    status_block_.CtdSalinity = salinity;
}

// This getter and the ones below return copies, so the caller can go on using the result after the
// lock is released.
EnvCFG SensorData::GetEnv()
{
    std::lock_guard lock(dataLock_);
    return env_;
}

FullCFG SensorData::CopyFullCFG()
{
    std::lock_guard lock(dataLock_);
    return fullCfg_;
}

// These are the angles from the last full configuration; GetPanTiltPosition gives the angles last
// reported through the setters.
PanTiltCFG SensorData::GetPanTiltCFG()
{
    std::lock_guard lock(dataLock_);
    return panTiltCfg_;
}

CalibrationCFG SensorData::GetCalibration()
{
    std::lock_guard lock(dataLock_);
    return calibration_;
}

std::string SensorData::GetSerialNumber()
{
    std::lock_guard lock(dataLock_);
    return serialNumber_;
}

bool SensorData::IsSecondaryOptics()
{
    std::lock_guard lock(dataLock_);
    return secondaryOptics_;
}

void SensorData::SetScanState(uint8_t state)
{
    std::lock_guard lock(dataLock_);
    status_block_.ScanState = state;
}

void SensorData::SetProgress(uint16_t progress)
{
    std::lock_guard lock(dataLock_);
    status_block_.ScanProgress = progress;
}

void SensorData::SetLaserOn(uint8_t value)
{
    std::lock_guard lock(dataLock_);
    // Only 1 counts as on; a value such as 2 is stored as 0.
    status_block_.LaserOn = value == 1 ? 1 : 0;
}

// Receives the byte from PanTilt::PublishByte. IsPanTiltPowered later reads bit 0 of it, which is
// how PanTilt::PowerOnAsked gets its answer.
void SensorData::SetPanTiltStatus(uint8_t bits)
{
    std::lock_guard lock(dataLock_);
    status_block_.PanTiltStatus = bits;
}

// The version is kept outside the status block, so CopyStatus does not carry it. Both halves
// change under one lock, so a reader never gets a new major with an old minor.
void SensorData::SetOpticsFirmware(uint8_t major, uint8_t minor)
{
    std::lock_guard lock(dataLock_);
    opticsFirmwareMajor_ = major;
    opticsFirmwareMinor_ = minor;
}

std::pair<uint8_t, uint8_t> SensorData::GetOpticsFirmware()
{
    std::lock_guard lock(dataLock_);
    return {opticsFirmwareMajor_, opticsFirmwareMinor_};
}

void SensorData::SetPowerBoardVersion(uint8_t version)
{
    std::lock_guard lock(dataLock_);
    powerBoardVersion_ = version;
}

uint8_t SensorData::GetPowerBoardVersion()
{
    std::lock_guard lock(dataLock_);
    return powerBoardVersion_;
}

void SensorData::SetMicroPState(uint8_t state)
{
    std::lock_guard lock(dataLock_);
    status_block_.OpticsState = state;
}

void SensorData::SetAuxPowerState(uint8_t state)
{
    std::lock_guard lock(dataLock_);
    status_block_.AuxPowerState = state;
}

void SensorData::SetInitialised(uint8_t value)
{
    std::lock_guard lock(dataLock_);
    status_block_.Initialised = value;
}

void SensorData::SetPanTiltType(uint8_t type)
{
    std::lock_guard lock(dataLock_);
    status_block_.PanTiltModel = type;
}

// Each angle is kept twice: in the status block for CopyStatus, and in the position fields for
// GetScanSetup and GetPanTiltPosition. Both copies must change under the same lock or the two
// views drift apart; the single-axis setters below follow the same rule.
void SensorData::SetPanTiltAngles(float pan, float tilt)
{
    std::lock_guard lock(dataLock_);
    status_block_.Pan = pan;
    status_block_.Tilt = tilt;
    panPosition_ = pan;
    tiltPosition_ = tilt;
}

void SensorData::SetPanAngle(float pan)
{
    std::lock_guard lock(dataLock_);
    status_block_.Pan = pan;
    panPosition_ = pan;
}

void SensorData::SetTiltAngle(float tilt)
{
    std::lock_guard lock(dataLock_);
    status_block_.Tilt = tilt;
    tiltPosition_ = tilt;
}

void SensorData::SetScannerAngles(float az, float el)
{
    std::lock_guard lock(dataLock_);
    status_block_.ScannerAz = az;
    status_block_.ScannerEl = el;
}

void SensorData::SetScannerAz(float az)
{
    std::lock_guard lock(dataLock_);
    status_block_.ScannerAz = az;
}

void SensorData::SetScannerEl(float el)
{
    std::lock_guard lock(dataLock_);
    status_block_.ScannerEl = el;
}

void SensorData::SetMicroPReadings(const uint8_t* record, std::size_t length)
{
    // The optics status record reaches offset 30 (the f32 at 27); a shorter one is a bad read.
    constexpr std::size_t kRecordNeeded = 31;
    // A null or short record changes nothing: the earlier readings stay and no fault check runs.
    if (!record || length < kRecordNeeded)
        return;
    auto f32At = [record](std::size_t offset) {
        float value;
        // The floats start at offsets 19, 23 and 27, which are not multiples of four, so they are
        // copied out rather than read through a float pointer. The bytes are taken in the
        // machine's own order.
        std::memcpy(&value, record + offset, sizeof value);
        return value;
    };
    std::lock_guard lock(dataLock_);
    status_block_.Solenoid1 = record[3];
    status_block_.Pitch = f32At(23);
    status_block_.ThirdAttitude = f32At(27);
    status_block_.Roll = f32At(19);
    status_block_.LaserOn = record[9];
    // Temperature and humidity arrive as single unsigned bytes, so they are whole numbers from 0
    // to 255 and cannot go below zero.
    const float temperature = record[7];
    const float humidity = record[8];
    status_block_.OpticsTemp = temperature;
    status_block_.OpticsHumidity = humidity;
    status_block_.GainCode = record[6];
    faultMonitor_.CheckOpticsElectronics(temperature, humidity);
}

void SensorData::SetMicroPTemps(float diode, float crystal, float heatSink, float lhs)
{
    std::lock_guard lock(dataLock_);
    status_block_.LaserDiodeTemp = diode;
    status_block_.LaserCrystalTemp = crystal;
    status_block_.LaserHeatSinkTemp = heatSink;
    status_block_.LaserLHS = lhs;
}

// The inner scope ends the lock once both temperatures are stored; the fault check gets its value
// as an argument and covers the first temperature only.
void SensorData::SetDigitizerTemps(float t0, float tCos)
{
    {
        std::lock_guard lock(dataLock_);
        status_block_.DigitizerTemp = t0;
        status_block_.DigitizerTemp2 = tCos;
    }
    faultMonitor_.CheckDigitizer(t0);
}

bool SensorData::IsReady()
{
    std::lock_guard lock(dataLock_);
    return ready_;
}

// Nothing in this class sets the flag back to false.
void SensorData::SetReady()
{
    std::lock_guard lock(dataLock_);
    ready_ = true;
}

bool SensorData::IsPanTiltPowered()
{
    std::lock_guard lock(dataLock_);
    return (status_block_.PanTiltStatus & 0x01) != 0;
}

// The buffer must have room for the whole status block, 109 bytes by the parameter's name. The
// block is copied as raw bytes under one lock, so moving or resizing a field shifts what a reader
// finds at a given offset.
void SensorData::CopyStatus(uint8_t* out109)
{
    if (!out109)
        return;
    std::lock_guard lock(dataLock_);
    std::memcpy(out109, &status_block_, sizeof status_block_);
}

void SensorData::SetStatusUpdating(bool updating)
{
    std::lock_guard lock(dataLock_);
    statusUpdating_ = updating;
}

bool SensorData::IsStatusUpdating()
{
    std::lock_guard lock(dataLock_);
    return statusUpdating_;
}

void SensorData::SetScanning(bool scanning)
{
    std::lock_guard lock(dataLock_);
    scanning_ = scanning;
}

bool SensorData::IsScanning()
{
    std::lock_guard lock(dataLock_);
    return scanning_;
}

// Reads the board first and takes the lock only to store, so a slow reading does not hold up other
// users of the data. If either read fails, nothing is stored and no limit is checked, so the three
// values in the block come from the same round.
void SensorData::UpdatePowerBoard()
{
    if (!scannerControl_)
        return;
    float temperature = 0, temperature2 = 0, humidity = 0;
    if (!scannerControl_->ReadPowerBoardTemp(temperature) ||
        !scannerControl_->ReadPowerBoardTemp2Humidity(temperature2, humidity))
        return;
    {
        std::lock_guard lock(dataLock_);
        status_block_.PowerBoardTemp = temperature;
        status_block_.PowerBoardTemp2 = temperature2;
        status_block_.PowerBoardHumidity = humidity;
    }
    faultMonitor_.CheckPowerBoard(temperature, temperature2, humidity);
}

void SensorData::UpdateSupplyVoltages()
{
    if (!scannerControl_)
        return;
    float v5 = 0, v3p3 = 0;
    // The locals keep a failed read away from the block, which then still shows the last good
    // voltages.
    if (!scannerControl_->ReadSupplyVoltages(v5, v3p3))
        return;
    std::lock_guard lock(dataLock_);
    status_block_.Supply5V = v5;
    status_block_.Supply3V3 = v3p3;
}

void SensorData::UpdateScannerAngles()
{
    if (scannerControl_)
        scannerControl_->UpdateAngles();
}

// ---------------------------------------------------------------------------------------------
// Manual-mode data packet

void SensorData::SetManualData(std::span<const int16_t> samples, std::span<const float> correlation,
                               uint16_t sampleCount, float range, float peakPosition, float stdDev, float snr,
                               float amplitude, uint8_t saturated)
{
    // The processor takes its own lock: asked before the packet's lock so the two never nest.
    const double index = processingControl_ ? processingControl_->GetRefractiveIndex() : 0.0;
    std::lock_guard lock(manualLock_);
    manualPacket_->SetSampleCount(sampleCount);
    manualPacket_->SetRawSamples(samples);
    manualPacket_->SetCorrelation(correlation);
    manualPacket_->SetRange(range);
    manualPacket_->SetPeakPosition(peakPosition);
    manualPacket_->SetRangeStdDev(stdDev);
    manualPacket_->SetSNR(snr);
    manualPacket_->SetAmplitude(amplitude);
    manualPacket_->SetSaturated(saturated);
    if (processingControl_) {
        // The processing block is fetched, given the new index and written back, which leaves its
        // other fields as they were. Without a processor this is skipped, so the 0.0 used as a
        // fallback above never reaches the packet.
        ProcessingCFG block = manualPacket_->GetProcessingCFG();
        block.RefractiveIndex = index;
        manualPacket_->SetProcessingCFG(block);
    }
}

void SensorData::SetManualSampleCount(uint16_t count)
{
    std::lock_guard lock(manualLock_);
    manualPacket_->SetSampleCount(count);
}

// The local copy lets dataLock_ go before manualLock_ is taken. Holding both would create a lock
// order that other code would have to respect.
void SensorData::CopyDigitizerCFGToManualData()
{
    DigitizerCFG block;
    {
        std::lock_guard lock(dataLock_);
        block = fullCfg_.Digitizer;
    }
    std::lock_guard lock(manualLock_);
    manualPacket_->SetDigitizerCFG(block);
}

void SensorData::CopyProcessingCFGToManualData()
{
    ProcessingCFG block;
    {
        std::lock_guard lock(dataLock_);
        block = fullCfg_.Processing;
    }
    std::lock_guard lock(manualLock_);
    // This replaces the whole processing block, including the refractive index SetManualData wrote
    // there; the configured index stands until the next SetManualData.
    manualPacket_->SetProcessingCFG(block);
}

void SensorData::CopyManualData(ManModeAcqPacket& out)
{
    // SetManualData fills the packet under this same lock, so the copy never mixes samples from
    // one acquisition with results from another.
    std::lock_guard lock(manualLock_);
    out = *manualPacket_;
}
