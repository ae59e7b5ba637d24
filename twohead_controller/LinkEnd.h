#pragma once
// One of the head's three links as its thread and the supervisor (Comms) share it: the server
// socket and the request and state flags. The supervisor only sets requests and waits for the
// link's thread to clear them; the flags are atomics. The link's thread runs ServeRequests in its
// loop: a disconnect request closes the link, an accept request accepts the GUI again.
#include "twohead_controller/LinkSettings.h"
#include "utils/TCPServer.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

class Thread;

class LinkEnd {
public:
    // Receive time-out of an accepted link: an idle GUI keeps its link.
    static constexpr uint32_t kReceiveTimeoutMs = 10000;
    // The longest an accept waits before the link's thread looks at its stop and its requests
    // again: nobody has to close the listening socket under it for it to end.
    static constexpr uint32_t kAcceptWakeMs = 250;

    LinkEnd(const char* name, uint16_t port, const LinkSettings& settings, uint32_t retryMs);

    // The supervisor's side.
    void RequestAccept() { acceptRequest_ = true; }
    // Clears the accept request and connected; the link's thread closes it.
    void RequestDisconnect();
    bool Disconnecting() const { return disconnecting_.load(); }
    bool Connected() const { return connected_.load(); }
    bool AcceptRequested() const { return acceptRequest_.load(); }
    // A link that failed: the supervisor sees it down and reconnects all three. The lost handler
    // runs first, on the link's thread, so what a lost GUI must stop is stopped the moment the
    // link's thread finds it gone, not at the supervisor's next look.
    void MarkLost();
    // Set before the link's thread starts; called by MarkLost on a link that was connected.
    void SetLostHandler(std::function<void()> handler) { lostHandler_ = std::move(handler); }
    // The supervisor's side, for a link that was lost while it still waits for the others: lets go
    // of its peer (the listening socket and its backlog stay) and has the link's thread accept
    // again. Only for a link that is neither connected nor accepting (its thread then does not use
    // the sockets).
    void RequestReaccept();
    // Counts the accepted connections, so the link's thread can tell a new peer from the last.
    uint64_t Accepted() const { return accepted_.load(); }

    // The link's thread, on a connected link: true when the peer has closed or reset its end (or
    // shut down its sending side). A link whose thread only writes on demand finds out this way
    // that its GUI went away before it has anything to write.
    bool PeerGone();
    // Waits up to `ms` (real time) for bytes, a close or an error from the peer; false when
    // nothing came.
    bool WaitForPeer(uint32_t ms);

    // An answer the GUI owes on this link (a text's or a packet's acknowledgement): the link's
    // thread marks it before it sends and clears it once it has read the answer (or the link
    // went). Any thread may ask how long the GUI has owed one without a byte arriving since it
    // was owed: an answer that came but is not read yet counts as come, so a busy link thread
    // does not make a live GUI look silent; bytes that stood unread from before do not. Zero
    // when nothing is owed. Real time.
    void OweAnswer();
    void AnswerRead() { owedSince_ = 0; }
    std::chrono::milliseconds Unanswered();

    // The GUI's last sign of life on this link: something it did since the last look. The
    // link's thread calls Heard when it has accepted the GUI and whenever it has read bytes of
    // it; a look (Quiet or Unanswered, any thread) that finds more bytes waiting than the last
    // look or read left counts their arrival, so a busy link thread does not make a live GUI
    // look quiet. Bytes that stand unread are no sign of life: they arrived once. Quiet is the
    // time since the last sign; a link that was never accepted has been quiet for ever. Real
    // time.
    void Heard();
    std::chrono::milliseconds Quiet();
    // The link's thread, while the GUI owes it nothing: reads and drops whatever the GUI sent
    // unasked (an acknowledgement too many, stray bytes), without waiting, so nothing it sent
    // early waits on the link to be taken for a later answer or for a sign of life. The bytes'
    // arrival counts as one. Returns how many were dropped.
    size_t DropUnasked();

    // The link's thread: acts on a pending disconnect, then on a pending accept (waiting for the
    // GUI kAcceptWakeMs at a time, `retryMs` apart after a failed accept, until the GUI connects,
    // the request is withdrawn or the thread is asked to stop). A client that has closed its end
    // again without sending a byte by the time it is accepted is let go (told on the console) and
    // the next one waited for.
    void ServeRequests(Thread& thread);
    // Wakes a thread blocked in a read (the owner's shutdown): closes the sockets at once, without
    // the settling wait a link that is accepted again needs.
    void Wake() { server_.Close(0); }

    TCPServer& Server() { return server_; }

private:
    // The peer just accepted has closed or reset its end without sending a byte.
    bool LeftUnheard();
    // Bytes of the peer waiting to be read (0 without a peer).
    int BytesWaiting();
    // Counts bytes that arrived since the last look or read as a sign of life.
    void NoteArrivals();
    void MarkHeard();

    TCPServer server_;
    uint32_t retryMs_;
    std::function<void()> lostHandler_;
    std::atomic<bool> acceptRequest_{false};
    std::atomic<bool> disconnectRequest_{false};
    std::atomic<bool> connected_{false};
    std::atomic<bool> disconnecting_{false};
    std::atomic<uint64_t> accepted_{0};
    std::atomic<int64_t> owedSince_{0};  // steady clock ticks; 0 nothing owed
    std::atomic<int64_t> heardAt_{0};    // steady clock ticks; 0 never
    std::atomic<int> lastWaiting_{0};    // bytes waiting at the last look or read
};
