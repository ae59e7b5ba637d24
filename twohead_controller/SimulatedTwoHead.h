#pragma once
// The simulated hardware of one head of the two-head lidar, in place of the real drivers (only
// the simulated backend exists): the tank seen from the head's mounting, the digitizer "DIG1"
// and the data-acquisition device "DAQ1" in-process, wired so that every laser shot the
// digitizer takes clocks the mirror drive one sample on and leaves along the mirror's angle;
// and the optics board with its laser on a pseudo-terminal that the head's OCB_COMM_PORT names
// (a KVD_COMn already set is left to that device).
//
// Settings (environment, each checked): KVD_NX_SHOT_RATE laser shots a second (100 to 100,000,
// default 5,000), KVD_NX_RAW_POOL_MB and KVD_NX_RANGE_POOL_MB the record pool's memory (1 to
// 300 and 1 to 100, defaults 300 and 100), so that two heads fit on a small machine.
#include "devices/SimDaq.h"
#include "devices/SimScope.h"
#include "devices/SimWorld.h"
#include "twohead_controller/RecordPool.h"

#include <memory>
#include <string>
#include <vector>

namespace devices {
class OpticsBoardUnit;
class SerialDeviceSimulator;
}  // namespace devices

struct SimHeadSettings {
    double shotRate = 5000.0;
    records::PoolBudget poolBudget{};
    // How many times faster than real time the platform clock runs (KVD_TIME_SCALE, set by
    // main): the head's calendar divides it out again.
    double timeScale = 1.0;

    // False, with the reason in *error, for a value outside its range.
    static bool FromEnvironment(SimHeadSettings& settings, std::string* error);
};

class SimulatedTwoHead {
public:
    // head: 1 or 2 (the mounting); comPort: the head's OCB_COMM_PORT ("COM3:"), empty for no
    // optics board.
    SimulatedTwoHead(int head, const SimHeadSettings& settings, const std::string& comPort);
    ~SimulatedTwoHead();
    SimulatedTwoHead(const SimulatedTwoHead&) = delete;
    SimulatedTwoHead& operator=(const SimulatedTwoHead&) = delete;

    devices::SimWorld& World() { return *world_; }
    devices::SimScope& Scope() { return *scope_; }
    devices::SimDaq& Daq() { return *daq_; }
    devices::OpticsBoardUnit* OpticsBoard() { return board_.get(); }
    // Why the optics board did not start (empty when it did or was not asked for).
    const std::string& BoardError() const { return boardError_; }

private:
    std::unique_ptr<devices::SimWorld> world_;
    std::unique_ptr<devices::SimDaq> daq_;
    std::unique_ptr<devices::SimScope> scope_;
    std::shared_ptr<devices::OpticsBoardUnit> board_;
    std::unique_ptr<devices::SerialDeviceSimulator> boardDevice_;
    std::string boardError_;
};
