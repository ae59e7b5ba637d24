#include "sensor_controller/core/StatusReporter.h"

#include "sensor_controller/core/ControllerParams.h"
#include "sensor_controller/core/SensorData.h"

#include "platform/Clock.h"
#include <cstdio>

namespace {

constexpr uint32_t kStatusPeriodMs = 150;
constexpr uint32_t kRetryMs = 250;
constexpr double kPowerBoardPollSeconds = 20.0;
constexpr double kTimePacketSeconds = 60.0;

// Marks kept with a text's level in its slot kind (levels are 0 to 2).
constexpr uint8_t kForTopside = 0x40;
constexpr uint8_t kStopText = 0x80;
constexpr uint8_t kLevelBits = 0x3F;

// The marks of the TopsideAnswer the calling thread holds.
thread_local uint8_t tAnswerMarks = 0;

}  // namespace

StatusReporter::TopsideAnswer::TopsideAnswer(bool stop) : previous_(tAnswerMarks)
{
    tAnswerMarks = static_cast<uint8_t>(tAnswerMarks | kForTopside | (stop ? kStopText : 0));
}

StatusReporter::TopsideAnswer::~TopsideAnswer()
{
    tAnswerMarks = previous_;
}

StatusReporter::StatusReporter() = default;

StatusReporter::~StatusReporter()
{
    // Give the thread the chance to send what is still queued (at most 5 x 500 ms).
    if (thread_.IsStarted()) {
        for (int i = 0; i < 5; ++i) {
            {
                std::lock_guard lock(queueLock_);
                if (queue_.Pending() == 0)
                    break;
            }
            platform::Sleep(500);
        }
        thread_.RequestStop();
        thread_.Join();
    }
}

std::vector<std::string> StatusReporter::SplitPlainText(std::string_view input)
{
    std::string text(input.substr(0, kMaxPlainLength));
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';

    std::vector<std::string> chunks;
    std::size_t start = 0;
    while (text.size() - start > kMaxTextLength) {
        // Walk back from the 123rd character to the nearest blank behind the start; the blank
        // ends the chunk and is dropped.
        std::size_t cut = start + kMaxTextLength;
        while (cut > start && text[cut] != ' ')
            --cut;
        if (cut == start) {
            // No blank to cut at: cut the run itself so no character is lost.
            chunks.push_back(text.substr(start, kMaxTextLength));
            start += kMaxTextLength;
            continue;
        }
        chunks.push_back(text.substr(start, cut - start));
        start = cut + 1;
        if (start >= text.size())
            return chunks;
    }
    chunks.push_back(text.substr(start));
    return chunks;
}

void StatusReporter::PostText(std::string_view text)
{
    std::vector<std::string> chunks = SplitPlainText(text);
    std::lock_guard lock(queueLock_);
    for (std::string& chunk : chunks)
        Queue(kLevelInfo, std::move(chunk));
}

void StatusReporter::PostTextLevel(uint8_t level, std::string_view text)
{
    // Formatted first, then cut: cutting the format could split a conversion.
    std::lock_guard lock(queueLock_);
    Queue(level, std::string(text.substr(0, kMaxTextLength)));
}

void StatusReporter::Queue(uint8_t level, std::string text)
{
    // A full ring refuses the newest text rather than overwriting one the Status Thread may be
    // sending. The last slots are kept for the stop commands' own texts.
    const uint8_t marks = tAnswerMarks;
    if (queue_.Pending() >= kQueueSlots && (marks & kStopText) == 0) {
        dropped_.fetch_add(1);
        return;
    }
    if (!queue_.Push(text, static_cast<uint8_t>((level & kLevelBits) | marks)))
        dropped_.fetch_add(1);
}

std::vector<StatusReporter::QueuedText> StatusReporter::PendingTexts() const
{
    std::lock_guard lock(queueLock_);
    std::vector<QueuedText> texts;
    for (std::size_t i = 0; i < queue_.Pending(); ++i) {
        QueuedText entry;
        entry.text = std::string(queue_.PendingText(i, entry.level));
        entry.forTopside = (entry.level & kForTopside) != 0;
        entry.level &= kLevelBits;
        texts.push_back(std::move(entry));
    }
    return texts;
}

bool StatusReporter::PeekFront(QueuedText& out) const
{
    std::lock_guard lock(queueLock_);
    std::string_view text;
    if (!queue_.Peek(text, out.level))
        return false;
    out.text = std::string(text);
    out.forTopside = (out.level & kForTopside) != 0;
    out.forConsole = consoleTexts_ > 0;
    out.level &= kLevelBits;
    return true;
}

void StatusReporter::PopFront()
{
    std::lock_guard lock(queueLock_);
    queue_.Drop();
    if (consoleTexts_ > 0)
        --consoleTexts_;
}

void StatusReporter::KeepQueuedForConsole()
{
    std::lock_guard lock(queueLock_);
    consoleTexts_ = queue_.Pending();
}

void StatusReporter::RequestEmergencySend(const std::array<uint8_t, 9>& faultFlags)
{
    {
        std::lock_guard lock(queueLock_);
        emergencyFlags_ = faultFlags;
    }
    emergencyPending_ = true;
}

bool StatusReporter::PendingEmergency(std::array<uint8_t, 9>& faultFlags) const
{
    std::lock_guard lock(queueLock_);
    faultFlags = emergencyFlags_;
    return emergencyPending_.load();
}

void StatusReporter::Init()
{
    if (link_) {
        comm_ = link_;
    } else if (TopsideLink* comm = data_ ? data_->GetTopsideLink() : nullptr) {
        comm_ = comm;
    }
    pollTimer_.Start();
    gpsSync_ = 0;
    ControllerParams params(this);
    if (params.Read(false)) {
        int value = 0;
        if (params.GetInt("GPS_SYNC_CLOCK", value))
            gpsSync_ = value;
    }
    if (!thread_.Start(&StatusReporter::StatusThreadEntry, this))
        std::printf("Status Object: unable to start the Status Thread\n");
}

void StatusReporter::StatusThreadEntry(void* self)
{
    static_cast<StatusReporter*>(self)->StatusLoop();
}

bool StatusReporter::SendText(const QueuedText& entry)
{
    // A failed send is tried again every 250 ms, but only while the link is up: once it is
    // down the texts go to the console instead, and the thread keeps polling the hardware. A
    // link that went down and came up again between two tries is down for this text too: it was
    // said for the connection it failed on, and the pass that follows decides its way.
    const uint32_t link = comm_->LinkGeneration();
    while (!comm_->SendText(entry.level, entry.text)) {
        if (!comm_->IsConnected() || thread_.StopRequested())
            return false;
        thread_.SleepFor(kRetryMs);
        if (comm_->LinkGeneration() != link)
            return false;
    }
    return true;
}

void StatusReporter::PassQueuedTexts(bool held)
{
    QueuedText entry;
    bool printed = false;
    while (PeekFront(entry)) {
        if ((held || entry.forConsole) && !entry.forTopside) {
            std::printf("%s\n", entry.text.c_str());
            printed = true;
        } else if (!SendText(entry)) {
            break;
        }
        PopFront();
    }
    if (printed)
        std::fflush(stdout);
}

void StatusReporter::PrintQueuedTexts()
{
    QueuedText entry;
    while (PeekFront(entry)) {
        std::printf("%s\n", entry.text.c_str());
        PopFront();
    }
    std::fflush(stdout);
}

void StatusReporter::StopHardwarePolls()
{
    std::lock_guard lock(pollLock_);
    pollsStopped_ = true;
}

void StatusReporter::StatusUpdate()
{
    std::lock_guard lock(pollLock_);
    if (pollsStopped_)
        return;
    data_->SetStatusUpdating(true);
    if (++passCounter_ > 10) {
        if (DigitizerControl* electronics = data_->GetDigitizerControl())
            electronics->ReadTemperature();
        passCounter_ = 0;
    }
    if (!data_->IsScanning()) {
        data_->UpdateScannerAngles();
        if (pollTimer_.GetElapsedSeconds() > kPowerBoardPollSeconds) {
            pollTimer_.Start();
            data_->UpdatePowerBoard();
            data_->UpdateSupplyVoltages();
        }
    }
    data_->SetStatusUpdating(false);
}

void StatusReporter::StatusLoop()
{
    bool first = true;
    timeTimer_.Start();
    std::array<uint8_t, kStatusBlockSize> status{};

    while (!thread_.StopRequested()) {
        const bool connected = comm_ && comm_->IsConnected();
        if (connected) {
            bool sendTime = false;
            if (gpsSync_ != 0 && (first || timeTimer_.GetElapsedSeconds() > kTimePacketSeconds)) {
                first = false;
                timeTimer_.Start();
                sendTime = true;
            }
            if (data_ && data_->IsReady())
                StatusUpdate();
            if (data_)
                data_->CopyStatus(status.data());
            // The texts go out after the status is taken and before it is sent: whatever was
            // said before a change (a scan's "Cancelled" before its end, a fault before the
            // reading that shows it) reaches the GUI no later than the status that shows it, so
            // a GUI that closes its links once the status says so has heard it.
            PassQueuedTexts(comm_->TextsHeld());
            comm_->SendStatus(status.data(), sendTime);
        } else {
            PrintQueuedTexts();
            thread_.SleepFor(kRetryMs);
        }

        // A pending emergency packet waits for the pass in which the GUI is connected. The flags
        // are copied under the lock and sent outside it, so no logger waits for the network.
        if (connected && emergencyPending_.exchange(false)) {
            std::array<uint8_t, 9> flags;
            {
                std::lock_guard lock(queueLock_);
                flags = emergencyFlags_;
            }
            comm_->SendEmergency(flags);
        }
        // The scan log likewise: copied under the lock, sent outside it.
        if (connected && scanLogPending_.exchange(false)) {
            const ScanLogPacket packet = PendingScanLog();
            comm_->SendScanLog(packet);
        }
        thread_.SleepFor(kStatusPeriodMs);
    }

    // The queue is no longer drained: the exit text goes out directly.
    const std::string exitText = "Exiting Status Thread";
    if (!(comm_ && comm_->SendText(kLevelError, exitText))) {
        std::printf("%s\n", exitText.c_str());
        std::fflush(stdout);
    }
}

void StatusReporter::SetScanLog(std::string_view path, const TimeTag& time, const ScannerCFG& scanner,
                                const DigitizerCFG& digitizer, const ProcessingCFG& processing, const EnvCFG& env,
                                const PanTiltCFG& panTiltPosition, const PitchRollBlock& pitchRoll)
{
    {
        std::lock_guard lock(queueLock_);
        scanLog_.SetScanLog(path, time, scanner, digitizer, processing, env, panTiltPosition, pitchRoll);
    }
    scanLogPending_ = true;
}

ScanLogPacket StatusReporter::PendingScanLog() const
{
    std::lock_guard lock(queueLock_);
    return scanLog_;
}
