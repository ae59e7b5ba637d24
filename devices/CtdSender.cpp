/*
 * Runs the sending end of the CTD link on its own thread: connect, draw a packet, publish its
 * values, send, pause, and go back to connecting after a failed send. Stop and the thread
 * coordinate through the stop request and the socket mutex. The forced value and the sending
 * switch are atomics, so they can change while the loop runs.
 */
#include "devices/CtdSender.h"

#include "utils/MessageSink.h"

CtdSender::CtdSender(MessageSink* log) : log_(log) {}

CtdSender::~CtdSender()
{
    Stop();
}

bool CtdSender::Init(const std::string& address, uint16_t port)
{
    // The running thread reads address_ and port_ without a lock, so they must not change under
    // it.
    if (thread_.IsStarted())
        return false;
    address_ = address;
    port_ = port;
    return thread_.Start(&CtdSender::ThreadEntryPoint, this);
}

void CtdSender::Stop()
{
    // Requested before the lock is taken: Connect tests the request under the same lock, so a new
    // socket is either shut down here or never installed.
    thread_.RequestStop();
    {
        std::lock_guard lock(socketMutex_);
        if (socket_)
            socket_->Shutdown();  // wakes a send blocked on a full link
    }
    thread_.Join();
    Disconnect();
}

void CtdSender::SetForced(float temperature)
{
    // Stored before the flag, so a sender that sees forced_ set does not load the initial 0.
    forcedTemperature_ = temperature;
    forced_ = true;
}

void CtdSender::GetValues(float& temperature, float& salinity, float& pressure) const
{
    std::lock_guard lock(valuesMutex_);
    temperature = temperature_;
    salinity = salinity_;
    pressure = pressure_;
}

CtdPacket CtdSender::NextPacket()
{
    if (forced_)
        return CtdPacket(static_cast<double>(forcedTemperature_.load()), 0.0, 0.0);
    // Three draws in this order; each gives 0, 1 or 2 above the working point.
    const double pressure = 500.0 + static_cast<double>(random_() % 3);
    const double salinity = 30.0 + static_cast<double>(random_() % 3);
    const double temperature = 10.0 + static_cast<double>(random_() % 3);
    // Drawn into locals first, because C++ leaves the evaluation order of call arguments
    // unspecified.
    return CtdPacket(temperature, salinity, pressure);
}

void CtdSender::ThreadEntryPoint(void* self)
{
    static_cast<CtdSender*>(self)->SendLoop();
}

bool CtdSender::Connect()
{
    std::unique_ptr<platform::Socket> socket = platform::Socket::Connect(address_, port_);
    if (!socket)
        return false;
    socket->SetReceiveTimeout(0);
    socket->SetNoDelay(true);
    socket->SetNoLinger();
    std::lock_guard lock(socketMutex_);
    if (thread_.StopRequested())
        return false;
    socket_ = std::move(socket);
    return true;
}

void CtdSender::Disconnect()
{
    std::shared_ptr<platform::Socket> socket;
    {
        std::lock_guard lock(socketMutex_);
        // Emptying socket_ lets Stop call this again after the loop has already disconnected.
        socket.swap(socket_);
    }
    if (socket)
        socket->ShutdownSend();  // the head reads the end of the stream
    connected_ = false;
}

void CtdSender::SendLoop()
{
    while (!thread_.StopRequested()) {
        if (!connected_) {
            if (log_)
                log_->LogMessage("CTD: Waiting for connection, port %d...\n", port_);
            while (!thread_.StopRequested() && !Connect())
                thread_.SleepFor(kConnectRetryMs);
            if (thread_.StopRequested())
                break;
            connected_ = true;
            if (log_)
                log_->LogMessage("CTD: Connected, port %d\n", port_);
        }
        if (sendingEnabled_) {
            const CtdPacket packet = NextPacket();
            {
                std::lock_guard lock(valuesMutex_);
                temperature_ = static_cast<float>(packet.GetTemperature());
                salinity_ = static_cast<float>(packet.GetSalinity());
                pressure_ = static_cast<float>(packet.GetPressure());
            }
            std::shared_ptr<platform::Socket> socket;
            {
                std::lock_guard lock(socketMutex_);
                // The copy keeps the socket alive while SendAll blocks without the mutex, which
                // Stop needs to shut it down.
                socket = socket_;
            }
            if (socket && socket->SendAll(packet.Bytes())) {
                ++packetsSent_;
            } else {
                if (log_)
                    log_->LogMessage("CTD: Lost Connection");
                Disconnect();
            }
        }
        // Also paces the loop while sending is disabled.
        thread_.SleepFor(kSendPeriodMs);
    }
}
