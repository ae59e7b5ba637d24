#pragma once
// NX_EC's start-up and shutdown: the console banner and handler, the message ring and status
// block, the parameter file, the links (waiting for the GUI before any hardware is touched), the
// head's subsystems, and the ordered teardown.
//
// Exit status: 0 after a shutdown (Ctrl+C, a console event), 1 after a failed start-up (after
// "*** ERROR - SENSOR n FAILED TO INITIALIZE - RESTARTING" and its 10 s wait), so the outside
// supervisor that restarts the program can tell the two apart.
#include "devices/serial/GpsZdaUnit.h"
#include "twohead_controller/Comms.h"
#include "twohead_controller/CtdReceiver.h"
#include "twohead_controller/EmergencyMonitor.h"
#include "twohead_controller/HeadDevices.h"
#include "twohead_controller/HeadParameters.h"
#include "twohead_controller/HeadStatus.h"
#include "twohead_controller/LaserHead.h"
#include "twohead_controller/LinkSettings.h"
#include "twohead_controller/MessageRing.h"
#include "twohead_controller/ScanStages.h"
#include "twohead_controller/SimulatedTwoHead.h"
#include "twohead_controller/ZdaTimeSync.h"
#include "utils/Semaphore.h"

#include <memory>
#include <string>

class HeadController {
public:
    static constexpr int kExitShutdown = 0;
    static constexpr int kExitStartupFailed = 1;
    static constexpr uint32_t kRestartWaitMs = 10000;
    // How long the start-up waits for the boards' first readings before the emergency monitor's
    // first look.
    static constexpr double kFirstReadingsSeconds = 5.0;
    static constexpr uint32_t kFirstReadingsPollMs = 50;
    // How long the shutdown waits for a scan to stop: 200 looks 100 ms apart.
    static constexpr int kStopWaitPolls = 200;
    static constexpr uint32_t kStopWaitPollMs = 100;

    explicit HeadController(LinkSettings settings, SimHeadSettings simulation = {});
    ~HeadController();

    static const char* Usage();

    int Run();
    // What the console handler does: release the shutdown semaphore.
    void RequestShutdown();

private:
    bool InitSubsystems();
    void WaitForFirstReadings();
    // Stops a scan (or a START on its way) and waits until the stop has finished, bounded.
    void StopScanning();
    int Shutdown(int exitCode);

    LinkSettings settings_;
    SimHeadSettings simulation_;
    Semaphore shutdown_;
    MessageRing ring_;
    HeadStatus status_;
    HeadParameters params_ = DefaultHeadParameters();
    uint32_t headNumber_ = 1;
    // The head's software clock and the platform clock made of it, installed for the
    // controller's life. Declared before every member that runs a thread, so they go last: a
    // thread still ending may be inside a wait on this clock when the destructor puts the
    // previous clock back.
    HeadClock clock_;
    std::unique_ptr<HeadTimeClock> headTime_;
    platform::Clock* previousClock_ = nullptr;
    // Declared in the order of their teardown, last first: the monitor and the links hold the
    // laser head, so they go before it; the laser head holds the hardware, so it goes before
    // that.
    std::unique_ptr<SimulatedTwoHead> hardware_;
    std::unique_ptr<ScannerIO> scanner_;
    std::unique_ptr<OpticsElectronics> optics_;
    std::unique_ptr<ScannerMirror> mirror_;
    std::unique_ptr<OpticsLaser> laser_;
    // The stages after the acquisition; the laser head drives them, so they outlive it.
    std::unique_ptr<ProcessingStage> processing_;
    std::unique_ptr<DataLinkStage> dataStage_;
    std::unique_ptr<LaserHead> laserHead_;
    std::unique_ptr<Comms> comms_;
    std::unique_ptr<EmergencyMonitor> monitor_;
    // The simulated PPS counter and GPS the time synchronisation reads.
    std::unique_ptr<devices::SimGpsTime> gpsTime_;
    std::unique_ptr<devices::SimPpsCounter> pps_;
    std::unique_ptr<ZdaTimeSync> timeSync_;
    std::unique_ptr<CtdReceiver> ctd_;
};
