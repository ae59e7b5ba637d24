#pragma once
// A laser off overrides every laser on asked for before it, wherever that laser on has got to:
// still queued, in the supply's settling pause, or about to send the emission command.
//
// A laser on takes a ticket when it is asked for (Ticket). A laser off, from whatever thread
// asks for it (the topside's command, a stop, the end of a scan, the fault monitor's
// power-down, a lost or restarted link, the teardown), calls Overrule, which voids every
// ticket taken so far and wakes a settling pause at once. The optics thread settles the supply
// with Settle and sends the emission-on frame only through SendUnlessOverruled.
//
// Threads and order: one lock guards the count of laser offs, the settling wait and the
// emission-on frame's write. Overrule takes it, so once Overrule has returned no emission-on
// frame of an older ticket is on its way or will be written: one written before it has
// finished, one after it is refused. Under the lock only the count is read or moved, the
// platform clock read and that one frame written (a write of five bytes, bounded by the port's
// own time-out); no other lock is taken under it, so callers may hold theirs.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

class LaserOffOverride {
public:
    using Ticket = uint64_t;

    // For a laser on being asked for now: good until the next laser off.
    Ticket Take() const;
    // A laser off is asked for: every ticket taken so far is void from here on. Returns the
    // ticket a laser on asked for right after it would take.
    Ticket Overrule();
    bool Overruled(Ticket ticket) const;

    // Waits `milliseconds` of the platform clock for the laser's supply to settle. True when the
    // full time passed with the ticket still good; false at once when a laser off overrules it
    // or the optics link is being torn down.
    bool Settle(Ticket ticket, uint32_t milliseconds);
    // Runs `send` (the write of the emission-on frame) while no laser off has overruled the
    // ticket, and returns what it returned; nothing (and `send` not run) once one has.
    std::optional<bool> SendUnlessOverruled(Ticket ticket, const std::function<bool()>& send);

    // A laser on is in its settling pause (for the tests, which act on that state).
    bool Settling() const { return settling_.load(); }

    // Teardown: settling pauses end at once, now and later.
    void Close();

private:
    mutable std::mutex lock_;
    std::condition_variable wake_;
    Ticket laserOffs_ = 0;  // laser offs asked for so far; a ticket is the count at its laser on
    bool closed_ = false;
    std::atomic<bool> settling_{false};
};
