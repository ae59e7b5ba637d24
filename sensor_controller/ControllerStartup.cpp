#include "sensor_controller/ControllerStartup.h"

#include "platform/ConsoleControl.h"
#include "platform/Clock.h"
#include "platform/PathMap.h"
#include "platform/PowerControl.h"
#include "sensor_controller/AutoMode.h"
#include "sensor_controller/AuxSensor.h"
#include "sensor_controller/CTDEthernet.h"
#include "sensor_controller/CommServer.h"
#include "sensor_controller/Electronics.h"
#include "sensor_controller/FactoryParams.h"
#include "sensor_controller/INUSerial.h"
#include "sensor_controller/ManualModeControl.h"
#include "sensor_controller/MicroP.h"
#include "sensor_controller/PanTilt.h"
#include "sensor_controller/PanTiltQuery.h"
#include "sensor_controller/RawArchive.h"
#include "sensor_controller/Scanner.h"
#include "sensor_controller/SensorData.h"
#include "sensor_controller/SensorProcessing.h"
#include "sensor_controller/SimulatedHardware.h"

#include <cstdlib>
#include "sensor_controller/StartupSwitches.h"
#include "sensor_controller/StatusReporter.h"
#include "sensor_controller/ControllerParams.h"

#include <cstdio>

namespace {

constexpr const char* kVersionSuffix = "";  // release suffix of the version messages

void Console(const char* text)
{
    std::printf("%s\n", text);
    std::fflush(stdout);
}

// The pan-tilt status bits with the rotator unpowered, published once the line is off.
constexpr uint8_t kPanTiltUnpowered = 10;
// Power-board revision D reports 4.
constexpr uint8_t kPowerBoardD = 4;

}  // namespace

ControllerStartup::TimeScale::~TimeScale()
{
    if (clock)
        platform::SetClockForTesting(nullptr);
}

ControllerStartup::ControllerStartup() = default;

ControllerStartup::~ControllerStartup()
{
    platform::RemoveConsoleHandler();
}

void ControllerStartup::OnConsoleEvent(int event)
{
    switch (event) {
    case platform::kCtrlCEvent:
    case platform::kCtrlBreakEvent:
    case platform::kCloseEvent:
    case platform::kLogoffEvent:
    case platform::kShutdownEvent:
        shutdownSignal_.Release();
        softShutdown_ = true;
        Console("Soft Shut Down!");
        break;
    default:
        break;
    }
}

bool ControllerStartup::Fail(const char* message)
{
    status_->LogMessageLevel(kLevelError, "%s", message);
    startupOk_ = false;
    return false;
}

void ControllerStartup::InstallTimeScale()
{
    // Only the simulated head can keep up with a faster clock: its devices run on the same
    // clock. Never set on a sensor.
    const char* text = std::getenv("KVD_TIME_SCALE");
    if (!text || !*text)
        return;
    char* end = nullptr;
    const double factor = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(factor >= 1.0 && factor <= 50.0)) {
        std::printf("KVD_TIME_SCALE=%s ignored: a factor from 1 to 50 is expected\n", text);
        return;
    }
    if (factor == 1.0)
        return;
    timeScale_.clock = std::make_unique<platform::ScaledClock>(factor);
    platform::SetClockForTesting(timeScale_.clock.get());
    std::printf("Simulated time runs %g times faster (KVD_TIME_SCALE)\n", factor);
}

int ControllerStartup::Run()
{
    std::printf("\nKorvalunith Embedded Controller, Version %d.%d\n", kFirmwareMajor, kFirmwareMinor);
    std::printf("Booting QX Sensor, stand by...\n\n");
    std::fflush(stdout);

    softShutdown_ = false;
    ReadStartupSwitches(platform::MapPath("D:\\ec_startup.txt"), doTempComp_, doDigitizerCal_, doPrintCfg_);
    std::printf("ec_startup.txt parameters:\n");
    std::printf("   TEMPCOMP = %s\n", doTempComp_ ? "true" : "false");
    std::printf("   DIGCAL   = %s\n\n", doDigitizerCal_ ? "true" : "false");
    InstallTimeScale();
    std::fflush(stdout);

    if (!platform::InstallConsoleHandler([this](int event) { OnConsoleEvent(event); }))
        Console("Error loading Ctrl Handler!");

    data_ = std::make_unique<SensorData>();
    data_->SetInitialised(0);

    shutdownSignal_.Wait(INFINITE);

    if (StartUp()) {
        // Ready: only the shutdown command or a console event ends this wait.
        shutdownSignal_.Wait(INFINITE);
    }
    TearDown();
    return 0;
}

bool ControllerStartup::StartUp()
{
    comm_ = std::make_unique<CommServer>(shutdownSignal_);
    status_ = std::make_unique<StatusReporter>();
    {
        // Only the simulated backend exists: the whole head, serial devices included.
        SimulatedHardware::Options options;
        options.serialDevices = true;
        if (const char* model = std::getenv("KVD_SIM_PANTILT"); model && *model)
            options.panTiltModel = model;
        hardware_ = std::make_unique<SimulatedHardware>(options);
    }
    electronics_ = std::make_unique<Electronics>(hardware_->Digitizer());
    scanner_ = std::make_unique<Scanner>(hardware_->Daq());
    processing_ = std::make_unique<SensorProcessing>();
    manual_ = std::make_unique<ManualModeControl>();
    auto_ = std::make_unique<AutoMode>();
    archive_ = std::make_unique<RawArchive>();
    auxSensor_ = std::make_unique<AuxSensor>();
    inu_ = std::make_unique<INUSerial>();
    ctd_ = std::make_unique<CTDEthernet>();
    microP_ = std::make_unique<MicroP>();

    data_->SetComponents(status_.get(), comm_.get(), electronics_.get(), scanner_.get(),
                         processing_.get(), manual_.get(), auto_.get(), archive_.get(),
                         auxSensor_.get(), inu_.get(), ctd_.get(), microP_.get());
    if (softShutdown_)
        return false;

    if (!data_->Init()) {
        Console("EC Fatal ERROR: Failed to initialize the Data object");
        startupOk_ = false;
        return false;
    }

    comm_->SetHub(data_.get());
    {
        // Command 15 probes the pan-tilt port and makes the driver of the model found; the
        // link server keeps both the probe and the drivers.
        auto query = std::make_shared<PanTiltQuery>();
        SensorData* data = data_.get();
        comm_->SetPanTiltProbe(
            [query](SensorData* hub) {
                uint8_t model = PanTiltQuery::kNone;
                query->Attach(hub);
                return query->Identify(model) ? static_cast<int>(model) : static_cast<int>(PanTiltQuery::kNone);
            },
            [data](int model) { return PanTiltQuery::CreateDriver(model, data); });
    }
    status_->SetHub(data_.get());
    electronics_->SetHub(data_.get());
    scanner_->SetHub(data_.get());
    processing_->SetHub(data_.get());
    manual_->SetHub(data_.get());
    auto_->SetHub(data_.get());
    archive_->SetHub(data_.get());
    auxSensor_->SetHub(data_.get());
    inu_->SetHub(data_.get());
    ctd_->SetHub(data_.get());
    microP_->SetHub(data_.get());

    comm_->SetStatusObject(status_.get());
    status_->Init();

    // From here on every message goes through the status object: the console while no GUI is
    // connected, the GUI once it is.
    status_->LogMessage("%s", "");
    status_->LogMessage("Attemping Ethernet connection to the Control GUI...");

    if (!comm_->Init()) {
        Console("EC Fatal ERROR: Failed to connect to the Control GUI");
        startupOk_ = false;
        return false;
    }

    // No time-out: the sensor is useless without its GUI. A console event ends the wait.
    while (!softShutdown_ && !comm_->IsConnected())
        platform::Sleep(250);
    if (softShutdown_)
        return false;

    status_->LogMessage("Korvalunith QX Sensor, Firmware Version %02d.%02d %s", kFirmwareMajor,
                        kFirmwareMinor, kVersionSuffix);
    status_->LogMessage("Ethernet connection established with Brennic");
    status_->LogMessage("Booting QX Sensor, stand by...");

    factory_ = std::make_unique<FactoryParams>(status_.get());
    if (!factory_->Read(true) || !factory_->GetString("SENSOR_SERIAL_NUMBER", serialNumber_)) {
        configError_ = true;
        startupOk_ = false;
        return false;
    }
    if (doPrintCfg_)
        factory_->PrintValidParameters();

    doEmergencyChecks_ = false;
    params_ = std::make_unique<ControllerParams>(status_.get());
    if (!params_->Read(true) || !params_->GetBool("EMERGENCY_SHUTDOWN", doEmergencyChecks_)) {
        configError_ = true;
        startupOk_ = false;
        return false;
    }

    char title[256];
    std::snprintf(title, sizeof title, "Korvalunith QX Sensor: %s, Firmware Version %02d.%02d %s",
                  serialNumber_.c_str(), kFirmwareMajor, kFirmwareMinor, kVersionSuffix);
    comm_->SetConnectMessage(title);

    status_->LogMessage("QX Sensor: %s", serialNumber_.c_str());
    status_->LogMessage("Waiting for Hardware Initialization...");
    if (!doEmergencyChecks_)
        status_->LogMessageLevel(kLevelError, "Warning, Emergency Shutdown is disabled!");
    if (doPrintCfg_)
        FactoryParams::PrintValidParameters(*params_, *status_);

    data_->SetPanTiltStatus(0);
    data_->ReadConfiguration();  // the start-up goes on whatever it returns

    return StartHardware();
}

bool ControllerStartup::StartHardware()
{
    Scanner* scanner = data_->GetScanner();
    if (!scanner)
        return Fail("Fatal ERROR: Failed to create Scanner Object");
    if (!scanner->Initialize())
        return Fail("Fatal ERROR: Failed to initialize the Scanner Object");

    // The optics power up in stages; each supply settles before the next one loads it.
    scanner->EnableScanner(true);
    platform::Sleep(250);
    scanner->EnableOCB(true);
    platform::Sleep(250);
    scanner->EnableLaser(true);

    uint8_t powerBoardVersion = 0;
    scanner->GetPowerBoardVersion(&powerBoardVersion);
    status_->LogMessage("Power Board Version: %s", powerBoardVersion == kPowerBoardD ? "D" : "C");

    scanner->EnableRotator(false);
    data_->SetPanTiltStatus(kPanTiltUnpowered);

    // The matched filter's template (mf_pulse.bin) is the sensor's own calibration file: a
    // missing one stops the start-up here, as on a real sensor. The simulated sensor's template
    // is provided by scripts/sim-sensor (make_mf_pulse) and the tests, never made up here.
    SensorProcessing* processing = data_->GetProcessing();
    if (!processing)
        return Fail("Fatal ERROR: Failed to create Processing Object");
    if (!processing->Init())
        return Fail("Fatal ERROR: Failed to initialize Processing");
    processing->SetTempCompAllowed(doTempComp_);
    if (!doTempComp_)
        status_->LogMessageLevel(kLevelError, "WARNING: Temperature Compensation is Disabled");

    Electronics* electronics = data_->GetElectronics();
    if (!electronics)
        return Fail("Fatal ERROR: Failed to create Electronics Object");
    if (!electronics->Init(doDigitizerCal_))
        return Fail("Fatal ERROR: Failed to initialize the Electronics Object");

    MicroP* microP = data_->GetMicroP();
    if (!microP)
        return Fail("Fatal ERROR: Failed to create Micro Processor Object");
    if (!microP->Initialize())
        return Fail("Fatal ERROR: Failed to initialize the Micro Processor Object");

    ManualModeControl* manual = data_->GetManual();
    if (!manual)
        return Fail("Fatal ERROR: Failed to create Manual Mode Object");
    if (!manual->Init())
        return Fail("Fatal ERROR: Failed to initialize the ManualMode Object");

    AutoMode* autoMode = data_->GetAuto();
    if (!autoMode)
        return Fail("Fatal ERROR: Failed to create Auto Mode Object");
    if (!autoMode->Init())
        return Fail("Fatal ERROR: Failed to initialize the AutoMode Object");

    RawArchive* archive = data_->GetArchive();
    if (!archive)
        return Fail("Fatal ERROR: Failed to create Archive Object");
    if (!archive->Init())
        return Fail("Fatal ERROR: Failed to initialize the Archive Object");

    // The receivers are optional equipment: their failure is reported and tolerated.
    std::string inuSource, ctdSource;
    params_->GetString("INU", inuSource);
    params_->GetString("CTD", ctdSource);
    if (inuSource == "SERIAL_KEARFOTT") {
        INUSerial* inu = data_->GetINU();
        if (!inu)
            return Fail("Fatal ERROR: Failed to create INU Serial Object");
        if (!inu->Initialize())
            status_->LogMessageLevel(kLevelError, "Fatal ERROR: Failed to initialize the INU Serial Object");
    }
    if (ctdSource == "TARVO_TCP") {
        CTDEthernet* ctd = data_->GetCTD();
        if (!ctd)
            return Fail("Fatal ERROR: Failed to create CTD Ethernet Object");
        if (!ctd->Initialize())
            status_->LogMessageLevel(kLevelError, "Fatal ERROR: Failed to initialize the CTD Ethernet Object");
    }

    data_->GetMicroP()->RequestGain(1);

    status_->LogMessageLevel(kLevelInfo, "%s", "");
    status_->LogMessageLevel(kLevelInfo, "Successful Sensor Initialization");
    status_->LogMessageLevel(kLevelInfo, "%s", "");

    data_->SetInitialised(1);
    data_->SetReady();
    started_ = true;
    return true;
}

void ControllerStartup::TearDown()
{
    auto pause = [](uint32_t ms) { platform::Sleep(ms); };

    if (status_) {
        if (configError_) {
            status_->LogMessageLevel(kLevelError, "ERROR: Reading Sensor CFG, params_ec.cfg - see previous errors");
            status_->LogMessageLevel(kLevelInfo, "%s", "");
            status_->LogMessageLevel(kLevelInfo, "Unsuccessful Sensor Initialization");
            status_->LogMessageLevel(kLevelInfo, "%s", "");
        }
    }
    if (microP_ && started_) {
        microP_->RequestLaserState(0);
        pause(500);
    }
    if (status_) {
        if (!startupOk_)
            status_->LogMessageLevel(kLevelInfo, "ERROR INITIALIZING QX Sensor");
        status_->LogMessageLevel(kLevelInfo, "Shutting Down QX Sensor...");
    }
    Console("Shutting Down EC...");
    if (scanner_ && started_)
        scanner_->EnableRotator(false);
    pause(100);

    // Nothing may reach a device after it is gone: the Status Thread's hardware polls stop and
    // wait for a running pass first, and the users of a device (the scan and manual modes, the
    // optics board, which switches a power line) go before the devices they use.
    // No command may reach a component after it is gone: the link server's threads stop first
    // (the links stay open for the last texts).
    if (comm_)
        comm_->StopConnectionThread();
    if (status_)
        status_->StopHardwarePolls();
    // A power-down the fault monitor has decided finishes while the devices are still there.
    if (data_)
        data_->Faults().Stop();
    auto drop = [&](auto& component) {
        if (component) {
            component.reset();
            pause(100);
        }
    };
    drop(auxSensor_);
    drop(auto_);
    drop(manual_);
    drop(archive_);
    drop(processing_);
    drop(electronics_);
    drop(inu_);
    drop(ctd_);
    drop(microP_);
    // The pan-tilt drivers switch the rotator line off through the scanner as they stop.
    if (comm_)
        comm_->ReleasePanTiltDrivers();
    drop(scanner_);

    if (status_) {
        status_->LogMessageLevel(kLevelInfo, "Shut Down Complete");
        pause(250);
        // The Connection Thread logs through the status object: it stops before that goes.
        if (comm_)
            comm_->StopConnectionThread();
        status_.reset();  // sends what is still queued, then joins the Status Thread
        pause(250);
    }
    if (comm_) {
        comm_.reset();
        pause(100);
    }
    data_.reset();
    pause(100);
    // The simulated head's device threads go last: nothing uses the drivers any more.
    hardware_.reset();

    Console("Shut Down Complete!");
    pause(500);

    if (started_ && !softShutdown_)
        platform::PowerOff();
}
