/*
 * Answers framed board commands and plays the laser behind the board. TakeCommand cuts frames out
 * of the received bytes, Respond checks and logs each one, Handle carries it out and builds the
 * reply, and Respond then applies any injected misbehaviour. Nothing here runs on a timer: the end
 * of a boot and the filter's move out are noticed when a later command arrives, and a held-back
 * piece of a reply leaves through Unsolicited. The command path, setters and getters share their
 * state under mutex_, which the private helpers expect to be held already. Laser times use the
 * platform clock; the filter and split replies use real time.
 */
#include "devices/serial/OpticsBoardUnit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace devices {
namespace {

// Writes the four bytes in the host's byte order over existing ones. The string does not grow, so
// the caller must have sized it to at least offset + 4.
void PutFloat(std::string& out, std::size_t offset, float value)
{
    std::memcpy(out.data() + offset, &value, sizeof value);
}

// What the laser prints after its power comes up, before it takes commands.
constexpr const char* kLaserStartup =
    "Laser controller boot, firmware 2.10\r\n"
    "Self test: diode driver OK, TEC OK, interlock OK\r\n"
    "Warming up crystal, please wait\r\n"
    "SSSD 0\r\n"
    "Ready\r\n";

}  // namespace

OpticsBoardUnit::OpticsBoardUnit(Variant variant) : variant_(variant) {}

std::string OpticsBoardUnit::Frame(uint8_t code, std::string_view data)
{
    return boardframe::Build(code, data);
}

std::optional<std::string> OpticsBoardUnit::TakeCommand(std::string& pending)
{
    using State = boardframe::Scan::State;
    // Each pass either returns or drops at least one byte, so the loop ends. An incomplete frame
    // stays in pending, now at its front, until more bytes arrive.
    for (;;) {
        const auto scan = boardframe::Find(pending);
        if (scan.state == State::NoStart) {
            pending.clear();  // line noise: nothing here can begin a frame
            return std::nullopt;
        }
        pending.erase(0, scan.start);
        if (scan.state == State::Incomplete)
            return std::nullopt;
        if (scan.state == State::BadLength) {
            pending.erase(0, 1);  // not a frame header: look for the next start byte
            continue;
        }
        // A whole frame, good checksum or not: Respond decides whether to trust it.
        const std::size_t size = scan.end - scan.start;
        // The erase above moved the frame to index 0, so the offsets in scan no longer fit pending
        // and only their difference is used.
        std::string frame = pending.substr(0, size);
        pending.erase(0, size);
        return frame;
    }
}

std::string OpticsBoardUnit::Respond(const std::string& command)
{
    std::lock_guard lock(mutex_);
    // The length byte counts itself, the command, the data and the checksum, so it is also the
    // checksum's index. In AA 05 04 01 0A the length is 4, the body is 05 04 01, and their sum 0A
    // stands at index 4.
    const std::size_t length = static_cast<uint8_t>(command[2]);
    const std::string_view body = std::string_view(command).substr(1, length - 1);
    if (boardframe::Checksum(body) != static_cast<uint8_t>(command[length]))
        return {};  // the board ignores a frame it cannot trust
    const uint8_t code = static_cast<uint8_t>(command[1]);
    // Logged before the unanswered check, so Commands also lists the codes the board is set to
    // leave unanswered.
    commands_.Add(code);
    if (std::find(unanswered_.begin(), unanswered_.end(), code) != unanswered_.end())
        return {};
    std::string reply = Handle(code, std::string_view(command).substr(3, length - 3));
    // A command without an answer leaves here, so it does not use up any of the misbehaviour set
    // for coming replies.
    if (reply.empty())
        return {};

    // A positive count runs down to 0 with each affected reply; -1 is never decremented and so
    // lasts. The checksum is spoiled after this step, so a reply can be both dataless and wrong.
    if (dataless_ != 0) {
        reply = Frame(code, {});
        if (dataless_ > 0)
            --dataless_;
    }
    if (badChecksums_ != 0) {
        // Computed as a byte, so a checksum of FF becomes 00.
        reply.back() = static_cast<char>(static_cast<uint8_t>(reply.back()) + 1);
        if (badChecksums_ > 0)
            --badChecksums_;
    }
    if (splitNext_) {
        const auto [first, after] = *splitNext_;
        // Used up even when the reply is too short to be split; such a reply goes out whole. With
        // 4 first bytes, a 10-byte reply sends 4 now and keeps 6 for Unsolicited.
        splitNext_.reset();
        if (first < reply.size()) {
            pendingSplit_ = Split{reply.substr(first), std::chrono::steady_clock::now() + after, after.count() < 0};
            reply.resize(first);
        }
    }
    return reply;
}

std::string OpticsBoardUnit::Unsolicited()
{
    std::lock_guard lock(mutex_);
    // A piece marked never stays stored without being sent until another split replaces it or the
    // board loses power.
    if (!pendingSplit_ || pendingSplit_->never || std::chrono::steady_clock::now() < pendingSplit_->due)
        return {};
    std::string rest = std::move(pendingSplit_->rest);
    pendingSplit_.reset();
    return rest;
}

// Switching on changes nothing, since the reset is done at power loss. Logs, counters, configured
// readings and injected misbehaviour survive it. Dropping the pending piece keeps half a reply
// from going out after the supply returns.
void OpticsBoardUnit::PowerChanged(bool powered)
{
    std::lock_guard lock(mutex_);
    if (powered)
        return;
    // The board's outputs and its volatile state go with its supply.
    solenoid1_ = solenoid2_ = 0;
    gainLevel_ = 0;
    laserOn_ = false;
    autoLaserOff_ = 0;
    devicePower_ = -1;
    laserOutput_.clear();
    pendingSplit_.reset();
    bootDone_.reset();
    filterOut_ = false;
    filterMoving_ = false;
}

// Ends a due boot as a side effect: the first call after bootDone_ replaces the buffer with the
// start-up text. Handle asks this for each command while the laser has power, so merely polling
// the laser output is enough to bring the text.
bool OpticsBoardUnit::LaserBooting()
{
    if (!bootDone_)
        return false;
    if (platform::Now() < *bootDone_)
        return true;
    bootDone_.reset();
    laserOutput_.clear();
    laserOutput_ += kLaserStartup;
    return false;
}

bool OpticsBoardUnit::LaserPoweredNow() const
{
    // A source, once set, overrides the flag. It is called with mutex_ held.
    const bool supply = laserPowerSource_ ? laserPowerSource_() : laserPowered_;
    // The two-head board switches the laser controller's supply itself (device power bit 0).
    if (TwoHead())
        return supply && devicePower_ >= 0 && (devicePower_ & 1) != 0;
    return supply;
}

void OpticsBoardUnit::LaserSays(const std::string& line)
{
    // The board keeps a bounded buffer of what the laser said.
    constexpr std::size_t kMaxOutput = 4096;
    // The 2 is for CR LF. A line that does not fit is dropped whole and the older text stays, so
    // the controller has to fetch output to make room.
    if (laserOutput_.size() + line.size() + 2 <= kMaxOutput)
        laserOutput_ += line + "\r\n";
}

std::string OpticsBoardUnit::LaserAnswer(std::string_view text)
{
    // Texts are "NAME>" or "NAME_ARG>" (the first one with CR LF behind it); the laser echoes
    // the name with a blank in place of the underscore, followed by its value.
    std::string name(text);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
        name.pop_back();
    if (name.empty() || name.back() != '>')
        return "ERR UNKNOWN";
    name.pop_back();
    for (char& c : name)
        if (c == '_')
            c = ' ';
    // Comes before the names are looked at, so a wrong echo also keeps "SSSD_0>" from switching
    // the emission off.
    if (wrongEcho_)
        return "ERR SYNTAX";
    if (name == "GSER") {
        if (!TwoHead())
            return "GSER 0012345";
        char buffer[64];
        const auto& r = laserRegisters_;
        // The default registers give "GSER 00 00 00 00 01 00".
        std::snprintf(buffer, sizeof buffer, "GSER %02d %02d %02d %02d %02d %02d", r[0], r[1], r[2], r[3], r[4], r[5]);
        return buffer;
    }
    if (name == "GTCO")
        return "GTCO 1";
    if (name == "GFVE")
        return "GFVE 2.10";
    if (name == "GSEN")
        return "GSEN 1";
    if (name == "GEMT")
        return laserFault_ ? "GEMT 1" : "GEMT 0";
    if (name == "GMTE") {
        char buffer[64];
        // Hundredths of a degree go out as plain integers: the defaults give "GMTE 2531 2498 35
        // 31", where 2531 is 25.31 degrees.
        std::snprintf(buffer, sizeof buffer, "GMTE %04d %04d %02d %02d", diodeCenti_, crystalCenti_, heatSink_, lhs_);
        return buffer;
    }
    if (name == "SSSD 0") {
        laserOn_ = false;
        return name;
    }
    return name;  // settings are confirmed by repeating them
}

std::string OpticsBoardUnit::Handle(uint8_t code, std::string_view data)
{
    // A command without data counts as argument 0, so an empty emission command switches the laser
    // off, and its acknowledgement still carries one zero byte.
    const uint8_t arg = data.empty() ? 0 : static_cast<uint8_t>(data[0]);
    // The two-head board answers with the request's command plus 0x20.
    const uint8_t answer = TwoHead() ? static_cast<uint8_t>(code + boardframe::kAnswerOffset) : code;
    // Handled ahead of the common path because the supply has to be compared before and after the
    // new mask. A change from 1 to 3 keeps bit 0 and leaves the laser running; 0 to 1 starts a
    // boot; 2 cuts the supply and ends emission and boot.
    if (TwoHead() && code == kDevicePower) {
        const bool laserBefore = LaserPoweredNow();
        devicePower_ = arg;
        if (!LaserPoweredNow()) {
            laserOn_ = false;
            bootDone_.reset();
        } else if (!laserBefore) {
            laserOutput_.clear();
            bootDone_ = platform::Now() + bootTime_;
            LaserBooting();
        }
        return Frame(answer, std::string(1, static_cast<char>(arg)));
    }
    const bool laserPowered = LaserPoweredNow();
    // Loss of the laser's supply is not signalled to the unit, so each command catches up on it
    // here before the state is used or reported.
    if (!laserPowered) {
        laserOn_ = false;
        bootDone_.reset();
    }
    // A booting laser neither answers its texts nor takes the emission command.
    const bool laserReady = laserPowered && !LaserBooting();
    const std::string ack(1, static_cast<char>(arg));
    switch (code) {
    case kStatus:
        return Frame(answer, TwoHead() ? TwoHeadStatusRecord() : StatusRecord());
    case kLaserOutput: {
        // The chunk is removed as it is read, so a reply lost on the way is not repeated. An empty
        // buffer gives a frame without data.
        const std::string chunk = laserOutput_.substr(0, kLaserOutputChunk);
        laserOutput_.erase(0, chunk.size());
        return Frame(answer, chunk);
    }
    case kLaserEmission:
        if (laserReady) {
            if (arg == 0) {
                laserOn_ = false;
                LaserSays("SSSD 0");
            } else if (laserFault_) {
                LaserSays("FAULT 07 EMISSION INHIBITED");
            } else {
                // A repeated switch-on keeps the running warm-up; only a change from off to on
                // sets a new first pulse time.
                if (!laserOn_)
                    firstPulse_ = platform::Now() + warmupTime_;
                laserOn_ = true;
                LaserSays("SSSD 1");
            }
        }
        // The board acknowledges even when the laser was not ready or refused. The outcome shows
        // in the laser output and in status byte 9.
        return Frame(answer, ack);
    case kGainLevel:
        gainLevel_ = arg;
        return Frame(answer, ack);
    case kSolenoid1:
        // Must come before solenoid1_ is assigned, because MoveFilter compares the new state with
        // the previous one.
        if (TwoHead())
            MoveFilter(arg ? 1 : 0);
        solenoid1_ = arg ? 1 : 0;
        return Frame(answer, ack);
    case kSolenoid2:
        solenoid2_ = arg ? 1 : 0;
        return Frame(answer, ack);
    case kAutoLaserOff:
        autoLaserOff_ = arg ? 1 : 0;
        return Frame(answer, ack);
    case kClearFaults:
        ++clearFaults_;
        return Frame(answer, ack);
    case kLaserText: {
        // Texts are logged and answered with OK even while the laser is off or booting; only the
        // laser's own reply is missing then.
        laserTexts_.Add(std::string(data));
        if (laserReady)
            LaserSays(LaserAnswer(data));
        return Frame(answer, "OK");
    }
    case kDevicePower:
        // Reached by the single-sensor variant alone. Any pattern restarts a powered laser,
        // whatever its value.
        devicePower_ = arg;
        if (laserPowered) {
            // The laser restarts: its start-up text comes when the boot is over.
            laserOn_ = false;
            laserOutput_.clear();
            bootDone_ = platform::Now() + bootTime_;
            LaserBooting();  // a zero boot time prints at once
        }
        return Frame(answer, ack);
    case kStartAverage:
        ++averageStarts_;
        return Frame(answer, ack);
    case kAverage: {
        std::string out(8, '\0');
        PutFloat(out, 0, averagePitch_);
        PutFloat(out, 4, averageRoll_);
        return Frame(answer, out);
    }
    case kT0Amps:
        if (!TwoHead() || data.size() < 2)
            return {};
        // Low byte first: data 34 12 gives 0x1234. The acknowledgement repeats just the first
        // byte.
        t0Amps_ = static_cast<uint8_t>(data[0]) | static_cast<uint8_t>(data[1]) << 8;
        return Frame(answer, ack);
    case kStatusLed:
        if (!TwoHead() || data.size() < 4)
            return {};
        statusLed_ = {static_cast<uint8_t>(data[0]) | static_cast<uint8_t>(data[1]) << 8,
                      static_cast<uint8_t>(data[2]) | static_cast<uint8_t>(data[3]) << 8};
        return Frame(answer, ack);
    case kFirmware:
        return Frame(answer, std::string{static_cast<char>(firmwareMajor_), static_cast<char>(firmwareMinor_)});
    default:
        return {};  // unknown codes get no answer
    }
}

std::string OpticsBoardUnit::StatusRecord() const
{
    // Bytes not set below stay 0. The last float starts at 27 and ends the record exactly at its
    // 31 bytes. Roll comes before pitch here, whereas the average reply puts pitch first.
    std::string record(kStatusRecordSize, '\0');
    record[0] = static_cast<char>(forcedSolenoid1_.value_or(solenoid1_));
    record[1] = static_cast<char>(forcedSolenoid2_.value_or(solenoid2_));
    record[3] = static_cast<char>(solenoidSensor_);
    record[4] = static_cast<char>(faults_.scannerAz);
    record[5] = static_cast<char>(faults_.scannerEl);
    record[6] = static_cast<char>(gainLevel_);
    record[7] = static_cast<char>(temperature_);
    record[8] = static_cast<char>(humidity_);
    record[9] = static_cast<char>(laserOn_ ? 1 : 0);
    record[10] = static_cast<char>(autoLaserOff_);
    record[11] = static_cast<char>(faults_.solenoid1);
    record[12] = static_cast<char>(faults_.laserFilter);
    record[13] = 2;  // ADC number
    PutFloat(record, 19, roll_);
    PutFloat(record, 23, pitch_);
    PutFloat(record, 27, third_);
    return record;
}

void OpticsBoardUnit::MoveFilter(uint8_t solenoid1)
{
    if (filterStuck_)
        return;
    if (solenoid1 == 0) {
        // Solenoid 1 released: the spring puts the filter back at once.
        filterOut_ = false;
        filterMoving_ = false;
    } else if (solenoid1_ == 0 || !filterOut_) {
        filterMoving_ = true;
        filterMoveStart_ = std::chrono::steady_clock::now();
        filterReads_ = 0;
    }
}

std::string OpticsBoardUnit::TwoHeadStatusRecord()
{
    if (filterMoving_) {
        const bool delayOver = std::chrono::steady_clock::now() - filterMoveStart_ >= filterDelay_;
        // Reads are counted only while they report the filter in place. With the delay already
        // over, reads one and two report 0 and the third reports 1. After ten such reads the delay
        // no longer matters.
        if (!filterStuck_ && ((delayOver && filterReads_ >= 2) || filterReads_ >= 10)) {
            filterOut_ = true;
            filterMoving_ = false;
        } else {
            ++filterReads_;
        }
    }
    std::string record(kTwoHeadStatusSize, '\0');
    record[0] = static_cast<char>(forcedSolenoid1_.value_or(solenoid1_));
    record[1] = static_cast<char>(forcedSolenoid2_.value_or(solenoid2_));
    record[3] = static_cast<char>(filterOut_ ? 1 : 0);
    record[4] = static_cast<char>(faults_.scannerAz);
    record[5] = static_cast<char>(faults_.scannerEl);
    record[6] = static_cast<char>(gainLevel_);
    record[7] = static_cast<char>(temperature_);
    record[8] = static_cast<char>(humidity_);
    record[9] = static_cast<char>(laserOn_ ? 1 : 0);
    record[10] = static_cast<char>(autoLaserOff_);
    record[11] = static_cast<char>(faults_.solenoid1);
    record[12] = static_cast<char>(faults_.laserFilter);
    record[14] = static_cast<char>(powerBoardTemperature_);
    return record;
}

void OpticsBoardUnit::SetPowerBoardTemperature(uint8_t celsius)
{
    std::lock_guard lock(mutex_);
    powerBoardTemperature_ = celsius;
}

void OpticsBoardUnit::SetLaserRegisters(const std::array<uint8_t, 6>& registers)
{
    std::lock_guard lock(mutex_);
    laserRegisters_ = registers;
}

void OpticsBoardUnit::SetFilterDelay(std::chrono::milliseconds delay)
{
    std::lock_guard lock(mutex_);
    filterDelay_ = delay;
}

// Stops a move under way and leaves the filter where it is, in or out. Clearing the flag does not
// resume the move; that takes a new solenoid 1 command.
void OpticsBoardUnit::SetFilterStuck(bool stuck)
{
    std::lock_guard lock(mutex_);
    filterStuck_ = stuck;
    filterMoving_ = false;
}

int OpticsBoardUnit::T0Amps() const
{
    std::lock_guard lock(mutex_);
    return t0Amps_;
}

std::pair<int, int> OpticsBoardUnit::StatusLed() const
{
    std::lock_guard lock(mutex_);
    return statusLed_;
}

// Reads the position without counting as a status read, so polling this does not advance the
// filter.
uint8_t OpticsBoardUnit::FilterSensor() const
{
    std::lock_guard lock(mutex_);
    return filterOut_ ? 1 : 0;
}

// Changes only the flag. laserOn_ is cleared by the next command handled without supply; until
// then the emission getters check the supply themselves.
void OpticsBoardUnit::SetLaserPowered(bool powered)
{
    std::lock_guard lock(mutex_);
    laserPowered_ = powered;
}

// An empty function hands the decision back to the flag of SetLaserPowered.
void OpticsBoardUnit::SetLaserPowerSource(std::function<bool()> source)
{
    std::lock_guard lock(mutex_);
    laserPowerSource_ = std::move(source);
}

// Applies to the next boot and the next switch-on; times already running keep their end.
void OpticsBoardUnit::SetLaserTiming(std::chrono::milliseconds boot, std::chrono::milliseconds warmup)
{
    std::lock_guard lock(mutex_);
    bootTime_ = boot;
    warmupTime_ = warmup;
}

void OpticsBoardUnit::SetFirmware(uint8_t major, uint8_t minor)
{
    std::lock_guard lock(mutex_);
    firmwareMajor_ = major;
    firmwareMinor_ = minor;
}

void OpticsBoardUnit::SetAttitude(float pitch, float roll, float third)
{
    std::lock_guard lock(mutex_);
    pitch_ = pitch;
    roll_ = roll;
    third_ = third;
}

void OpticsBoardUnit::SetAverage(float pitch, float roll)
{
    std::lock_guard lock(mutex_);
    averagePitch_ = pitch;
    averageRoll_ = roll;
}

void OpticsBoardUnit::SetBoardReadings(uint8_t temperature, uint8_t humidity)
{
    std::lock_guard lock(mutex_);
    temperature_ = temperature;
    humidity_ = humidity;
}

void OpticsBoardUnit::SetSolenoidSensor(uint8_t value)
{
    std::lock_guard lock(mutex_);
    solenoidSensor_ = value;
}

void OpticsBoardUnit::SetLaserTemperatures(int diodeCenti, int crystalCenti, int heatSink, int lhs)
{
    std::lock_guard lock(mutex_);
    diodeCenti_ = diodeCenti;
    crystalCenti_ = crystalCenti;
    heatSink_ = heatSink;
    lhs_ = lhs;
}

void OpticsBoardUnit::SetFaults(const Faults& faults)
{
    std::lock_guard lock(mutex_);
    faults_ = faults;
}

// Affects the status records only: Solenoid1 and Solenoid2 still return what was commanded. An
// empty optional lifts the override.
void OpticsBoardUnit::ForceSolenoids(std::optional<uint8_t> solenoid1, std::optional<uint8_t> solenoid2)
{
    std::lock_guard lock(mutex_);
    forcedSolenoid1_ = solenoid1;
    forcedSolenoid2_ = solenoid2;
}

void OpticsBoardUnit::CorruptChecksums(int replies)
{
    std::lock_guard lock(mutex_);
    badChecksums_ = replies;
}

void OpticsBoardUnit::SendDatalessReplies(int replies)
{
    std::lock_guard lock(mutex_);
    dataless_ = replies;
}

void OpticsBoardUnit::SplitNextReply(std::size_t firstBytes, std::chrono::milliseconds restAfter)
{
    std::lock_guard lock(mutex_);
    splitNext_ = std::make_pair(firstBytes, restAfter);
}

void OpticsBoardUnit::SetWrongEcho(bool wrong)
{
    std::lock_guard lock(mutex_);
    wrongEcho_ = wrong;
}

void OpticsBoardUnit::SetUnansweredCommands(std::vector<uint8_t> codes)
{
    std::lock_guard lock(mutex_);
    unanswered_ = std::move(codes);
}

// A fault ends the emission at once. Clearing it does not bring the emission back; the controller
// has to command it again.
void OpticsBoardUnit::SetLaserFault(bool fault)
{
    std::lock_guard lock(mutex_);
    laserFault_ = fault;
    if (fault)
        laserOn_ = false;
}

uint8_t OpticsBoardUnit::Solenoid1() const
{
    std::lock_guard lock(mutex_);
    return solenoid1_;
}

uint8_t OpticsBoardUnit::Solenoid2() const
{
    std::lock_guard lock(mutex_);
    return solenoid2_;
}

uint8_t OpticsBoardUnit::GainLevel() const
{
    std::lock_guard lock(mutex_);
    return gainLevel_;
}

// The supply is asked anew here because laserOn_ can outlast it until the next command. With the
// default warm-up this turns true 2 s after the switch-on.
bool OpticsBoardUnit::LaserEmitting() const
{
    std::lock_guard lock(mutex_);
    return laserOn_ && LaserPoweredNow() && platform::Now() >= firstPulse_;
}

bool OpticsBoardUnit::LaserSwitchedOn() const
{
    std::lock_guard lock(mutex_);
    return laserOn_ && LaserPoweredNow();
}

uint8_t OpticsBoardUnit::AutoLaserOff() const
{
    std::lock_guard lock(mutex_);
    return autoLaserOff_;
}

int OpticsBoardUnit::DevicePowerPattern() const
{
    std::lock_guard lock(mutex_);
    return devicePower_;
}

int OpticsBoardUnit::ClearFaultCount() const
{
    std::lock_guard lock(mutex_);
    return clearFaults_;
}

int OpticsBoardUnit::AverageStarts() const
{
    std::lock_guard lock(mutex_);
    return averageStarts_;
}

std::vector<std::string> OpticsBoardUnit::LaserTexts() const
{
    std::lock_guard lock(mutex_);
    return laserTexts_.Items();
}

std::vector<uint8_t> OpticsBoardUnit::Commands() const
{
    std::lock_guard lock(mutex_);
    return commands_.Items();
}

}  // namespace devices
