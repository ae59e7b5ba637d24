// The optics board's status poll, its fault and gain checks, and the laser's status read.
#include "twohead_controller/OpticsElectronics.h"

#include "protocol/NXStatusBlock.h"
#include "protocol/OpticsBoardLaser.h"
#include "twohead_controller/HeadStatus.h"
#include "utils/MessageSink.h"

#include <charconv>
#include <cstring>
#include <utility>

namespace {

constexpr double kLaserStatusPeriodSec = 10.0;

// Decimal value of `count` characters at `position` (the laser pads with blanks); 0 when
// there is no number there.
int DecimalAt(std::string_view text, std::size_t position, std::size_t count)
{
    if (position >= text.size())
        return 0;
    std::string_view field = text.substr(position, count);
    while (!field.empty() && field.front() == ' ')
        field.remove_prefix(1);
    int value = 0;
    std::from_chars(field.data(), field.data() + field.size(), value);
    return value;
}

}  // namespace

bool OpticsElectronics::ReadStatus()
{
    const int result = BoardRequest(kBoardStatus, {});
    if (result != kAnswered || replyLength_ < kStatusBytes) {
        Log(logger_, kLevelError, "ERROR: reading MicroP status, error %d", result == kAnswered ? kNoData : result);
        return false;
    }
    std::memcpy(statusCopy_.data(), reply_.data(), kStatusBytes);
    return true;
}

void OpticsElectronics::PollStatus(bool afterEyeSafe)
{
    PollBoardStatus();
    // A passed check is a START's: its laser on comes next and is not held up by the laser's
    // three status texts (about 2 s), also when other requests (a stop's gain) came between the
    // check and the laser on; they follow once the laser on has come (or a laser off), or
    // kLaserOnAfterCheckSec after the check when none does.
    const bool laserOnDue = passedCheckAwaitsLaser_ && passedCheckAt_.GetElapsedSeconds() < kLaserOnAfterCheckSec;
    if (!CutShort() && !afterEyeSafe && !laserOnDue && laserStatusTimer_.GetElapsedSeconds() > kLaserStatusPeriodSec) {
        laserStatusTimer_.Start();
        ReadLaserStatus();
    }
}

bool OpticsElectronics::PollBoardStatus()
{
    if (ReadStatus()) {
        CheckGainSolenoids();
        CheckFaults();
        const auto& s = statusCopy_;
        const uint8_t gain = gainCode_.load();
        status_.Update([&](HeadStatus::Block& block) {
            block[nxstatus::kGainCode] = gain;
            block[nxstatus::kOpticsGain] = s[6];
            block[nxstatus::kOpticsBoardHumidity] = s[8];
            block[nxstatus::kOpticsBoardTemperature] = s[7];
            block[nxstatus::kScannerAzFault] = s[4];
            block[nxstatus::kSolenoid1] = s[0];
            block[nxstatus::kSolenoid2] = s[1];
            block[nxstatus::kSolenoid3] = s[2];
            block[nxstatus::kLaserState] = s[9];
            block[nxstatus::kOpticsPowerBoardTemperature] = s[14];
        });
        statusPolls_.fetch_add(1);
        return true;
    }
    return false;
}

void OpticsElectronics::CheckGainSolenoids()
{
    gainSolenoids_.Check(gainCode_.load(), statusCopy_[0], statusCopy_[1], logger_);
}

void OpticsElectronics::CheckFaults()
{
    const bool report = faultPolls_ > 15;
    // The status bytes of the flags: scanner AZ, scanner EL, laser filter, solenoid.
    const bool any = opticsboard::SayFaults({statusCopy_[4], statusCopy_[5], statusCopy_[12], statusCopy_[11]}, logger_, report);
    // One clear-faults request at a time: a fault that stays must not fill the queue.
    if (any && !clearFaultsQueued_)
        clearFaultsQueued_ = Queue(Entry{kQueueClearFaults});
    ++faultPolls_;
}

bool OpticsElectronics::ClearFaults()
{
    const int result = BoardRequest(kBoardClearFaults, {});
    if (result != kAnswered)
        Log(logger_, kLevelError, "ERROR: clearing MicroP faults, error %d", result);
    return result == kAnswered;
}

bool OpticsElectronics::ReadLaserStatus()
{
    if (LaserCommand("GSER>", "GSER") == kAnswered) {
        const std::string text = ReplyText();
        const auto p = text.find("GSER");
        if (p != std::string::npos && text.size() >= p + 22) {
            for (int i = 0; i < 6; ++i)
                registers_[i].store(static_cast<uint8_t>(DecimalAt(text, p + 5 + 3 * i, 2)));
            if (registers_[0].load() || registers_[1].load() || registers_[2].load()) {
                Log(logger_, kLevelError, "ERROR: Laser Status EREG1=%d, EREG2=%d, EREG3=%d", registers_[0].load(),
                    registers_[1].load(), registers_[2].load());
            }
        }
    }
    // A laser off asked for meanwhile goes first: the rest of the status can wait.
    if (CutShort())
        return false;
    LaserCommand("GMCD>", "GMCD");
    if (CutShort())
        return false;
    const int result = LaserCommand("GMTE>", "GMTE");
    // A laser off asked for during the read cut it short: the status is left for the next
    // read, and nothing failed.
    if (result != kAnswered && CutShort())
        return false;
    if (result != kAnswered) {
        Log(logger_, kLevelError, "ERROR: reading Laser Status, error: %d", result);
        return false;
    }
    const std::string text = ReplyText();
    const auto p = text.find("GMTE");
    // "GMTE dddd dddd dd dd": the last field ends 20 characters behind the name.
    if (p == std::string::npos || text.size() < p + 20) {
        Log(logger_, kLevelError, "ERROR: reading Laser Status");
        return false;
    }
    const float diode = static_cast<float>(DecimalAt(text, p + 5, 4)) * 0.01f;
    const float crystal = static_cast<float>(DecimalAt(text, p + 10, 4)) * 0.01f;
    const float heatSink = static_cast<float>(DecimalAt(text, p + 15, 2));
    const float heatSinkHs = static_cast<float>(DecimalAt(text, p + 18, 2));
    crystalTemperature_.store(crystal);
    status_.Update([&](HeadStatus::Block& block) {
        HeadStatus::SetField(block, nxstatus::kLaserDiodeTemperature, diode);
        HeadStatus::SetField(block, nxstatus::kLaserCrystalTemperature, crystal);
        HeadStatus::SetField(block, nxstatus::kLaserHeatSinkTemperature, heatSink);
        HeadStatus::SetField(block, nxstatus::kLaserHeatSinkHsTemperature, heatSinkHs);
    });
    return true;
}
