#include "sensor_controller/ControllerStartup.h"

#include "platform/Clock.h"
#include "platform/ConsoleControl.h"
#include "platform/PathMap.h"
#include "platform/PowerControl.h"
#include "sensor_controller/ConsoleLog.h"
#include "sensor_controller/SimulatedHardware.h"
#include "sensor_controller/archive/RawArchive.h"
#include "sensor_controller/core/FactoryParams.h"
#include "sensor_controller/core/PanTilt.h"
#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/links/CommServer.h"
#include "sensor_controller/optics/MicroP.h"
#include "sensor_controller/pantilt/PanTiltQuery.h"
#include "sensor_controller/scan/AutoMode.h"
#include "sensor_controller/scan/Electronics.h"
#include "sensor_controller/scan/ManualModeControl.h"
#include "sensor_controller/scan/Scanner.h"
#include "sensor_controller/scan/SensorProcessing.h"
#include "sensor_controller/sensors/AuxSensor.h"
#include "sensor_controller/sensors/CTDEthernet.h"
#include "sensor_controller/sensors/INUSerial.h"

#include "sensor_controller/StartupSwitches.h"
#include "sensor_controller/core/ControllerParams.h"
#include "sensor_controller/core/StatusReporter.h"
#include <cstdlib>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <ctime>
#include <string_view>

namespace {

constexpr const char* kVersionSuffix = "";  // release suffix of the version messages

void Console(const char* text)
{
    std::printf("%s\n", text);
    std::fflush(stdout);
}

// The pan-tilt status bits with the rotator unpowered and no unit found: idle. (Bit 3 means
// homing or busy to the GUI.)
constexpr uint8_t kPanTiltUnpowered = 0;
// Power-board revision D reports 4.
constexpr uint8_t kPowerBoardD = 4;

constexpr double kMinTimeScale = 1.0;
constexpr double kMaxTimeScale = 50.0;
constexpr const char* kPanTiltModels[] = {"SS250", "SS260", "SS350", "SS360", "SS250MKII", "SS350MKII"};

// A decimal port number 1-65535 (the base port also needs the two above it).
bool ParsePort(const char* text, long maximum, long& port)
{
    char* end = nullptr;
    errno = 0;
    port = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && errno == 0 && port >= 1 && port <= maximum;
}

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
        {
            std::lock_guard lock(startLock_);
            if (!started_ && startingMicroP_)
                startingMicroP_->CancelStartup();
        }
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

const char* ControllerStartup::Usage()
{
    return "Usage: EC-QX [--help]\n"
           "\n"
           "The embedded controller of the QX sensor. It starts the sensor head (here the simulated\n"
           "head), waits for the topside GUI on three TCP links, initialises the hardware and then\n"
           "serves the GUI until its shutdown command (which powers the PC off: only logged unless\n"
           "KVD_ALLOW_POWER_CONTROL=1) or Ctrl+C (soft shutdown, no power-off).\n"
           "\n"
           "Files, under KVD_ROOT (default $HOME/kvd), D:\\ being $KVD_ROOT/D:\n"
           "  D/KVD/CFG/params_ec.cfg, factory_ec.cfg, faults_ec.cfg   parameter files (read; the\n"
           "      defaults are written by: kvd_scan_client --write-default-config)\n"
           "  D/ec_startup.txt                 start-up switches NOTEMPCOMP, NODIGCAL, PRINTCFG\n"
           "  D/KVD/CFG/mf_pulse.bin           matched-filter template (written when missing)\n"
           "  D/KVD/LOG/LaserLog_NNNN.txt      laser log, a new number each start\n"
           "  D/KVD/LOG/EC-QX_MMDDYYYY_HHMMSS.log   timestamped copy of this console\n"
           "  D/DATA/<job>/<subfolder>/        recordings made on the sensor's disk\n"
           "\n"
           "Settings (environment):\n"
           "  KVD_ROOT                     root of the folders above (default $HOME/kvd)\n"
           "  KVD_EC_BASE_PORT=N           status, data and file links on N, N+1, N+2 (default 2000)\n"
           "  KVD_EC_BIND_ADDRESS=A        address the links listen on (default: all)\n"
           "  KVD_TOPSIDE_ALLOWED_ADDRESS  comma list of topside hosts allowed (default: any)\n"
           "  KVD_TOPSIDE_WITHOUT_KEEPALIVE=1  take laser-on and scans also from an older topside that\n"
           "                               never sends the keep-alive (command 19); such a topside is\n"
           "                               never timed out when it hangs (default: refused, and said so)\n"
           "  KVD_EC_CTD_PORT=N            CTD link from the vehicle (default 2003)\n"
           "  KVD_EC_CTD_VEHICLE_ADDRESS=A the only host allowed to feed CTD values\n"
           "  KVD_SIM_PANTILT=MODEL        simulated pan-tilt unit: SS250, SS260, SS350, SS360,\n"
           "                               SS250MKII, SS350MKII (default SS250MKII)\n"
           "  KVD_TIME_SCALE=F             simulated head only: the clock runs F times faster, F from\n"
           "                               1 to 50 (default 1)\n"
           "  KVD_COMn                     device of serial port COMn (default /dev/ttyS(n-1))\n"
           "  KVD_ALLOW_POWER_CONTROL=1, KVD_ALLOW_CLOCK_SET=1   let the GUI power the PC off / set\n"
           "                               its clock (default: only logged)\n";
}

bool ControllerStartup::CheckSettings(std::string* problems)
{
    std::string found;
    auto refuse = [&](const std::string& line) { found += line + "\n"; };
    if (const char* text = std::getenv("KVD_TIME_SCALE"); text && *text) {
        char* end = nullptr;
        const double factor = std::strtod(text, &end);
        if (end == text || *end != '\0' || !(factor >= kMinTimeScale && factor <= kMaxTimeScale))
            refuse(std::string("KVD_TIME_SCALE=") + text + " refused: a factor from 1 to 50 is expected (e.g. 10)");
    }
    if (const char* text = std::getenv("KVD_SIM_PANTILT"); text && *text) {
        bool known = false;
        for (const char* model : kPanTiltModels)
            known = known || std::string_view(text) == model;
        if (!known)
            refuse(std::string("KVD_SIM_PANTILT=") + text +
                   " refused: the models are SS250, SS260, SS350, SS360, SS250MKII, SS350MKII");
    }
    long port = 0;
    if (const char* text = std::getenv("KVD_EC_BASE_PORT"); text && *text && !ParsePort(text, 65533, port))
        refuse(std::string("KVD_EC_BASE_PORT=") + text + " refused: a port from 1 to 65533 is expected");
    if (const char* text = std::getenv("KVD_EC_CTD_PORT"); text && *text && !ParsePort(text, 65535, port))
        refuse(std::string("KVD_EC_CTD_PORT=") + text + " refused: a port from 1 to 65535 is expected");
    if (problems)
        *problems = found;
    return found.empty();
}

bool ControllerStartup::PauseUnlessStopped(uint32_t milliseconds)
{
    // In short steps, so a console event ends the delay at once.
    constexpr uint32_t kStepMs = 50;
    for (uint32_t waited = 0; waited < milliseconds && !StopAsked(); waited += kStepMs)
        platform::Sleep(std::min(kStepMs, milliseconds - waited));
    return !StopAsked();
}

bool ControllerStartup::Stopped()
{
    if (!StopAsked())
        return false;
    Log(status_.get(), kLevelError, "Start-up stopped by a console event");
    return true;
}

void ControllerStartup::InstallTimeScale()
{
    // Only the simulated head can keep up with a faster clock: its devices run on the same
    // clock. Never set on a sensor. The value was checked before the start.
    const char* text = std::getenv("KVD_TIME_SCALE");
    if (!text || !*text)
        return;
    const double factor = std::strtod(text, nullptr);
    if (!(factor > kMinTimeScale && factor <= kMaxTimeScale))
        return;
    timeScale_.clock = std::make_unique<platform::ScaledClock>(factor);
    platform::SetClockForTesting(timeScale_.clock.get());
    std::printf("Simulated time runs %g times faster (KVD_TIME_SCALE)\n", factor);
}

int ControllerStartup::Run()
{
    std::string problems;
    if (!CheckSettings(&problems)) {
        std::fprintf(stderr, "%sEC-QX not started (EC-QX --help lists the settings)\n", problems.c_str());
        return 2;
    }
    {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        const auto file = platform::MapPath("D:\\KVD\\LOG") /
                          ConsoleLog::FileNameFor(local.tm_mon + 1, local.tm_mday, local.tm_year + 1900, local.tm_hour,
                                                  local.tm_min, local.tm_sec);
        consoleLog_ = std::make_unique<ConsoleLog>();
        std::string error;
        if (!consoleLog_->Start(file, &error))
            std::printf("Console log not kept: %s\n", error.c_str());
    }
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
    if (consoleLog_)
        consoleLog_->Stop();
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
    // The simulated tank holds the water the operator's CTD entries describe, so the ranges of a
    // scan are the scene's whatever the entries are.
    data_->SetWaterFollower([world = &hardware_->World()](double index) { world->SetWaterIndex(index); });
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
            [data](int model) { return PanTiltQuery::CreateDriver(model, data); }, [query] { query->Cancel(); });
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

    if (consoleLog_ && !consoleLog_->Path().empty())
        status_->LogMessage("Console log: %s", consoleLog_->Path().c_str());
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

    if (Stopped())
        return false;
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
    if (!PauseUnlessStopped(250) && Stopped())
        return false;
    scanner->EnableOCB(true);
    if (!PauseUnlessStopped(250) && Stopped())
        return false;
    scanner->EnableLaser(true);

    uint8_t powerBoardVersion = 0;
    scanner->GetPowerBoardVersion(&powerBoardVersion);
    data_->SetPowerBoardVersion(powerBoardVersion);
    status_->LogMessage("Power Board Version: %s", powerBoardVersion == kPowerBoardD ? "D" : "C");

    scanner->EnableRotator(false);
    data_->SetPanTiltStatus(kPanTiltUnpowered);

    // The matched filter's template (mf_pulse.bin) is the sensor's own calibration file: a
    // missing one stops the start-up here, as on a real sensor. The simulated sensor's template
    // is provided by scripts/sim-sensor (make_mf_pulse) and the tests, never made up here.
    if (Stopped())
        return false;
    SensorProcessing* processing = data_->GetProcessing();
    if (!processing)
        return Fail("Fatal ERROR: Failed to create Processing Object");
    if (!processing->Init())
        return Fail("Fatal ERROR: Failed to initialize Processing");
    processing->SetTempCompAllowed(doTempComp_);
    if (!doTempComp_)
        status_->LogMessageLevel(kLevelError, "WARNING: Temperature Compensation is Disabled");

    if (Stopped())
        return false;
    Electronics* electronics = data_->GetElectronics();
    if (!electronics)
        return Fail("Fatal ERROR: Failed to create Electronics Object");
    if (!electronics->Init(doDigitizerCal_))
        return Fail("Fatal ERROR: Failed to initialize the Electronics Object");

    if (Stopped())
        return false;
    MicroP* microP = data_->GetMicroP();
    if (!microP)
        return Fail("Fatal ERROR: Failed to create Micro Processor Object");
    {
        std::lock_guard lock(startLock_);
        startingMicroP_ = microP;
    }
    const bool opticsStarted = microP->Initialize();
    if (Stopped())
        return false;  // a start-up cut short by a console event is no failure
    if (!opticsStarted)
        return Fail("Fatal ERROR: Failed to initialize the Micro Processor Object");

    ManualModeControl* manual = data_->GetManual();
    if (!manual)
        return Fail("Fatal ERROR: Failed to create Manual Mode Object");
    if (!manual->Init())
        return Fail("Fatal ERROR: Failed to initialize the ManualMode Object");

    if (Stopped())
        return false;
    AutoMode* autoMode = data_->GetAuto();
    if (!autoMode)
        return Fail("Fatal ERROR: Failed to create Auto Mode Object");
    if (!autoMode->Init())
        return Fail("Fatal ERROR: Failed to initialize the AutoMode Object");

    if (Stopped())
        return false;
    RawArchive* archive = data_->GetArchive();
    if (!archive)
        return Fail("Fatal ERROR: Failed to create Archive Object");
    if (!archive->Init())
        return Fail("Fatal ERROR: Failed to initialize the Archive Object");

    if (Stopped())
        return false;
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

    if (Stopped())
        return false;
    data_->GetMicroP()->RequestGain(1);

    status_->LogMessageLevel(kLevelInfo, "%s", "");
    status_->LogMessageLevel(kLevelInfo, "Successful Sensor Initialization");
    status_->LogMessageLevel(kLevelInfo, "%s", "");

    data_->SetInitialised(1);
    data_->SetReady();
    {
        std::lock_guard lock(startLock_);
        started_ = true;
    }
    return true;
}

void ControllerStartup::TearDown()
{
    auto pause = [](uint32_t ms) { platform::Sleep(ms); };

    if (configError_) {
        Log(status_.get(), kLevelError, "ERROR: Reading Sensor CFG, params_ec.cfg - see previous errors");
        Log(status_.get(), kLevelInfo, "%s", "");
        Log(status_.get(), kLevelInfo, "Unsuccessful Sensor Initialization");
        Log(status_.get(), kLevelInfo, "%s", "");
    }
    // A running scan is stopped first and its own end switches the laser off; then the laser
    // off of the teardown. The other way round the scan would acquire without the laser.
    if (auto_ && started_) {
        auto_->SetScanning(0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (auto_->IsScanActive() && std::chrono::steady_clock::now() < deadline)
            platform::Sleep(20);
    }
    if (microP_ && started_) {
        microP_->RequestLaserState(0);
        pause(500);
    }
    if (!startupOk_)
        Log(status_.get(), kLevelInfo, "ERROR INITIALIZING QX Sensor");
    Log(status_.get(), kLevelInfo, "Shutting Down QX Sensor...");
    Console("Shutting Down EC...");

    // Nothing may reach a device after it is gone: the Status Thread's hardware polls stop and
    // wait for a running pass first, and the users of a device (the scan and manual modes, the
    // optics board, which switches a power line) go before the devices they use.
    // No command may reach a component after it is gone: the link server's threads stop first
    // (the links stay open for the last texts).
    if (comm_)
        comm_->StopConnectionThread();
    // The pan-tilt drivers stop the motors while the unit still has its supply (with the supply
    // cut first, every stop command waits for an answer that cannot come), then switch the
    // rotator line off through the scanner; the line goes off here also when no driver was made.
    if (comm_)
        comm_->ReleasePanTiltDrivers();
    if (scanner_ && started_)
        scanner_->EnableRotator(false);
    pause(100);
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
