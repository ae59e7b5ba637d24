#include "devices/serial/SerialDeviceSimulator.h"

#include <array>
#include <cctype>
#include <cstdlib>
#include <pthread.h>
#include <sched.h>

namespace devices {
namespace {

using RealClock = std::chrono::steady_clock;

// The device loop's pace: how long one pass waits for bytes before it looks at its timers
// (delayed answers, a unit's own output, the power line). Bytes end the wait at once.
constexpr int kPollMs = 5;
// Input that never forms a command is not kept for ever.
constexpr std::size_t kMaxPendingInput = 4096;
// Output the driver does not read is not kept for ever either.
constexpr std::size_t kMaxQueuedReplies = 1024;

// Bytes that belong to none of the command sets: no digits, no '/', '#', '$', CR or LF.
std::string Garble(const std::string& reply)
{
    static constexpr char kNoise[] = {'\x15', '~', '\x7f', '%', '\x02', '^'};
    std::string out(reply.size(), '\0');
    for (std::size_t i = 0; i < reply.size(); ++i)
        out[i] = kNoise[i % sizeof(kNoise)];
    return out;
}

}  // namespace

SerialDeviceSimulator::SerialDeviceSimulator(std::shared_ptr<SerialDeviceModel> model, std::string name)
    : model_(std::move(model)), name_(std::move(name))
{
}

SerialDeviceSimulator::~SerialDeviceSimulator()
{
    Stop();
}

bool SerialDeviceSimulator::Start()
{
    if (thread_.joinable())
        return true;
    if (!model_) {
        lastError_ = name_ + ": no device model";
        return false;
    }
    if (!pty_.Open()) {
        lastError_ = name_ + ": " + pty_.LastError();
        return false;
    }
    lastPowered_ = PoweredNow();
    model_->PowerChanged(lastPowered_);
    stop_.store(false);
    thread_ = std::thread([this] { Run(); });
    return true;
}

void SerialDeviceSimulator::Stop()
{
    stop_.store(true);
    if (thread_.joinable())
        thread_.join();
    atDevicePriority_.store(false);
    pty_.Close();
}

void SerialDeviceSimulator::SetPowered(bool powered)
{
    poweredFlag_.store(powered);
}

void SerialDeviceSimulator::SetPowerSource(std::function<bool()> source)
{
    std::lock_guard lock(powerMutex_);
    powerSource_ = std::move(source);
}

bool SerialDeviceSimulator::IsPowered() const
{
    std::lock_guard lock(powerMutex_);
    return powerSource_ ? powerSource_() : poweredFlag_.load();
}

bool SerialDeviceSimulator::PoweredNow()
{
    return IsPowered();
}

void SerialDeviceSimulator::InjectFault(SerialFault fault, int replies, std::chrono::milliseconds delay)
{
    std::lock_guard lock(faultMutex_);
    fault_ = fault;
    faultReplies_ = replies;
    faultDelay_ = delay;
}

void SerialDeviceSimulator::ClearFault()
{
    InjectFault(SerialFault::None, 0);
}

std::vector<TranscriptEntry> SerialDeviceSimulator::Transcript() const
{
    std::lock_guard lock(transcriptMutex_);
    return transcript_.Items();
}

std::vector<std::string> SerialDeviceSimulator::ReceivedCommands() const
{
    std::lock_guard lock(transcriptMutex_);
    std::vector<std::string> out;
    for (const auto& entry : transcript_)
        if (entry.direction == TranscriptEntry::Direction::Received)
            out.push_back(entry.bytes);
    return out;
}

std::vector<std::string> SerialDeviceSimulator::SentReplies() const
{
    std::lock_guard lock(transcriptMutex_);
    std::vector<std::string> out;
    for (const auto& entry : transcript_)
        if (entry.direction == TranscriptEntry::Direction::Sent)
            out.push_back(entry.bytes);
    return out;
}

void SerialDeviceSimulator::SetTranscriptCapacity(std::size_t entries)
{
    std::lock_guard lock(transcriptMutex_);
    transcript_.SetCapacity(entries);
}

void SerialDeviceSimulator::ClearTranscript()
{
    std::lock_guard lock(transcriptMutex_);
    transcript_.Clear();
    receivedCount_ = 0;
}

bool SerialDeviceSimulator::WaitForCommands(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(transcriptMutex_);
    return transcriptChanged_.wait_for(lock, timeout, [&] { return receivedCount_ >= count; });
}

std::string SerialDeviceSimulator::ComPortVariable(std::string_view comName)
{
    if (comName.size() < 4)
        return {};
    for (std::size_t i = 0; i < 3; ++i)
        if (std::toupper(static_cast<unsigned char>(comName[i])) != "COM"[i])
            return {};
    std::string_view digits = comName.substr(3);
    if (!digits.empty() && digits.back() == ':')
        digits.remove_suffix(1);
    if (digits.empty() || digits.size() > 3)
        return {};
    for (char c : digits)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return {};
    return "KVD_COM" + std::string(digits);
}

bool SerialDeviceSimulator::ExportAsComPort(std::string_view comName) const
{
    const std::string variable = ComPortVariable(comName);
    if (variable.empty() || SlavePath().empty())
        return false;
    return ::setenv(variable.c_str(), SlavePath().c_str(), 1) == 0;
}

void SerialDeviceSimulator::Record(TranscriptEntry::Direction direction, std::string bytes)
{
    {
        std::lock_guard lock(transcriptMutex_);
        transcript_.Add(TranscriptEntry{direction, std::move(bytes), platform::Now()});
        if (direction == TranscriptEntry::Direction::Received)
            ++receivedCount_;
    }
    transcriptChanged_.notify_all();
}

bool SerialDeviceSimulator::StalledNow() const
{
    std::lock_guard lock(faultMutex_);
    return fault_ == SerialFault::Stall;
}

void SerialDeviceSimulator::Run()
{
    // The unit's time to answer must not depend on the turn the scheduler gives a thread of
    // normal priority on a busy machine. Where the process may not raise it, the thread runs
    // on as it is.
    sched_param priority{};
    priority.sched_priority = kDevicePriority;
    atDevicePriority_.store(pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) == 0);

    std::array<uint8_t, 512> buffer{};
    while (!stop_.load()) {
        if (StalledNow()) {
            // A hung unit does not drain its input: what the driver writes waits in the line.
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
            continue;
        }

        const long n = pty_.ReadSome(buffer, kPollMs);
        // Bytes are judged by the supply at the moment they were taken off the line.
        const bool powered = PoweredNow();
        if (powered != lastPowered_) {
            lastPowered_ = powered;
            model_->PowerChanged(powered);
            if (!powered) {
                // A unit without supply forgets what it was reading and stops sending.
                pendingInput_.clear();
                output_.clear();
            }
        }
        if (n < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
            continue;
        }
        if (!powered) {
            lostWhileOff_ += static_cast<uint64_t>(n);
            continue;  // nothing reaches a unit that is off
        }
        if (n > 0) {
            pendingInput_.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
            if (pendingInput_.size() > kMaxPendingInput)
                pendingInput_.erase(0, pendingInput_.size() - kMaxPendingInput);
        }
        // A stall injected while the bytes were being read leaves them waiting.
        if (!StalledNow())
            ProcessPendingInput();
        std::string own = model_->Unsolicited();
        if (!own.empty() && output_.size() < kMaxQueuedReplies)
            output_.push_back(PendingOutput{std::move(own), RealClock::now()});
        FlushDueOutput();
    }
}

void SerialDeviceSimulator::ProcessPendingInput()
{
    while (auto command = model_->TakeCommand(pendingInput_)) {
        // The answer's fate under an injected fault is settled before the command counts as
        // received, so whoever waited for the command sees the fault that applied to it.
        QueueReply(model_->Respond(*command));
        Record(TranscriptEntry::Direction::Received, *command);
        // Each answer leaves before the next command is looked at, as on a real unit.
        FlushDueOutput();
    }
}

void SerialDeviceSimulator::QueueReply(std::string reply)
{
    if (reply.empty())
        return;
    auto due = RealClock::now();
    {
        std::lock_guard lock(faultMutex_);
        if (fault_ != SerialFault::None && faultReplies_ != 0) {
            switch (fault_) {
            case SerialFault::NoReply:
                reply.clear();
                break;
            case SerialFault::GarbageReply:
                reply = Garble(reply);
                break;
            case SerialFault::DelayedReply:
                due += faultDelay_;
                break;
            default:
                break;
            }
            if (faultReplies_ > 0 && --faultReplies_ == 0)
                fault_ = SerialFault::None;
        }
    }
    if (reply.empty() || output_.size() >= kMaxQueuedReplies)
        return;
    // A serial line keeps its order: a late answer holds back the ones behind it.
    if (!output_.empty() && output_.back().due > due)
        due = output_.back().due;
    output_.push_back(PendingOutput{std::move(reply), due});
}

void SerialDeviceSimulator::FlushDueOutput()
{
    const auto now = RealClock::now();
    while (!output_.empty()) {
        PendingOutput& front = output_.front();
        if (front.due > now)
            return;
        const long written = pty_.WriteSome(std::span<const uint8_t>(
            reinterpret_cast<const uint8_t*>(front.bytes.data()), front.bytes.size()));
        if (written < 0) {
            output_.pop_front();  // the line is gone; nothing can be delivered
            continue;
        }
        if (static_cast<std::size_t>(written) < front.bytes.size()) {
            // The driver's input queue is full: send the rest on a later pass.
            Record(TranscriptEntry::Direction::Sent, front.bytes.substr(0, static_cast<std::size_t>(written)));
            front.bytes.erase(0, static_cast<std::size_t>(written));
            return;
        }
        Record(TranscriptEntry::Direction::Sent, std::move(front.bytes));
        output_.pop_front();
    }
}

}  // namespace devices
