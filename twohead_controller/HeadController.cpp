#include "twohead_controller/HeadController.h"

#include "platform/Clock.h"
#include "platform/ConsoleControl.h"
#include "devices/LaserPulse.h"
#include "platform/PathMap.h"
#include "twohead_controller/NXParams.h"
#include "utils/HiResTimer.h"

#include <cstdio>
#include <string>

namespace {

constexpr int kVersion[3] = {1, 15, 1};
const std::string kStars(70, '*');

}  // namespace

HeadController::HeadController(LinkSettings settings, SimHeadSettings simulation)
    : settings_(std::move(settings)), simulation_(simulation), clock_(simulation.timeScale)
{
    // The head stamps its lines from its software clock, which the GPS time synchronisation
    // keeps on UTC; the machine's clock is never set.
    previousClock_ = &platform::CurrentClock();
    headTime_ = std::make_unique<HeadTimeClock>(*previousClock_, clock_);
    platform::SetClockForTesting(headTime_.get());
}

HeadController::~HeadController()
{
    platform::RemoveConsoleHandler();
    // Threads still ending with the members below fall back to the clock the head started on.
    platform::SetClockForTesting(previousClock_ == &platform::SystemClock() ? nullptr : previousClock_);
}

const char* HeadController::Usage()
{
    return "Usage: NX_EC [--help]\n"
           "The controller of one head of the two-head lidar. Reads D:\\KVD\\CFG\\NXparams_ec.cfg\n"
           "($KVD_ROOT/D/KVD/CFG/NXparams_ec.cfg; LASER_HEAD_NO picks the head), waits for the GUI on its\n"
           "data, control and text links, then starts the head. Ends on Ctrl+C; exits 1 after a failed\n"
           "start-up.\n"
           "Environment:\n"
           "  KVD_ROOT                  root of the folders above (default $HOME/kvd)\n"
           "  KVD_NX_BIND_ADDRESS=A     address the links listen on (default 127.0.0.1)\n"
           "  KVD_NX_GUI_ADDRESS=A      the only GUI address accepted (default 127.0.0.1)\n"
           "  KVD_NX_DATA_PORT=N, KVD_NX_CONTROL_PORT=N, KVD_NX_TEXT_PORT=N\n"
           "                            the links' ports (default 2001, 2003, 2005 for head 1,\n"
           "                            2002, 2004, 2006 for head 2)\n"
           "  KVD_NX_VEHICLE_ADDRESS=A  the only vehicle address whose CTD and GPS time are taken\n"
           "                            (default 127.0.0.1)\n"
           "  KVD_NX_VEHICLE_BIND_ADDRESS=A\n"
           "                            address the CTD and time ports listen on (default: the\n"
           "                            links' address)\n"
           "  KVD_SIM_GPS_OFFSET_MS=N   the simulated GPS's UTC minus the host clock (default 0)\n"
           "  KVD_TIME_SCALE=F          the clock runs F times faster (1 to 50; for tests)\n"
           "  KVD_NX_SHOT_RATE=N        laser shots a second of the simulated head (100 to 100000,\n"
           "                            default 5000)\n"
           "  KVD_NX_RAW_POOL_MB=N, KVD_NX_RANGE_POOL_MB=N\n"
           "                            memory of the raw and range records (1 to 300 and 1 to 100,\n"
           "                            default 300 and 100)\n";
}

void HeadController::RequestShutdown()
{
    shutdown_.Release();
}

int HeadController::Run()
{
    std::printf("\nKorvalunith Embedded Controller, Version %d.%d.%d\n", kVersion[0], kVersion[1], kVersion[2]);
    std::printf("\nNerix Embedded Controller, Firmware Version %d.%d\n", kVersion[0], kVersion[1]);
    std::printf("\n  Connecting to the GUI, standby ...\n");
    std::fflush(stdout);

    platform::Sleep(100);
    shutdown_.Wait(0);  // taken once: the next wait blocks until a console event releases it
    if (!platform::InstallConsoleHandler([this](int) {
            RequestShutdown();
            std::printf("Shutting Down EC\n");
            std::fflush(stdout);
        }))
        std::printf("Error loading Ctrl Handler!\n");

    NXParams params;
    params.SetLogger(&ring_);
    const bool parsed = params.Read(true);
    const bool filled = params.ReadRecord(params_, true);
    const bool good = parsed && filled;
    headNumber_ = params_.headNumber;
    if (!filled && params.FileRead()) {
        // The record stays unfilled after a missing key; the head number the file names still
        // picks the ports, so a second head never takes the first one's.
        int32_t head = 1;
        params.GetInt("LASER_HEAD_NO", head);
        headNumber_ = head == 1 ? 1 : 2;
    }

    comms_ = std::make_unique<Comms>(ring_, status_, settings_.PortsForHead(headNumber_), settings_);
    comms_->Start(params_);
    while (!comms_->IsConnected())
        if (shutdown_.Wait(250))
            return Shutdown(kExitShutdown);  // Ctrl+C while waiting for the GUI

    ring_.Log(0, "Korvalunith Nerix Sensor, Firmware Version %02d.%02d.%02d", kVersion[0], kVersion[1], kVersion[2]);
    ring_.Log("Connection Established with the GUI.");

    const bool air = params_.processForAir == 1;
    if (air) {
        ring_.Log(2, "%s", kStars.c_str());
        ring_.Log(2, "*** WARNING - SENSOR %u CONFIGURED FOR AIR PROCESSING!", headNumber_);
    }
    const float index = air ? 1.0f : 1.33f;
    status_.Update([index](HeadStatus::Block& block) {
        HeadStatus::SetField(block, nxstatus::kCtdTemperature, 0.0f);
        HeadStatus::SetField(block, nxstatus::kCtdSalinity, 0.0f);
        HeadStatus::SetField(block, nxstatus::kCtdPressure, 0.0f);
        HeadStatus::SetField(block, nxstatus::kRefractiveIndex, index);
    });

    bool started = false;
    if (good) {
        started = InitSubsystems();
    } else {
        params.ReadRecord(params_, true);
        ring_.Log(2, "ERROR, Unable to Initialize Sensor, Error reading CFG parameters.");
    }
    if (!started) {
        ring_.Log(2, "%s", kStars.c_str());
        ring_.Log(2, "*** ERROR - SENSOR %u FAILED TO INITIALIZE - RESTARTING", headNumber_);
        std::printf("*** ERROR - SENSOR %u FAILED TO INITIALIZE - RESTARTING\n", headNumber_);
        std::fflush(stdout);
        shutdown_.Wait(kRestartWaitMs);  // a console event ends the wait early
        return Shutdown(kExitStartupFailed);
    }
    shutdown_.Wait(INFINITE);
    return Shutdown(kExitShutdown);
}

bool HeadController::InitSubsystems()
{
    ring_.Log("Initializing Subsystems, standby ...");
    // The simulated head is the only backend: the digitizer and the DAQ in-process, the optics
    // board on a pseudo-terminal under the head's OCB_COMM_PORT, and the pulse template its
    // processing matches against, written with the digitizer's sample step.
    hardware_ = std::make_unique<SimulatedTwoHead>(static_cast<int>(headNumber_), simulation_, params_.ocbCommPort);
    if (!hardware_->BoardError().empty())
        ring_.Log(2, "Simulated optics board not started: %s", hardware_->BoardError().c_str());
    std::string error;
    const auto pulse = platform::MapPath(params_.cfgPath) / "ni_pulse.bin";
    if (!devices::EnsureMatchedFilterPulse(pulse, &error, devices::kScopeSamplePeriodNs))
        ring_.Log(2, "ERROR writing %s: %s", pulse.string().c_str(), error.c_str());
    scanner_ = std::make_unique<ScannerIO>(hardware_->Daq(), &ring_, status_);
    optics_ = std::make_unique<OpticsElectronics>(&ring_, status_);
    mirror_ = std::make_unique<ScannerMirror>(*scanner_);
    laser_ = std::make_unique<OpticsLaser>(*optics_);
    HeadDevices devices;
    devices.scope = &hardware_->Scope();
    devices.mirror = mirror_.get();
    devices.laser = laser_.get();
    devices.poolBudget = simulation_.poolBudget;
    processing_ = std::make_unique<ProcessingStage>(&ring_, status_, params_);
    dataStage_ = std::make_unique<DataLinkStage>(*comms_->GetDataLink(), params_);
    devices.stages = {processing_.get(), dataStage_.get()};

    laserHead_ = std::make_unique<LaserHead>(&ring_, status_, comms_->GetDataLink(), params_, headNumber_);
    laserHead_->SetDevices(devices);
    laserHead_->SetGuiAnswering([comms = comms_.get()] { return !comms->GuiSilent(); });
    if (!laserHead_->Init()) {
        ring_.Log(2, "ERROR, Initializing Laser Head Subsystem.");
        return false;
    }
    // The processing and the data link work on the pool the laser head built. Without every
    // engine (a missing or short pulse file among the reasons) the head does not start.
    if (!laserHead_->Pool() || !processing_->Start(*laserHead_->Pool())) {
        ring_.Log(2, "ERROR, Initializing Processing Subsystem.");
        return false;
    }
    comms_->GetDataLink()->Attach(laserHead_->Pool(), &status_);
    comms_->SetLaserHead(laserHead_.get());

    WaitForFirstReadings();
    monitor_ = std::make_unique<EmergencyMonitor>(&ring_, status_, params_);
    monitor_->SetLaserHead(laserHead_.get());
    if (!monitor_->Start()) {
        ring_.Log(2, "ERROR, Initializing Emergency Monitor Subsystem.");
        return false;
    }
    std::printf("EC: %d , %d\n", params_.zdaUdpPort, params_.zdaToPpsMaxMsec);
    std::fflush(stdout);
    // The record is byte-packed: its fields go in as copies, never as references.
    // The vehicle's CTD and GPS time are taken on the vehicle ports' listening address (the
    // links' unless set) and from the vehicle only.
    std::string vehicleError;
    const std::string vehicle = VehicleAddressFromEnvironment(&vehicleError);
    if (!vehicleError.empty())
        ring_.Log(2, "%s", vehicleError.c_str());
    gpsTime_ = devices::SimGpsTime::FromEnvironment();
    pps_ = std::make_unique<devices::SimPpsCounter>(*gpsTime_);
    timeSync_ = std::make_unique<ZdaTimeSync>(&ring_, status_, int32_t{params_.zdaUdpPort},
                                              int32_t{params_.zdaToPpsMaxMsec}, params_.showTimeSyncErrors != 0,
                                              int32_t{params_.minTimeDiffUpdateMsec}, *pps_, clock_,
                                              ZdaTimeSync::Settings{settings_.VehicleBindAddress(), vehicle});
    ctd_ = std::make_unique<CtdReceiver>(&ring_, status_, int32_t{params_.ctdTcpPort},
                                         CtdReceiver::Settings{settings_.VehicleBindAddress(), vehicle});
    if (!timeSync_->Init()) {
        ring_.Log(2, "ERROR, Initializing Time Sync Subsystem.");
        return false;
    }
    if (params_.processForAir != 1 && !ctd_->Init()) {
        ring_.Log(2, "ERROR, Initializing CTD Subsystem.");
        return false;
    }
    ring_.Log(0, "Farsweep Sensor Head %u Initialization Complete", headNumber_);
    status_.Write<uint8_t>(nxstatus::kInitialised, 1);
    return true;
}

void HeadController::WaitForFirstReadings()
{
    // The digitizer's temperature is read when it opens; the optics board's readings come with
    // its thread's first status poll and the power board's with its thread's first measurement,
    // both shortly after their start. The monitor's first look waits for them (bounded), so a
    // condition that stands from start-up is in the fault bits before the head says it is
    // initialised.
    const auto missing = [this] {
        std::string text;
        if (optics_->PortOpen() && optics_->StatusPolls() == 0)
            text = "optics board";
        if (scanner_->Measuring() && scanner_->Measurements() == 0)
            text += std::string(text.empty() ? "" : " and ") + "power board";
        return text;
    };
    HiResTimer waited;
    waited.Start();
    while (!missing().empty() && waited.GetElapsedSeconds() < kFirstReadingsSeconds)
        platform::Sleep(kFirstReadingsPollMs);
    if (const std::string text = missing(); !text.empty())
        ring_.Log(2, "No %s readings %.0f s after start-up: their limits are checked when they come", text.c_str(),
                  kFirstReadingsSeconds);
}

void HeadController::StopScanning()
{
    // Until the stop has run to its end (the head stops counting as scanning when its stop
    // begins). Asked again while the head scans: a START taken after the last request starts a
    // scan of its own.
    for (int i = 0; i < kStopWaitPolls && laserHead_ && !laserHead_->Idle(); ++i) {
        if (laserHead_->IsScanning())
            laserHead_->RequestStop();
        platform::Sleep(kStopWaitPollMs);
    }
}

int HeadController::Shutdown(int exitCode)
{
    ring_.Log(2, "Farsweep Embedded Image is Shutting Down ...");
    platform::Sleep(350);
    std::printf("Farsweep Embedded Image is Shutting Down ...\n");
    std::fflush(stdout);
    if (laserHead_ && laserHead_->IsScanning())
        laserHead_->RequestStop();
    platform::Sleep(250);
    // The stop runs on the laser head's thread and uses the links and the processing: it ends
    // before they go (bounded).
    StopScanning();
    monitor_.reset();  // it holds the laser head
    if (comms_) {
        comms_->Stop();
        platform::Sleep(500);
        // A START the control link took before it stopped is stopped too, before the data link
        // its scan sends on goes; none can come any more.
        StopScanning();
        comms_.reset();
        platform::Sleep(100);
    }
    // The engines end before the pool they work on goes with the laser head.
    if (processing_ && processing_->Manager())
        processing_->Manager()->Stop();
    laserHead_.reset();
    platform::Sleep(100);
    return exitCode;
}
