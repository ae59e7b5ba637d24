/*
 * Runs the server end of three loopback TCP links, with an accept thread for each. The control
 * link's thread also answers requests, while text and laser data go out from the caller's thread
 * or the stream thread, which read the acknowledgements on the same socket. lock_ guards the
 * current sockets and the recorded requests; a sender takes a shared copy of the socket under it
 * and blocks with the lock released. Kill ends the accept threads but leaves a stream thread
 * running.
 */
#include "tests/support/NXFakeHead.h"

#include "tests/support/BoundedWait.h"
#include "tests/support/FreePorts.h"

#include <algorithm>
#include <cstring>
#include <sys/socket.h>

NXFakeHead::NXFakeHead() : base_(FreeLoopbackPorts(3)) {}

bool NXFakeHead::Start()
{
    if (base_ == 0 || running_.load())
        return false;
    // All three ports listen before a thread starts, so once Start returns true a client may
    // connect in whatever order. If one port fails, Kill closes those already opened.
    for (Link* link : {&data_, &control_, &text_}) {
        const uint16_t port = link == &data_ ? DataPort() : link == &control_ ? ControlPort() : TextPort();
        link->listener = platform::Socket::Listen("127.0.0.1", port, 1);
        if (!link->listener) {
            Kill();
            return false;
        }
    }
    running_ = true;
    for (Link* link : {&data_, &control_, &text_})
        link->thread = std::thread([this, link] { AcceptLoop(*link); });
    return true;
}

void NXFakeHead::Kill()
{
    // The order matters: the flag goes down first, the shutdowns then wake threads blocked in
    // Accept or a receive, and only then are they joined. Joining under lock_ would deadlock with
    // an accept thread that needs it. The listener is used without the lock, so it is released
    // after the join.
    running_ = false;
    for (Link* link : {&data_, &control_, &text_}) {
        if (link->listener)
            link->listener->Shutdown();
        if (auto socket = Current(*link))
            socket->Shutdown();
    }
    for (Link* link : {&data_, &control_, &text_}) {
        if (link->thread.joinable())
            link->thread.join();
        std::lock_guard lock(lock_);
        link->listener.reset();
        link->current.reset();
    }
}

std::shared_ptr<platform::Socket> NXFakeHead::Current(const Link& link) const
{
    std::lock_guard lock(lock_);
    return link.current;
}

void NXFakeHead::AcceptLoop(Link& link)
{
    while (running_.load()) {
        // The control link is served inside this loop, so a second control connection waits until
        // the first ends. The data and text loops come straight back here, and a newer connection
        // replaces the older.
        std::shared_ptr<platform::Socket> socket = link.listener->Accept();
        // A connection that came while frozen waits, as in the listening socket's backlog.
        WhileFrozen();
        if (!socket || !running_.load())
            return;
        socket->SetNoDelay(true);
        bool broken = false;
        {
            std::lock_guard lock(lock_);
            if (link.current)
                link.current->Shutdown();
            accepted_.push_back(link.name);
            // With breakNext_ 2 for "data", the next two data connections are broken and the third
            // becomes current. Broken ones are already in accepted_, so Accepts counts them, but
            // no sender can pick them up.
            if (link.name == breakLink_ && breakNext_ > 0) {
                --breakNext_;
                link.current.reset();
                BreakSocket(socket, breakHow_);
                broken = true;
            } else {
                link.current = socket;
            }
        }
        if (broken)
            continue;
        if (&link == &control_)
            ServeControl(socket);
    }
}

void NXFakeHead::ServeControl(const std::shared_ptr<platform::Socket>& socket)
{
    socket->SetReceiveTimeout(100);
    NXSensorStatusACKPacket status;
    NXSensorCalACKPacket calibration;
    NXGuiCFGACKPacket configAck;
    NXGainACKPacket gainAck;
    while (running_.load()) {
        WhileFrozen();
        std::array<uint8_t, NXPacketHeader::kSize> bytes{};
        uint16_t error = 0;
        size_t got = 0;
        if (!socket->ReceiveExact(bytes, &error, &got)) {
            // A time-out with nothing read is an idle link, and the loop looks at running_ and the
            // freeze again. After, say, 3 header bytes a retry would start in mid-header with an
            // empty buffer, so the connection is given up.
            if (error == platform::kSocketTimedOut && got == 0)
                continue;
            return;  // the GUI went away: accept the next connection
        }
        const NXPacketHeader header = NXPacketHeader::Read(bytes);
        // A body may trail its header, so its read gets 2 seconds in place of the idle 100 ms.
        socket->SetReceiveTimeout(2000);
        bool ok = true;
        switch (header.id) {
        case NX_STATUS_REQ: {
            const uint32_t count = ++statusRequests_;
            status.Data()[nxstatus::kInitialised] = 1;
            status.Data()[nxstatus::kControlConnection] = 1;
            status.Data()[nxstatus::kDataConnection] = 1;
            std::memcpy(status.Data().data() + nxstatus::kStatusRequestCount, &count, 4);
            {
                std::lock_guard lock(lock_);
                std::memcpy(status.Data().data() + nxstatus::kFaultBits, &faultWord_, 2);
                const bool on = laserReport_ == LaserReport::FollowConfigs ? laserOn_ : laserReport_ == LaserReport::On;
                status.Data()[nxstatus::kLaserState] = on ? 1 : 0;
                status.Data()[nxstatus::kGainCode] = reportedCode_;
            }
            ok = socket->SendAll(status.Bytes());
            break;
        }
        case NX_CAL_REQ: {
            {
                std::lock_guard lock(lock_);
                requests_.push_back(header.id);
                std::memcpy(calibration.GetData(), calibration_.data(), calibration_.size());
            }
            ok = socket->SendAll(calibration.Bytes());
            break;
        }
        case NX_GUI_CFG: {
            std::array<uint8_t, NXGuiConfig::kSize> data{};
            ok = socket->ReceiveExact(data);
            if (ok) {
                std::lock_guard lock(lock_);
                requests_.push_back(header.id);
                configs_.push_back(NXGuiConfig::Read(data));
                const NXGuiConfig& config = configs_.back();
                // Each configuration decides afresh: start 1 with emergencyStop 0 turns the laser
                // on; start 1 with emergencyStop 1, or start 0, turns it off.
                laserOn_ = config.emergencyStop == 0 && config.start == 1;
            }
            ok = ok && socket->SendAll(configAck.Bytes());
            break;
        }
        case NX_GAIN: {
            std::array<uint8_t, 1> data{};
            ok = socket->ReceiveExact(data);
            if (ok) {
                std::lock_guard lock(lock_);
                requests_.push_back(header.id);
                gains_.push_back(data[0]);
            }
            // A refused gain leaves ok true: the code is recorded and the link stays up, only the
            // answer is left out.
            ok = ok && (refuseGain_.load() || socket->SendAll(gainAck.Bytes()));
            break;
        }
        default:
            ok = false;  // a request this head does not know drops the link, as NX_EC does
            break;
        }
        socket->SetReceiveTimeout(100);
        if (!ok) {
            socket->Shutdown();
            return;
        }
    }
}

std::vector<std::string> NXFakeHead::Accepted() const
{
    std::lock_guard lock(lock_);
    return accepted_;
}

std::vector<uint16_t> NXFakeHead::ControlRequests() const
{
    std::lock_guard lock(lock_);
    return requests_;
}

std::vector<NXGuiConfig> NXFakeHead::Configs() const
{
    std::lock_guard lock(lock_);
    return configs_;
}

std::vector<uint8_t> NXFakeHead::Gains() const
{
    std::lock_guard lock(lock_);
    return gains_;
}

void NXFakeHead::SetCalibration(const std::array<uint8_t, 450>& block)
{
    std::lock_guard lock(lock_);
    calibration_ = block;
}

bool NXFakeHead::DataConnected() const
{
    return Current(data_) != nullptr;
}

bool NXFakeHead::TextConnected() const
{
    return Current(text_) != nullptr;
}

// Reads a header and no body, so it suits acknowledgements without data. Two callers at once on
// one link could take each other's answers: do not call SendLaserData while a stream runs.
bool NXFakeHead::ReadAck(platform::Socket& socket, uint16_t id, Duration timeout)
{
    socket.SetReceiveTimeout(static_cast<uint32_t>(timeout.count()));
    std::array<uint8_t, NXPacketHeader::kSize> bytes{};
    return socket.ReceiveExact(bytes) && NXPacketHeader::Read(bytes).id == id;
}

bool NXFakeHead::SendText(uint8_t level, const std::string& text, Duration timeout)
{
    std::shared_ptr<platform::Socket> socket;
    if (!WaitUntil([&] { return (socket = Current(text_)) != nullptr; }, timeout))
        return false;
    NXTextPacket packet;
    packet.SetMessage(level, text);
    return socket->SendAll(packet.Bytes()) && ReadAck(*socket, NX_TEXT_ACK, timeout);
}

bool NXFakeHead::SendLaserData(const std::vector<uint8_t>& packet, Duration timeout, bool waitAck)
{
    std::shared_ptr<platform::Socket> socket;
    if (!WaitUntil([&] { return (socket = Current(data_)) != nullptr; }, timeout))
        return false;
    // Without waitAck, an acknowledgement that does come stays in the socket, and the next ReadAck
    // on this link reads it first.
    return socket->SendAll(packet) && (!waitAck || ReadAck(*socket, NX_ACK, timeout));
}

bool NXFakeHead::DataLinkDroppedByGui(Duration timeout)
{
    // No current link counts as dropped. Bytes still arriving are discarded, and each receive gets
    // the full time-out, so incoming data extends the wait.
    const auto socket = Current(data_);
    if (!socket)
        return true;
    socket->SetReceiveTimeout(static_cast<uint32_t>(timeout.count()));
    std::array<uint8_t, 64> scratch{};
    for (;;) {
        uint16_t error = 0;
        const long n = socket->ReceiveSome(scratch, &error);
        if (n == 0)
            return true;
        if (n < 0)
            return error != platform::kSocketTimedOut;
    }
}

void NXFakeHead::ResetTextLink()
{
    std::shared_ptr<platform::Socket> socket;
    {
        std::lock_guard lock(lock_);
        // Moved out, not copied: the reset is sent when the last owner lets go, so the head must
        // not keep a reference. A SendText still under way holds one and delays it.
        socket = std::move(text_.current);
    }
    if (socket)
        BreakSocket(socket, Break::Reset);
}

void NXFakeHead::BreakSocket(const std::shared_ptr<platform::Socket>& socket, Break how)
{
    switch (how) {
    case Break::Close:
        socket->Shutdown();
        break;
    case Break::Reset: {
        const linger abortive{1, 0};
        ::setsockopt(socket->Fd(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        // The descriptor closes with its last owner: with linger 0 that sends the reset.
        break;
    }
    case Break::BadPacket: {
        // A text packet on the data link: the GUI refuses its id and drops the link.
        NXTextPacket packet;
        packet.SetMessage(0, "not laser data");
        socket->SendAll(packet.Bytes());
        break;
    }
    }
}

void NXFakeHead::BreakDataLink(Break how)
{
    std::shared_ptr<platform::Socket> socket;
    {
        std::lock_guard lock(lock_);
        socket = std::move(data_.current);
    }
    if (socket)
        BreakSocket(socket, how);
}

void NXFakeHead::BreakNextLinks(const std::string& link, int count, Break how)
{
    std::lock_guard lock(lock_);
    breakLink_ = link;
    breakNext_ = count;
    breakHow_ = how;
}

int NXFakeHead::Accepts(const std::string& link) const
{
    std::lock_guard lock(lock_);
    return static_cast<int>(std::count(accepted_.begin(), accepted_.end(), link));
}

void NXFakeHead::StartStream(PacketMaker maker, Duration period)
{
    // Assigning to a std::thread that is still joinable ends the process, so an old stream is
    // joined first. The flag must be true again before the new thread tests it.
    StopStream();
    streaming_ = true;
    stream_ = std::thread([this, maker = std::move(maker), period] { StreamLoop(maker, period); });
}

void NXFakeHead::StopStream()
{
    streaming_ = false;
    if (stream_.joinable())
        stream_.join();
}

void NXFakeHead::StreamLoop(PacketMaker maker, Duration period)
{
    uint32_t n = 0;
    std::vector<uint8_t> packet = maker(n);
    // A new packet is made only after an acknowledgement. If the link breaks under packet 0,
    // packet 0 goes out again on the next link; once acknowledged, streamAcked_ rises by 1 and
    // maker(1) follows. With no data link, as after Kill, the loop sleeps and tries again.
    while (streaming_.load()) {
        if (const auto socket = frozen_.load() ? nullptr : Current(data_)) {
            // A packet that was not acknowledged goes out again on the next link, as the head's
            // sender keeps a packet until the GUI took it.
            if (socket->SendAll(packet) && ReadAck(*socket, NX_ACK, Duration(2000))) {
                ++streamAcked_;
                packet = maker(++n);
            }
        }
        std::this_thread::sleep_for(period);
    }
}

void NXFakeHead::SetFaultWord(uint16_t word)
{
    std::lock_guard lock(lock_);
    faultWord_ = word;
}

void NXFakeHead::SetLaserReport(uint8_t code, LaserReport state)
{
    std::lock_guard lock(lock_);
    reportedCode_ = code;
    laserReport_ = state;
}

void NXFakeHead::WhileFrozen() const
{
    // Kill clears running_, which frees threads held here even if the freeze is not lifted;
    // otherwise its join would hang.
    while (frozen_.load() && running_.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
