#pragma once
// The simulated sensor head: one tank world, the multifunction I/O device "Dev1" with its mirrors
// and power board, and the digitizer, wired together as the real ones are. Every laser shot the
// digitizer takes clocks the mirror drive one sample on (the shared external sample clock) and
// leaves along the mirrors' angles and the world's pan and tilt; the card only sees triggers
// while the laser is powered ("Enable Laser") and switched on ("Enable Sensor 1"), unless a
// finer laser model is plugged in with SetLaserFiring.
//
// The controller's start-up creates one in place of the real drivers (only the simulated
// backend exists) and hands its drivers to Electronics and Scanner.
#include "devices/DaqDriver.h"
#include "devices/DigitizerDriver.h"
#include "devices/SimDaq.h"
#include "devices/SimDigitizer.h"
#include "devices/SimWorld.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace devices {
class OpticsBoardUnit;
class PanTiltSimulator;
class SerialDeviceSimulator;
}

class SimulatedHardware {
public:
    struct Options {
        devices::SimWorldOptions world;
        devices::SimDaqOptions daq;
        devices::SimDigitizerOptions digitizer;
        bool loadTestTank = true;
        // Also run the serial devices (optics board and laser on COM7, pan-tilt unit on COM8,
        // inertial unit on COM9, auxiliary sensor on COM10) on pseudo-terminals, each powered
        // by its line of the I/O device. A COM name whose KVD_COMn variable is already set is
        // left to that device.
        bool serialDevices = false;
        std::string panTiltModel = "SS250MKII";
    };

    SimulatedHardware();
    explicit SimulatedHardware(const Options& options);
    ~SimulatedHardware();
    SimulatedHardware(const SimulatedHardware&) = delete;
    SimulatedHardware& operator=(const SimulatedHardware&) = delete;

    devices::DigitizerDriver& Digitizer() { return *digitizer_; }
    devices::DaqDriver& Daq() { return *daq_; }
    devices::SimDigitizer& SimCard() { return *digitizer_; }
    devices::SimDaq& SimDevice() { return *daq_; }
    devices::SimWorld& World() { return *world_; }

    // Replaces the laser condition of the trigger (e.g. the optics board simulator's laser
    // state); the power lines are still required. nullptr restores the default.
    void SetLaserFiring(std::function<bool()> firing);
    // True when the digitizer would see triggers now.
    bool LaserFiring() const;

    // The serial devices started (empty unless Options::serialDevices).
    devices::OpticsBoardUnit* OpticsBoard() { return opticsBoard_.get(); }
    devices::PanTiltSimulator* PanTiltUnit() { return panTilt_.get(); }

private:
    void StartSerialDevices(const Options& options);
    void FollowPanTilt();

    std::unique_ptr<devices::SimWorld> world_;
    std::unique_ptr<devices::SimDaq> daq_;
    std::unique_ptr<devices::SimDigitizer> digitizer_;
    mutable std::mutex laserLock_;
    std::function<bool()> laserFiring_;

    std::shared_ptr<devices::OpticsBoardUnit> opticsBoard_;
    std::unique_ptr<devices::PanTiltSimulator> panTilt_;
    std::vector<std::unique_ptr<devices::SerialDeviceSimulator>> serialDevices_;
    std::thread panTiltFollower_;
    std::atomic<bool> stopFollower_{false};
};
