#pragma once
// What the Read Commands Thread does with the packets of a topside that connected while a scan,
// stopped by the lost link before it, still winds down. Every packet is read at once, however
// many came before it:
//   - the stop commands (laser off, scan stop, pan-tilt stop and emergency stop, shutdown) are
//     taken out and obeyed at once; each first drops the held commands it undoes (a laser on
//     or scan start before a laser off, ...), which would otherwise act after it;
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

class WindDownHold {
public:
    // Our topsides send about one packet a second: far more than any wind-down takes.
    static constexpr std::size_t kCapacity = 1024;
    // Held packets the topside is told of one by one; after them one line says that more wait.
    static constexpr std::size_t kNamedNotices = 8;

    explicit WindDownHold(std::size_t capacity = kCapacity) : capacity_(capacity) {}

    // The commands that only make the sensor safe or end it: never held back.
    static bool IsStopCommand(uint8_t commandId);
    // A command `heldId` waiting behind the stop `stopId` would undo it if it acted after it.
    static bool Countermands(uint8_t stopId, uint8_t heldId);
    // The command a packet carries, by what it does ("Laser on"); the packet type for the others.
    static std::string NameOf(std::span<const uint8_t> packet);

    enum class Verdict { Stop, Held, Dropped };
    struct Outcome {
        Verdict verdict = Verdict::Held;
        std::size_t countermanded = 0;  // held commands a stop dropped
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
