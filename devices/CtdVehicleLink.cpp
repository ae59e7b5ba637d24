/*
 * Shares the CTD sockets between a receiver's thread, which accepts, reads and closes, and an
 * owner that may shut them down meanwhile. Listen comes first, WaitForVehicle installs the peer
 * that Receive reads, and Close drops it so the next vehicle can be awaited. Blocking calls work
 * on a copied pointer, outside the mutex.
 */
#include "devices/CtdVehicleLink.h"

#include "devices/CtdStreamReader.h"
#include "platform/Socket.h"
#include "utils/MessageSink.h"
#include "utils/Thread.h"

namespace devices {

bool CtdVehicleLink::Listen(std::shared_ptr<platform::Socket> listening, const Thread& thread)
{
    std::lock_guard lock(mutex_);
    // Tested under the mutex ShutDown takes: a stop requested before ShutDown is either seen here,
    // or the socket is in place for it to shut.
    if (thread.StopRequested())
        return false;
    listening_ = std::move(listening);
    return true;
}

std::shared_ptr<platform::Socket> CtdVehicleLink::WaitForVehicle(Thread& thread, const AcceptRules& rules,
                                                                  MessageSink* logger)
{
    while (!thread.StopRequested()) {
        std::shared_ptr<platform::Socket> listening;
        {
            std::lock_guard lock(mutex_);
            listening = listening_;
        }
        if (!listening)
            return nullptr;
        uint16_t error = 0;
        std::shared_ptr<platform::Socket> peer = listening->Accept(&error);
        if (!peer) {
            // Shut down by the owner's destructor, or a transient accept failure (no descriptors).
            thread.SleepFor(rules.retryMs);
            continue;
        }
        if (std::string from; !PeerIsAllowed(*peer, rules.vehicleAddress, &from)) {
            Log(logger, rules.refusedLevel, "CTD: refused connection from %s: not the vehicle address %s",
                from.empty() ? "?" : from.c_str(), rules.vehicleAddress.c_str());
            peer->Shutdown();
            continue;
        }
        // An unset function gives 0, a receive without time-out.
        peer->SetReceiveTimeout(rules.receiveTimeoutMs ? rules.receiveTimeoutMs() : 0);
        peer->SetNoDelay(true);
        peer->SetNoLinger();
        {
            std::lock_guard lock(mutex_);
            // The destructor asks for the stop before it shuts the sockets it can see.
            if (thread.StopRequested())
                return nullptr;
            peer_ = peer;
        }
        return peer;
    }
    return nullptr;
}

void CtdVehicleLink::Close()
{
    std::shared_ptr<platform::Socket> peer;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the mutex, so a second Close finds null and does nothing.
        peer.swap(peer_);
    }
    if (peer)
        peer->Shutdown();
}

long CtdVehicleLink::Receive(std::span<uint8_t> buffer, uint16_t& error)
{
    std::shared_ptr<platform::Socket> peer;
    {
        std::lock_guard lock(mutex_);
        peer = peer_;
    }
    if (!peer) {
        error = platform::kSocketNotSocket;
        return -1;
    }
    return peer->ReceiveSome(buffer, &error);
}

void CtdVehicleLink::ShutDown()
{
    // Both pointers stay set; a thread waking from its receive can still call Close.
    std::lock_guard lock(mutex_);
    if (listening_)
        listening_->Shutdown();
    if (peer_)
        peer_->Shutdown();
}

}  // namespace devices
