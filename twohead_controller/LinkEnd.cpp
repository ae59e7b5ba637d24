#include "twohead_controller/LinkEnd.h"

#include "utils/Thread.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdio>

LinkEnd::LinkEnd(const char* name, uint16_t port, const LinkSettings& settings, uint32_t retryMs)
    : server_(name, port), retryMs_(retryMs)
{
    server_.SetBindAddress(settings.bindAddress);
    server_.SetAllowedPeer(settings.guiAddress);
}

void LinkEnd::RequestDisconnect()
{
    acceptRequest_ = false;
    connected_ = false;
    disconnecting_ = true;
    disconnectRequest_ = true;
    // Wakes the link's thread from a read that would otherwise wait out its 10 s time-out. Only
    // the peer goes: the listening socket stays, so a GUI that comes back meanwhile waits in its
    // backlog and is taken by the next accept instead of being reset with the socket.
    server_.ClosePeer();
}

void LinkEnd::MarkLost()
{
    // Before the link counts as down: whoever sees it down finds the handler's work done.
    if (connected_.load() && lostHandler_)
        lostHandler_();
    connected_ = false;
    owedSince_ = 0;
}

void LinkEnd::ServeRequests(Thread& thread)
{
    if (disconnectRequest_.load()) {
        connected_ = false;
        owedSince_ = 0;
        server_.ClosePeer();
        disconnecting_ = false;
        disconnectRequest_ = false;
    }
    if (acceptRequest_.load()) {
        while (!thread.StopRequested() && acceptRequest_.load()) {
            // A bounded wait: an accept that blocked until a client came could only be ended by
            // closing the listening socket under it, and a close that came just before the
            // accept began would leave it blocked for good.
            bool timedOut = false;
            if (server_.AcceptWithin(kReceiveTimeoutMs, kAcceptWakeMs, &timedOut)) {
                if (LeftUnheard()) {
                    // Connected and gone again before it was taken, without a byte (a probe, a
                    // flood of connections, a GUI's earlier attempt): no GUI. Taking it would
                    // have the supervisor find it lost, and with it the GUI's own links it has
                    // meanwhile, so the next client waiting is taken instead.
                    std::printf("%s: a client closed its connection before it was taken, taking the next\n",
                                server_.GetName());
                    std::fflush(stdout);
                    server_.ClosePeer();
                    continue;
                }
                accepted_.fetch_add(1);
                lastWaiting_ = 0;
                Heard();
                connected_ = true;
                acceptRequest_ = false;
                return;
            }
            if (!timedOut)
                thread.SleepFor(retryMs_);
        }
    }
}

void LinkEnd::RequestReaccept()
{
    connected_ = false;
    // Only the peer goes, at once: the listening socket stays, so the next client waiting in its
    // backlog (the GUI among peers that came and went) is taken as it is instead of being reset
    // with a socket made anew, and the supervisor does not wait out a close's settling time for
    // every peer that left before it was served.
    server_.ClosePeer();
    acceptRequest_ = true;
}

namespace {

// poll's events on the peer: 0 when it did not answer in time.
short PollPeer(const std::shared_ptr<platform::Socket>& peer, int timeoutMs)
{
    if (!peer || !peer->Valid())
        return POLLHUP;
    pollfd entry{peer->Fd(), static_cast<short>(POLLIN | POLLRDHUP), 0};
    const int ready = ::poll(&entry, 1, timeoutMs);
    if (ready < 0)
        return POLLERR;
    return ready == 0 ? 0 : entry.revents;
}

}  // namespace

bool LinkEnd::LeftUnheard()
{
    const auto peer = server_.PeerSocket();
    if (!peer || !peer->Valid())
        return false;
    // A close or a reset also reads as readable: what tells a request still to be read (a STOP
    // sent before the close, say) from none is the count of bytes waiting.
    if ((PollPeer(peer, 0) & (POLLHUP | POLLERR | POLLRDHUP)) == 0)
        return false;
    int waiting = 0;
    return ::ioctl(peer->Fd(), FIONREAD, &waiting) == 0 && waiting == 0;
}

bool LinkEnd::PeerGone()
{
    return (PollPeer(server_.PeerSocket(), 0) & (POLLHUP | POLLERR | POLLRDHUP | POLLNVAL)) != 0;
}

bool LinkEnd::WaitForPeer(uint32_t ms)
{
    return PollPeer(server_.PeerSocket(), static_cast<int>(ms)) != 0;
}

void LinkEnd::OweAnswer()
{
    // Never 0, which stands for nothing owed.
    owedSince_ = std::max<int64_t>(1, std::chrono::steady_clock::now().time_since_epoch().count());
}

std::chrono::milliseconds LinkEnd::Unanswered()
{
    const int64_t since = owedSince_.load();
    if (since == 0 || !connected_.load())
        return std::chrono::milliseconds(0);
    // Bytes that came since the answer was owed are its answer, there to be read (a close is
    // the link's thread's to deal with).
    NoteArrivals();
    if (heardAt_.load() >= since)
        return std::chrono::milliseconds(0);
    const auto owed = std::chrono::steady_clock::now() -
                      std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since));
    // Cleared meanwhile: nothing owed any more.
    if (owedSince_.load() != since)
        return std::chrono::milliseconds(0);
    return std::chrono::duration_cast<std::chrono::milliseconds>(owed);
}

void LinkEnd::MarkHeard()
{
    heardAt_ = std::max<int64_t>(1, std::chrono::steady_clock::now().time_since_epoch().count());
}

void LinkEnd::Heard()
{
    MarkHeard();
    // What still waits after this read has been seen: only bytes beyond it are new.
    lastWaiting_ = BytesWaiting();
}

int LinkEnd::BytesWaiting()
{
    const auto peer = server_.PeerSocket();
    int waiting = 0;
    if (!peer || !peer->Valid() || ::ioctl(peer->Fd(), FIONREAD, &waiting) != 0)
        return 0;
    return waiting;
}

void LinkEnd::NoteArrivals()
{
    if (!connected_.load())
        return;
    const int waiting = BytesWaiting();
    if (waiting > lastWaiting_.exchange(waiting))
        MarkHeard();
}

size_t LinkEnd::DropUnasked()
{
    const auto peer = server_.PeerSocket();
    if (!peer || !peer->Valid())
        return 0;
    size_t dropped = 0;
    std::array<uint8_t, 256> scratch{};
    for (;;) {
        const ssize_t n = ::recv(peer->Fd(), scratch.data(), scratch.size(), MSG_DONTWAIT);
        if (n <= 0)
            break;  // nothing more now, or the peer's close (the link's thread looks for that)
        dropped += static_cast<size_t>(n);
    }
    if (dropped > 0)
        Heard();
    return dropped;
}

std::chrono::milliseconds LinkEnd::Quiet()
{
    NoteArrivals();
    const int64_t at = heardAt_.load();
    if (at == 0)
        return std::chrono::milliseconds::max();
    const auto quiet = std::chrono::steady_clock::now() -
                       std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(heardAt_.load()));
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(quiet));
}
