#include "twohead_controller/OpticsElectronics.h"

#include "twohead_controller/HeadStatus.h"
#include "utils/MessageSink.h"

OpticsElectronics::OpticsElectronics(MessageSink* logger, HeadStatus& status) : logger_(logger), status_(status) {}

OpticsElectronics::~OpticsElectronics() = default;

bool OpticsElectronics::Init(const HeadParameters& params)
{
    params_ = params;
    return false;
}

bool OpticsElectronics::RequestLaser(bool) { return false; }
bool OpticsElectronics::RequestGain(int) { return false; }
bool OpticsElectronics::RequestClearFaults() { return false; }
bool OpticsElectronics::RequestStatusLed() { return false; }
bool OpticsElectronics::RequestLaserStatus() { return false; }
bool OpticsElectronics::RequestAutoLaserOff(bool) { return false; }
bool OpticsElectronics::RequestSolenoids(uint8_t, uint8_t) { return false; }
bool OpticsElectronics::RequestPowerDown() { return false; }
bool OpticsElectronics::EyeSafeCheck() { return false; }
bool OpticsElectronics::WaitWarmUp(const std::function<bool()>&) { return false; }
uint8_t OpticsElectronics::LaserRegister(int) const { return 0; }
std::size_t OpticsElectronics::QueuedRequests() { return 0; }
void OpticsElectronics::LaserLog(std::string_view) {}
std::string OpticsElectronics::LaserLogName(const std::string&) { return {}; }
bool OpticsElectronics::GainSolenoidMismatch(uint8_t, uint8_t, uint8_t) { return false; }
