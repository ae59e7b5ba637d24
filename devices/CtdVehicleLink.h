#pragma once
// The CTD port's sockets, shared by the single-sensor controller's and each head's CTD receiver:
// the listening socket and the one vehicle connected to it, each receiver's thread accepting,
// reading and closing, and the receiver's destructor waking that thread by shutting both down.
// The lock guards the two pointers only and is never held while blocking: the thread copies the
// pointer it uses, so a shutdown from the destructor reaches a socket the thread is blocked on.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

class MessageSink;
class Thread;
namespace platform {
class Socket;
}

namespace devices {

class CtdVehicleLink {
public:
    // How a receiver takes a connection.
    struct AcceptRules {
        std::string vehicleAddress;  // empty: any peer
        uint8_t refusedLevel;        // the level of the message that refuses another peer
        uint32_t retryMs;            // the pause after a failed accept
        // The receive time-out (ms, 0: a receive waits for ever), asked of the accepted vehicle's
        // connection as it is set up: a time-out on the program's clock is worked out then.
        std::function<uint32_t()> receiveTimeoutMs;
    };

    // Installs the listening socket; false (and nothing installed) once `thread` was asked to
    // stop, as the shutdown may already have passed.
    bool Listen(std::shared_ptr<platform::Socket> listening, const Thread& thread);
    // Accepts connections until one from the vehicle arrives (others are refused, logged and
    // shut) and installs it as the peer; null when `thread` is asked to stop or nothing listens.
    std::shared_ptr<platform::Socket> WaitForVehicle(Thread& thread, const AcceptRules& rules, MessageSink* logger);
    // Shuts the peer down and forgets it.
    void Close();
    // One receive from the peer, as platform::Socket::ReceiveSome; without a peer -1 and
    // kSocketNotSocket.
    long Receive(std::span<uint8_t> buffer, uint16_t& error);
    // Wakes the thread out of its accept or receive: both sockets are shut down (the owner asks
    // the thread to stop first, then joins it).
    void ShutDown();

private:
    std::mutex mutex_;
    std::shared_ptr<platform::Socket> listening_;
    std::shared_ptr<platform::Socket> peer_;
};

}  // namespace devices
