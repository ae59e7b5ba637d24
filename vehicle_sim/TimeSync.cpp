/*
 * Relays GPS time sentences from one serial port to at most two UDP links on a thread of its own.
 * Init checks and opens everything on the caller's thread and starts the relay thread last; from
 * then on Run owns the port, the sockets and the framing state until the destructor has joined it.
 * Each round of Run repairs lost links, reads a block of bytes and feeds them singly to
 * HandleByte, which passes a whole sentence to Send. Other threads read the last sentence under
 * textMutex_ and the two counters as atomics.
 */
#include "vehicle_sim/TimeSync.h"

#include "devices/ZdaSentence.h"
#include "platform/ComPort.h"
#include "vehicle_sim/StatusLog.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <span>

extern char** environ;

namespace tarvo {

TimeSync::TimeSync(StatusLog& log) : log_(log)
{
    // Links start out as number 1; the number selects the socket error text and names the link in
    // the lost and restored messages.
    linkB_.number = 2;
}

TimeSync::~TimeSync()
{
    // The thread must have ended before anything is closed, since Run uses the port and the
    // sockets without a lock.
    thread_.RequestStop();
    thread_.Join();
    CloseAll();
}

void TimeSync::CloseAll()
{
    serial_.Close();
    linkA_.socket.Close();
    linkA_.ready = false;
    linkB_.socket.Close();
    linkB_.ready = false;
}

std::vector<int> TimeSync::ListComPorts()
{
    std::vector<int> ports;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        if (!text.starts_with("KVD_COM"))
            continue;
        const size_t equals = text.find('=');
        if (equals == std::string_view::npos)
            continue;
        // "KVD_COM" has 7 characters, so the digits run from index 7 to the equals sign: in
        // KVD_COM12=/dev/ttyS4 the sign stands at 9, and substr(7, 2) gives COM12.
        const std::string name = "COM" + std::string(text.substr(7, equals - 7));
        const int number = platform::ComPortNumber(name);
        // With an error_code, exists reports a failed lookup as false instead of throwing, so a
        // bad entry merely drops out of the list.
        std::error_code ec;
        if (number > 0 && std::filesystem::exists(std::string(text.substr(equals + 1)), ec))
            ports.push_back(number);
    }
    std::sort(ports.begin(), ports.end());
    return ports;
}

bool TimeSync::SetUpLink(Link& link)
{
    if (link.address.empty())
        return true;  // a disabled head: never sent to, never reported
    if (!devices::IsDottedIPv4(link.address)) {
        log_.LogTyped(StatusLog::kError, "Error: Time Sync, not an IPv4 address: %s\n", link.address.c_str());
        return false;
    }
    uint16_t error = 0;
    if (!link.socket.Open(&error)) {
        if (link.number == 1)
            log_.LogTyped(StatusLog::kError, "Error creating UDP socket 1, error: %d\n", error);
        else
            log_.LogTyped(StatusLog::kError, "Error creating UDP socket 2, error: %d\n", error);
        return false;
    }
    link.ready = true;
    return true;
}

bool TimeSync::Init(const std::string& portName, const std::string& addressA, int32_t portA,
                    const std::string& addressB, int32_t portB)
{
    if (thread_.IsStarted()) {
        // The relay already owns its port: a second start opens nothing and keeps it running.
        log_.LogTyped(StatusLog::kError, "ERROR: Time Sync, opening port: %s\n", portName.c_str());
        log_.LogTyped(StatusLog::kError, "Error: Time Sync reading cfg - GPS_SYNC_CLOCK\n");
        return false;
    }
    linkA_.address = addressA.substr(0, 127);
    linkB_.address = addressB.substr(0, 127);
    // Tested as 32-bit values before the narrowing, because the cast alone would turn 67543 into
    // 2007.
    bool ok = (portA >= 0 && portA <= 65535) && (portB >= 0 && portB <= 65535);
    linkA_.port = static_cast<uint16_t>(ok ? portA : 0);
    linkB_.port = static_cast<uint16_t>(ok ? portB : 0);
    if (!ok)
        log_.LogTyped(StatusLog::kError, "Error: Time Sync, time port out of range: %d, %d\n", portA, portB);

    if (ok && (portName.empty() || !serial_.Open(platform::MapComPort(portName)))) {
        log_.LogTyped(StatusLog::kError, "ERROR: Time Sync, opening port: %s\n", portName.c_str());
        ok = false;
    }
    if (ok) {
        platform::LineSettings line;
        line.baudRate = kBaudRate;
        if (!serial_.Configure(line)) {
            log_.LogTyped(StatusLog::kError, "Error: Time Sync SetCommState failed with error: %d\n", serial_.LastError());
            ok = false;
        } else {
            // Run counts on Read coming back with no bytes on a quiet line; a read that blocked
            // there would hold up both the silence report and a stop request.
            serial_.SetReadTimeouts({platform::kMaxDword, platform::kMaxDword, 50});
            serial_.Purge();
        }
    }
    ok = ok && SetUpLink(linkA_);
    ok = ok && SetUpLink(linkB_);
    if (!ok) {
        log_.LogTyped(StatusLog::kError, "Error: Time Sync reading cfg - GPS_SYNC_CLOCK\n");
        CloseAll();
        return false;
    }
    if (!thread_.Start(&TimeSync::ThreadEntryPoint, this)) {
        CloseAll();
        return false;
    }
    for (const Link* link : {&linkA_, &linkB_})
        if (!link->address.empty())
            log_.Log("Broadcasting UDP Time String to %s\n", link->address.c_str());
    return true;
}

std::string TimeSync::GetLastSentence() const
{
    std::lock_guard lock(textMutex_);
    return lastSentence_;
}

void TimeSync::ThreadEntryPoint(void* self)
{
    static_cast<TimeSync*>(self)->Run();
}

// A link that has an address but is not ready was closed by a failed send. The retry runs on the
// relay thread, with a pause of one second between tries, so no serial input is read until the
// socket opens or a stop is requested.
void TimeSync::CheckLinks()
{
    for (Link* link : {&linkA_, &linkB_}) {
        if (link->address.empty() || link->ready)
            continue;
        log_.LogTyped(StatusLog::kError, "Time Sync ZDA TCP %d Lost Comms\n", link->number);
        while (!thread_.StopRequested() && !SetUpLink(*link))
            thread_.SleepFor(kLinkRetryMs);
        if (link->ready)
            log_.Log("Time Sync ZDA TCP %d comms initialized\n", link->number);
    }
}

void TimeSync::Run()
{
    stopwatch_.Start();
    // What stood in the serial input before the relay started is old: drop it.
    std::array<uint8_t, 1024> drain{};
    // The count starts at 1 only to let the first read happen; an empty or failed read ends the
    // loop.
    for (size_t count = 1; count > 0 && !thread_.StopRequested();)
        if (!serial_.Read(drain, count))
            break;

    std::array<uint8_t, 64> chunk{};
    while (!thread_.StopRequested()) {
        CheckLinks();
        size_t count = 0;
        if (!serial_.Read(chunk, count)) {
            // An unplugged adapter: read as silence, paced.
            count = 0;
            thread_.SleepFor(50);
        }
        for (size_t i = 0; i < count; ++i)
            HandleByte(chunk[i]);
        // Restarting the stopwatch spaces the reports 5 s apart instead of giving one per empty
        // read. Until the first line feed has been seen, silence is not reported.
        if (count == 0 && !awaitingFirstSync_ && stopwatch_.GetElapsedSeconds() > kSilenceSeconds) {
            log_.LogTyped(StatusLog::kError, "Error: Time Sync, NO Serial ZDA present\n");
            ++silenceReports_;
            stopwatch_.Start();
        }
    }
}

void TimeSync::HandleByte(uint8_t byte)
{
    if (syncing_) {
        // Everything before the first line feed is the tail of a sentence.
        if (byte == '\n') {
            syncing_ = false;
            awaitingFirstSync_ = false;
            log_.Log("completed sync...\n");
            stopwatch_.Start();
        }
        return;
    }
    if (byte == '$')
        frame_.clear();  // a sentence starts here, whatever came before
    if (frame_.empty() && byte != '$')
        return;  // noise between sentences
    frame_.push_back(static_cast<char>(byte));
    if (byte == '\n') {
        // Length, line end and checksum must all hold; a sentence that lost a byte already fails
        // on its length. The datagram then leaves off the closing CR LF, 36 of 38 bytes.
        const bool whole = frame_.size() == devices::zda::kSentenceBytes && frame_.ends_with("\r\n") &&
                           devices::zda::ChecksumValid(frame_);
        if (whole) {
            Send(frame_.substr(0, devices::zda::kDatagramBytes));
            stopwatch_.Start();
        }
        frame_.clear();
    } else if (frame_.size() > devices::zda::kSentenceBytes) {
        frame_.clear();  // no sentence of ours is that long
    }
}

void TimeSync::Send(const std::string& text)
{
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    bool any = false;
    for (Link* link : {&linkA_, &linkB_}) {
        if (link->address.empty() || !link->ready)
            continue;
        uint16_t error = 0;
        // A failed send only marks the link; CheckLinks reopens it in Run's next round, and this
        // sentence is not repeated for that head.
        if (!link->socket.SendTo(link->address, link->port, bytes, &error)) {
            link->socket.Close();
            link->ready = false;
            continue;
        }
        any = true;
    }
    // A sentence counts once even when both links took it, and not at all when neither did, so
    // with both heads disabled the last sentence stays empty.
    if (any) {
        std::lock_guard lock(textMutex_);
        lastSentence_ = text.substr(0, 127);
        ++sent_;
    }
}

}  // namespace tarvo
