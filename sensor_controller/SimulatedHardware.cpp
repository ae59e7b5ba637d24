/*
 * Builds a simulated world, I/O device and digitizer, joins them, and on request runs serial
 * device simulators powered by the I/O device's lines. The digitizer asks LaserFiring whether
 * triggers arrive; that needs two power lines on and then the agreement of a replaceable callback.
 * When a pan-tilt simulator was created, a background thread copies its shaft angles into the
 * world. Teardown ends that thread and the serial devices before the digitizer is detached and the
 * members are destroyed.
 */
#include "sensor_controller/SimulatedHardware.h"

#include "devices/serial/AuxSensorUnit.h"
#include "devices/serial/InertialUnit.h"
#include "devices/serial/OpticsBoardUnit.h"
#include "devices/serial/PanTiltSimulator.h"
#include "devices/serial/SerialDeviceSimulator.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

SimulatedHardware::SimulatedHardware() : SimulatedHardware(Options{}) {}

SimulatedHardware::SimulatedHardware(const Options& options)
    : world_(std::make_unique<devices::SimWorld>(options.world)),
      daq_(std::make_unique<devices::SimDaq>(options.daq)),
      digitizer_(std::make_unique<devices::SimDigitizer>(options.digitizer))
{
    if (options.loadTestTank)
        world_->LoadTestTank();
    digitizer_->AttachWorld(world_.get());
    digitizer_->AttachSteering(daq_.get());
    // The callback captures this, so it must be cleared before the object goes away, as the
    // destructor does.
    digitizer_->SetTriggerSource([this] { return LaserFiring(); });
    if (options.serialDevices)
        StartSerialDevices(options);
}

void SimulatedHardware::StartSerialDevices(const Options& options)
{
    devices::SimDaq* daq = daq_.get();
    // The closure keeps the raw device pointer and the name pointer without copying the text, so
    // both must outlive the simulator that polls it.
    auto line = [daq](const char* name) { return [daq, name] { return daq->LineLevel(name) == 1; }; };
    // True when the port has a variable name and that variable exists in the environment, even
    // with an empty value.
    auto keepExternal = [](const char* com) {
        return !devices::SerialDeviceSimulator::ComPortVariable(com).empty() &&
               std::getenv(devices::SerialDeviceSimulator::ComPortVariable(com).c_str()) != nullptr;
    };
    auto run = [&](std::shared_ptr<devices::SerialDeviceModel> model, const char* name, const char* com,
                   std::function<bool()> power) {
        auto device = std::make_unique<devices::SerialDeviceSimulator>(std::move(model), name);
        if (power)
            device->SetPowerSource(std::move(power));
        // On failure the local pointer destroys the simulator on return, and start-up carries on
        // with the remaining devices.
        if (!device->Start() || !device->ExportAsComPort(com)) {
            std::printf("Simulated %s not started: %s\n", name, device->LastError().c_str());
            return;
        }
        serialDevices_.push_back(std::move(device));
    };

    if (!keepExternal("COM7:")) {
        opticsBoard_ = std::make_shared<devices::OpticsBoardUnit>();
        // The laser's controller is fed from the power board's laser supply and takes its set-up
        // texts from then on; it emits only once sensor output 1 is on too (LaserFiring).
        opticsBoard_->SetLaserPowerSource(line(devices::daqline::kEnableLaser));
        run(opticsBoard_, "optics board", "COM7:", line(devices::daqline::kEnableOcb));
        // opticsBoard_ shares ownership of the model, so this raw pointer stays valid even when
        // run gave up its simulator.
        devices::OpticsBoardUnit* board = opticsBoard_.get();
        SetLaserFiring([board] { return board->LaserEmitting(); });
    }
    if (!keepExternal("COM8:")) {
        std::string error;
        panTilt_ = devices::PanTiltSimulator::Create(options.panTiltModel, {}, &error);
        if (panTilt_) {
            panTilt_->Device().SetPowerSource(line(devices::daqline::kEnableRotator));
            panTilt_->Device().ExportAsComPort("COM8:");
            // Started only once panTilt_ is set, because FollowPanTilt dereferences it without a
            // check.
            panTiltFollower_ = std::thread([this] { FollowPanTilt(); });
        } else {
            std::printf("Simulated pan-tilt unit not started: %s\n", error.c_str());
        }
    }
    if (!keepExternal("COM9:"))
        run(std::make_shared<devices::InertialUnit>(), "inertial unit", "COM9:", nullptr);
    if (!keepExternal("COM10:"))
        run(std::make_shared<devices::AuxSensorUnit>(), "auxiliary sensor", "COM10:",
            line(devices::daqline::kEnableSensor2));
}

// The head sits on the pan-tilt unit: the scene turns as the shafts do.
void SimulatedHardware::FollowPanTilt()
{
    while (!stopFollower_.load()) {
        devices::PanTiltUnit& unit = panTilt_->Unit();
        const double pan = unit.PhysicalAngle(devices::PanTiltAxis::Pan);
        const double tilt = unit.HasTilt() ? unit.PhysicalAngle(devices::PanTiltAxis::Tilt) : 0.0;
        world_->SetPanTilt(pan, tilt);
        // Gives at most about 20 updates a second, and means the destructor's join may wait out
        // one such pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

SimulatedHardware::~SimulatedHardware()
{
    // The flag must be set before the join or the loop would never end, and the join must come
    // before panTilt_ is stopped because the thread still reads it.
    stopFollower_.store(true);
    if (panTiltFollower_.joinable())
        panTiltFollower_.join();
    for (auto& device : serialDevices_)
        device->Stop();
    if (panTilt_)
        panTilt_->Stop();
    // The card holds pointers to the device and the world: detach before they go.
    digitizer_->SetTriggerSource(nullptr);
    digitizer_->AttachSteering(nullptr);
    digitizer_->AttachWorld(nullptr);
}

void SimulatedHardware::SetLaserFiring(std::function<bool()> firing)
{
    std::lock_guard lock(laserLock_);
    laserFiring_ = std::move(firing);
}

bool SimulatedHardware::LaserFiring() const
{
    // The laser is fed from the power board's laser supply and switched on with sensor output 1.
    if (daq_->LineLevel(devices::daqline::kEnableLaser) != 1 || daq_->LineLevel(devices::daqline::kEnableSensor1) != 1)
        return false;
    // The callback is copied under the lock but called outside it, so it may itself call
    // SetLaserFiring without deadlock. A callback just replaced can therefore still run once more.
    std::function<bool()> firing;
    {
        std::lock_guard lock(laserLock_);
        firing = laserFiring_;
    }
    // With no callback set, the two power lines alone decide.
    return !firing || firing();
}
