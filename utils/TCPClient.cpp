/*
 * Keeps one TCP connection behind a mutex-guarded shared pointer. Connect loops over lookup, a
 * bounded attempt and a pause, and publishes the socket only once it is set up; Disconnect takes
 * the pointer out and shuts the socket down. Sends and receives work on their own copy of the
 * pointer, so the lock is not held during network calls and the socket object outlives a
 * disconnect made meanwhile.
 */
#include "utils/TCPClient.h"

#include "utils/MessageSink.h"

#include <algorithm>
#include <array>
#include <utility>

namespace {

// Waits up to `ms` of the platform clock in short steps, so a stop request is seen quickly.
bool PauseUnlessStopped(uint32_t ms, const TCPClient::ConnectLimits& limits)
{
    constexpr uint32_t kStep = 50;
    // A pause of 120 ms sleeps 50, 50 and 20, testing stop and deadline before each step.
    for (uint32_t waited = 0; waited < ms; waited += kStep) {
        if (limits.stop && limits.stop->load())
            return false;
        if (limits.deadline && platform::Now() >= *limits.deadline)
            return false;
        platform::Sleep(std::min(kStep, ms - waited));
    }
    // Catches a stop raised during the last sleep. The deadline is not tested again, so one more
    // attempt may follow, which Connect then cuts to 1 ms.
    return !(limits.stop && limits.stop->load());
}

}  // namespace

// name_ is declared after address_, so address_ is already filled when an empty name falls back to
// it.
TCPClient::TCPClient(std::string address, uint16_t port, MessageSink* logger, std::string name)
    : address_(std::move(address)), port_(port), logger_(logger), name_(name.empty() ? address_ : std::move(name))
{
}

TCPClient::~TCPClient()
{
    Disconnect();
}

std::shared_ptr<platform::Socket> TCPClient::Current() const
{
    std::lock_guard lock(mutex_);
    return socket_;
}

bool TCPClient::Connect(uint32_t receiveTimeoutMs, const ConnectLimits& limits)
{
    connected_ = false;
    bool reportedLookup = false;
    for (;;) {
        if (limits.stop && limits.stop->load())
            return false;
        uint16_t error = 0;
        std::string dotted;
        std::unique_ptr<platform::Socket> socket;
        if (platform::ResolveIPv4(address_, dotted, &error)) {
            uint32_t attempt = kAttemptMs;
            if (limits.deadline) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*limits.deadline - platform::Now());
                // The attempt never gets less than 1 ms: 20000 ms left gives 5000, 1200 gives
                // 1200, and a deadline already past gives 1.
                attempt = static_cast<uint32_t>(std::clamp<int64_t>(left.count(), 1, kAttemptMs));
            }
            socket = platform::Socket::ConnectWithin(dotted, port_, attempt, &error);
        } else if (!reportedLookup && logger_) {
            // A name that does not resolve may resolve later (the network comes up): keep trying.
            logger_->LogMessageLevel(kLevelError, "Ethernet ERROR: %s: host %s not found", name_.c_str(), address_.c_str());
            reportedLookup = true;
        }
        lastError_ = error;
        if (socket) {
            flushed_ = 0;
            if (limits.flush) {
                std::array<uint8_t, kFlushBytes> junk{};
                // 1 ms rather than 0, which would mean no time-out and could block on a peer that
                // sends nothing.
                socket->SetReceiveTimeout(1);
                const long dropped = socket->ReceiveSome(junk);
                flushed_ = dropped > 0 ? static_cast<uint64_t>(dropped) : 0;
            }
            socket->SetReceiveTimeout(receiveTimeoutMs);
            socket->SetNoDelay(true);
            socket->SetNoLinger();
            {
                // Published after the options are set, so no other thread gets a socket that still
                // has the flush's 1 ms time-out.
                std::lock_guard lock(mutex_);
                socket_ = std::move(socket);
            }
            connected_ = true;
            return true;
        }
        // A failed lookup also arrives here with its own error, and is retried only when that is
        // kSocketHostNotFound.
        const bool retry = error == platform::kSocketConnRefused || error == platform::kSocketTimedOut ||
                           error == platform::kSocketHostNotFound;
        if (!retry) {
            Log(logger_, kLevelError, "Ethernet ERROR: %s: connection to %s:%u failed, error %u", name_.c_str(),
                address_.c_str(), port_, error);
            return false;
        }
        if (!PauseUnlessStopped(limits.retryMs, limits))
            return false;
    }
}

bool TCPClient::Disconnect()
{
    std::shared_ptr<platform::Socket> socket;
    {
        std::lock_guard lock(mutex_);
        // The move leaves socket_ null, so a second call returns true at once and later sends and
        // receives fail with kSocketNotSocket.
        socket = std::move(socket_);
    }
    if (!socket)
        return true;
    // End of sending first, so the controller reads the end of the stream; Shutdown then wakes
    // a reader blocked on the socket. Either may fail on a link the peer already dropped, which
    // is no failure of the disconnect. The descriptor closes with its last owner.
    socket->ShutdownSend();
    socket->Shutdown();
    return true;
}

long TCPClient::ReceiveSome(std::span<uint8_t> out, uint16_t& error)
{
    const auto socket = Current();
    if (!socket) {
        error = platform::kSocketNotSocket;
        return -1;
    }
    const long n = socket->ReceiveSome(out, &error);
    // A receive that merely timed out leaves lastError_ alone; an end of stream (0) is recorded as
    // kSocketPeerClosed.
    if (n <= 0 && error != platform::kSocketTimedOut)
        lastError_ = n == 0 ? platform::kSocketPeerClosed : error;
    return n;
}

bool TCPClient::SendAll(std::span<const uint8_t> bytes, uint16_t& error)
{
    const auto socket = Current();
    if (!socket) {
        error = platform::kSocketNotSocket;
        return false;
    }
    return socket->SendAll(bytes, &error);
}

bool TCPClient::ReadPacketHdr(std::span<uint8_t, 14> header, uint16_t& error)
{
    return ReadExact(*this, header, error) == ReadStatus::Ok;
}

bool TCPClient::ReadPacketHdr(std::span<uint8_t, 10> header, uint16_t& error)
{
    return ReadExact(*this, header, error) == ReadStatus::Ok;
}

bool TCPClient::ReadPacketData(std::span<uint8_t> payload, uint16_t& error)
{
    return ReadExact(*this, payload, error) == ReadStatus::Ok;
}

bool TCPClient::SendPacket(std::span<const uint8_t> bytes)
{
    // The code is dropped here; a caller that needs it uses SendAll.
    uint16_t error = 0;
    return SendAll(bytes, error);
}
