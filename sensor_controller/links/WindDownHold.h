#pragma once
// What the Read Commands Thread does with the packets of a topside that connected while a scan,
// stopped by the lost link before it, still winds down. Every packet is read at once, however
// many came before it:
//   - the stop commands (laser off, scan stop, pan-tilt stop and emergency stop, shutdown) are
//     taken out and obeyed at once; each first drops the held commands it undoes (a laser on
//     or scan start before a laser off, ...), which would otherwise act after it (Overtake);
//     the shutdown drops every packet held (the reader does, as it acts on it);
//   - every other packet waits here, in order, for the end of the wind-down, so the old scan's
//     laser off never overtakes a laser on of the new connection. The topside is told that it
//     waits (the first few by name; the keep-alive, which changes nothing, without a word);
//   - beyond kCapacity held packets the rest are dropped, and the topside told so once.
// Used by the Read Commands Thread only.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

struct ECCmd;

class WindDownHold {
public:
    // Our topsides send about one packet a second: far more than any wind-down takes.
    static constexpr std::size_t kCapacity = 1024;
    // Held packets the topside is told of one by one; after them one line says that more wait.
    static constexpr std::size_t kNamedNotices = 8;

    explicit WindDownHold(std::size_t capacity = kCapacity) : capacity_(capacity) {}

    // The commands that only make the sensor safe or end it: never held back.
    static bool IsStopCommand(uint8_t commandId);
    // A command `held` waiting behind the stop `stopId` would undo it if it acted after it.
    static bool Countermands(uint8_t stopId, const ECCmd& held);

    // A stop that acts before the packets waiting ahead of it (read ahead, or held) must leave
    // the sensor as the same commands one at a time would, or safer. It drops what it undoes;
    // and what a dropped command would itself have ended acts as well, so nothing before it is
    // left acting alone:
    //   - a scan stop that drops a scan start also switches the laser off, as that scan's end
    //     would have: a laser on before the start (7+1+2) is dropped with it;
    //   - a pan-tilt emergency stop that drops a power-on sets the stop whatever stood before:
    //     one at a time the power-on would have cleared a stop standing, and this one set it.
    struct Overtaken {
        std::size_t dropped = 0;
        bool laserOff = false;
        bool eStopSets = false;
    };
    static Overtaken Overtake(uint8_t stopId, std::deque<std::vector<uint8_t>>& waiting);
    // The command a packet carries, by what it does ("Laser on"); the packet type for the others.
    static std::string NameOf(std::span<const uint8_t> packet);

    enum class Verdict { Stop, Held, Dropped };
    struct Outcome {
        Verdict verdict = Verdict::Held;
        std::size_t countermanded = 0;  // held commands a stop dropped
        WindDownHold::Overtaken overtaken;  // what the stop does besides (see Overtake)
        std::string notice;             // what the topside is told now (empty: nothing)
    };
    // Takes one packet read whole (header and payload) during the wind-down.
    Outcome Take(std::span<const uint8_t> packet);

    bool Empty() const { return held_.empty(); }
    std::size_t Size() const { return held_.size(); }
    // The oldest held packet, taken out (empty when none waits).
    std::vector<uint8_t> PopFront();
    // Ends a hold: nothing waits any more, the next wind-down counts and tells afresh. Returns how
    // many packets this one dropped for want of room.
    std::size_t Clear();

private:
    std::size_t capacity_;
    std::deque<std::vector<uint8_t>> held_;
    std::size_t told_ = 0;     // held packets the topside was told of
    std::size_t dropped_ = 0;  // packets dropped for want of room
};
