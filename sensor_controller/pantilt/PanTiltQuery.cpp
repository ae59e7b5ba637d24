/*
 * Finds out which pan-tilt model is connected by powering the unit, asking it questions in two
 * command languages and counting the good answers. Identify starts the probe on its own thread and
 * waits on the calling thread, giving up after about 81 seconds. The probe hands back its result
 * through model_ and found_ and clears running_ last, which is what Identify watches. quit_ cuts
 * the waits on both threads short and, once set, is not cleared here. CreateDriver then turns a
 * model number into an attached driver that the caller owns.
 */
#include "sensor_controller/pantilt/PanTiltQuery.h"

#include "platform/Clock.h"
#include "sensor_controller/core/PanTilt.h"
#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/core/StatusReporter.h"
#include "sensor_controller/pantilt/PanTiltSidus250.h"
#include "sensor_controller/pantilt/PanTiltSidus250MKII.h"
#include "sensor_controller/pantilt/PanTiltSidus260.h"
#include "sensor_controller/pantilt/PanTiltSidus350.h"
#include "sensor_controller/pantilt/PanTiltSidus350MKII.h"
#include "sensor_controller/pantilt/PanTiltSidus360.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// While a probe runs the unit is powered and nothing else; after it, nothing. (The status bits
// 0x0B/0x0A once written here would show the GUI a "homing" unit that is not there.)
constexpr uint8_t kProbing = PANTILT_POWERED;
constexpr uint8_t kIdle = 0x00;
// Counted in waits of about one second, each made of 40 slices of 25 ms: the stand-by message
// comes at 40 and the wait is given up at 81.
constexpr int kStillQueryingWaits = 40;
constexpr int kMaxWaits = 81;
constexpr uint32_t kWaitSliceMs = 25;  // how often a wait looks at the stop

}  // namespace

PanTiltQuery::PanTiltQuery() = default;

PanTiltQuery::~PanTiltQuery()
{
    // Set first so that the probe's pauses end within a slice. The join must come before the port
    // is closed and the members go, because the probe thread uses them until its end.
    quit_ = true;
    if (thread_) {
        thread_->RequestStop();
        thread_->Join();
    }
    port_.Close();
}

void PanTiltQuery::Attach(SensorData* data)
{
    data_ = data;
    if (data_ && data_->GetStatus())
        SetLogger(data_->GetStatus());
}

void PanTiltQuery::SetLogger(MessageSink* logger)
{
    logger_ = logger;
    factory_.SetLogger(logger);
}

uint8_t PanTiltQuery::ModelType(int model)
{
    // Indexed by the Model values, so the order must follow that enum. The MKII models at 4 and 5
    // report the same types as 0 and 2, and kNone (6) falls outside the table.
    static constexpr uint8_t kTypes[] = {PT_TYPE_PAN_TILT, PT_TYPE_SS260, PT_TYPE_PAN_ONLY,
                                         PT_TYPE_SS360,    PT_TYPE_PAN_TILT, PT_TYPE_PAN_ONLY};
    return model >= 0 && model < 6 ? kTypes[model] : static_cast<uint8_t>(PT_TYPE_NONE);
}

std::unique_ptr<PanTilt> PanTiltQuery::CreateDriver(int model, SensorData* data)
{
    std::unique_ptr<PanTilt> driver;
    switch (model) {
    case kSS250: driver = std::make_unique<PanTiltSidus250>(); break;
    case kSS260: driver = std::make_unique<PanTiltSidus260>(); break;
    case kSS350: driver = std::make_unique<PanTiltSidus350>(); break;
    case kSS360: driver = std::make_unique<PanTiltSidus360>(); break;
    case kSS250MKII: driver = std::make_unique<PanTiltSidus250MKII>(); break;
    case kSS350MKII: driver = std::make_unique<PanTiltSidus350MKII>(); break;
    default: return nullptr;
    }
    driver->Attach(data);
    return driver;
}

void PanTiltQuery::SetRotator(bool on)
{
    if (data_ && data_->GetScannerControl())
        data_->GetScannerControl()->EnableRotator(on);
}

void PanTiltQuery::WriteStatus(uint8_t bits)
{
    if (data_)
        data_->SetPanTiltStatus(bits);
}

bool PanTiltQuery::Pause(uint32_t ms)
{
    // A pause of 60 ms runs as 25, 25 and 10. The minimum keeps the unsigned remainder from
    // wrapping below zero.
    while (ms > 0 && !quit_) {
        const uint32_t step = std::min(ms, kWaitSliceMs);
        platform::Sleep(step);
        ms -= step;
    }
    return !quit_;
}

bool PanTiltQuery::Identify(uint8_t& model)
{
    if (quit_)
        return false;
    // Refused before the status is written, so the bits of a unit in use stay as they are.
    if (data_ && data_->IsPanTiltPowered()) {
        if (logger_)
            logger_->LogMessage("Pan Tilt Unit Already Powered on");
        return false;
    }
    if (running_) {
        // The previous probe timed out and is still finishing; it owns the port.
        if (logger_)
            logger_->LogMessage("Pan Tilt Query Timed out, please retry");
        return false;
    }
    WriteStatus(kProbing);
    found_ = false;
    // Set here and not left to the probe thread, since the wait loop below would otherwise see
    // false before that thread had begun and take the probe for finished.
    running_ = true;
    // A thread object is still here when an earlier probe overran. With running_ false that probe
    // is past its last step, so the join is short.
    if (thread_)
        thread_->Join();
    thread_ = std::make_unique<Thread>("PanTiltQuery Thread", 0, Thread::kDefaultStackSize);
    if (!thread_->Start(&PanTiltQuery::Entry, this)) {
        running_ = false;
        WriteStatus(kIdle);
        return false;
    }
    for (int waits = 1; running_ && !quit_; ++waits) {
        // A second per count, in slices, so a stop is seen at once.
        for (uint32_t waited = 0; waited < 1000 && running_ && !quit_; waited += kWaitSliceMs)
            platform::Sleep(kWaitSliceMs);
        if (!running_ || quit_)
            break;
        if (waits == kStillQueryingWaits && logger_)
            logger_->LogMessage("Still Querying Pan Tilt Unit, Stand By...");
        if (waits >= kMaxWaits) {
            if (logger_)
                logger_->LogMessage("Pan Tilt Query Timed out, please retry");
            break;
        }
    }
    // A probe that ended, or one the controller's stop cuts short, is joined here: its last
    // steps switch the rotator line off through the scanner and log, and the teardown frees both
    // once the command thread that waits here is joined. (Only a probe that overran its time is
    // left running; it still owns the port, and the next probe waits for it.)
    if (!running_ || quit_) {
        thread_->Join();
        thread_.reset();
    }
    // quit_ counts as well as found_, because a cancel during the tilt question leaves its count
    // below 3 and the probe then settles on a pan-only model.
    if (!found_ || quit_)
        return false;
    model = model_.load();
    return true;
}

void PanTiltQuery::Entry(void* self)
{
    static_cast<PanTiltQuery*>(self)->QueryPanTiltModel();
}

// Asks one question up to five times and adds the good replies to `counter`, which the caller
// keeps between rounds. Three good replies in total settle it: two in the first round and one in
// the second are enough. Returns the running total, not the count of this call.
int PanTiltQuery::Ask(const char* command, uint32_t pauseMs, uint32_t readWaitMs, bool servo, const char* prefix,
                      int& counter)
{
    bool anyGood = false;
    for (int tries = 0; tries < 5 && !quit_; ++tries) {
        if (!Pause(pauseMs))
            break;
        std::string reply;
        bool readOk = false;
        {
            // Held over write, wait and read, so that no other command comes between the question
            // and its reply.
            auto line = port_.Lock();
            port_.Write(command, true);
            const auto waitStart = std::chrono::steady_clock::now();
            if (Pause(readWaitMs))
                port_.AwaitReply(waitStart, readWaitMs);
            readOk = port_.Read(reply, 64);
        }
        if (reply.size() > 63)
            reply.resize(63);
        bool good = false;
        if (readOk && !servo) {
            // The four bytes must stand at the very start of the reply; anything in front of them
            // makes the try fail.
            good = reply.size() >= 4 && std::memcmp(reply.data(), "\xFF/0`", 4) == 0;
        } else if (readOk) {
            // The reply is text: what follows a zero byte does not count.
            reply.resize(std::strlen(reply.c_str()));
            const std::size_t at = reply.find(prefix);
            // In a reply shaped like "#AMRL000000R" the prefix fills places 0 to 4 and six
            // characters fill 5 to 10, so the R stands at 11. Text before the prefix is allowed,
            // and a reply cut off before the R is not counted.
            good = at != std::string::npos && at + 11 < reply.size() && reply[at + 11] == 'R';
        }
        if (good) {
            ++counter;
            anyGood = true;
        }
        if (counter > 2)
            break;
        // A silent unit costs three tries instead of five; one good reply in this call earns the
        // remaining two.
        if (tries == 2 && !anyGood)
            break;
    }
    return counter;
}

void PanTiltQuery::QueryPanTiltModel()
{
    found_ = false;
    model_ = kNone;
    running_ = true;
    std::string portName, settings;
    factory_.Read(false);
    const bool haveKeys = factory_.FileRead() && factory_.GetString("PANTILT_COMM_PORT", portName) &&
                          factory_.GetString("PANTILT_COMM_CFG", settings);
    bool portOpen = false;
    if (haveKeys) {
        WriteStatus(kProbing);
        SetRotator(true);
        std::printf("Querying P/T Unit...\n");
        std::fflush(stdout);
        if (logger_)
            logger_->LogMessage("Stand by, Querying Pan Tilt Unit...");
        // Gives the unit a second under power before the port is opened and the first question
        // sent.
        Pause(1000);
        PanTiltPort::OpenMessages messages;
        messages.open = "ERROR Pan Query: opening %s";
        messages.openError = "Pan Tilt Query Failed with error %d";
        // Up to three attempts with a second after each failure, in case the port cannot be opened
        // straight after power-on.
        for (int attempt = 0; attempt < 3 && !portOpen && !quit_; ++attempt) {
            PanTiltPort::OpenMessages openOnly;
            openOnly.open = messages.open;
            openOnly.openError = messages.openError;
            openOnly.getState = "Pan Tilt Query GetCommState failed with error %d";
            openOnly.setState = "Pan Tilt Query SetCommState failed with error %d";
            openOnly.setup = "Pan Tilt SetupComm failed with error %d";
            portOpen = port_.Open(portName, settings, 0, logger_, openOnly);
            if (!portOpen)
                Pause(1000);
        }
    } else {
        Pause(1000);
    }
    if (portOpen) {
        // Whatever arrived before the first question is thrown away, so it cannot be mistaken for
        // the start of a reply.
        port_.Drain(64);
        // Declared outside the rounds so that good replies add up over both of them.
        int stepPan = 0, stepTilt = 0, servoPan = 0, servoTilt = 0;
        for (int round = 0; round < 2 && model_ == kNone && !quit_; ++round) {
            if (Ask("/1?\r", 250, 100, false, nullptr, stepPan) > 2) {
                // The pan axis has answered by now, so the tilt axis decides: fewer than three
                // good replies means a pan-only unit. The servo branch below works the same way,
                // and these two branches name only the SS250, SS350 and their MKII models.
                if (Ask("/2?\r", 500, 100, false, nullptr, stepTilt) < 3) {
                    model_ = kSS350;
                    if (logger_)
                        logger_->LogMessage("   Found SS350 Relative Pan Unit");
                } else {
                    model_ = kSS250;
                    if (logger_)
                        logger_->LogMessage("   Found SS250 Relative Pan Tilt Unit");
                }
                break;
            }
            if (Ask("#AMRL000000R\r\n", 500, 250, true, "#AMRL", servoPan) > 2) {
                if (Ask("$AMRL000000R\r\n", 500, 250, true, "$AMRL", servoTilt) < 3) {
                    model_ = kSS350MKII;
                    if (logger_)
                        logger_->LogMessage("   Found SS350MKII Relative Pan");
                } else {
                    model_ = kSS250MKII;
                    if (logger_)
                        logger_->LogMessage("   Found SS250MKII Relative Pan Tilt");
                }
                break;
            }
        }
    }
    // Reached on success, failure and cancel alike, so the port is closed, the rotator line
    // switched off and the status set to idle however the probe went.
    port_.Close();
    SetRotator(false);
    WriteStatus(kIdle);
    if (model_ == kNone) {
        // A probe cut short by the controller's stop found nothing, but no unit failed.
        if (!quit_)
            Log(logger_, kLevelError, "ERROR! Pan Tilt unit not recognized");
    } else {
        found_ = true;
    }
    // Must stay the last step: once Identify sees it false, it reads found_ and model_ and joins
    // this thread, and a later Identify may start a new probe on the same port.
    running_ = false;
}
