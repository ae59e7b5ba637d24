// The request queue: bounded, but never refusing what makes the sensor safe, and giving up at
// a reconnect what would switch something on.
#include "protocol/CommandIds.h"
#include "sensor_gui/CommandQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

// Builds small requests and passes them through a CommandQueue on a single thread, checking what
// is accepted, what gives way and in which order the rest comes out. Two predicates drive the
// rules: MakesSafe marks requests that may displace others or use the reserve, and SwitchesOn
// marks those that can be displaced or dropped. Make builds a request and Drain empties the queue
// into readable names, so whole sequences can be compared. Put appends at the back, PutBack
// returns a taken request to the front, and Close ends both.
CmdRequest Make(CmdKind kind, bool on = false, EcCommand panTilt = EcCommand::PanTiltMove, uint8_t value = 0)
{
    CmdRequest r;
    r.kind = kind;
    r.on = on;
    r.value = value;
    // Only a pan-tilt request carries this byte, so the empty braces passed for other kinds in the
    // table below have no effect.
    if (kind == CmdKind::PanTilt)
        r.panTiltCommand = static_cast<uint8_t>(panTilt);
    return r;
}

std::vector<std::string> Drain(CommandQueue& queue)
{
    std::vector<std::string> names;
    // A zero timeout makes Take return nothing as soon as the queue is empty, which ends the loop
    // without waiting. Elevation moves get their angle appended as a whole number, so that
    // otherwise equal requests can be told apart.
    while (auto r = queue.Take(std::chrono::milliseconds(0)))
        names.push_back(RequestName(*r) + (r->kind == CmdKind::ManualElevation ? " " + std::to_string(int(r->angle)) : ""));
    return names;
}

TEST(CommandQueue, WhatMakesSafeAndWhatSwitchesOn)
{
    struct Case {
        CmdRequest request;
        const char* name;
        bool safe;
        bool switchesOn;
    };
    // No request is both safe and a switch-on, but many are neither: "pan-tilt power off" gets no
    // priority over a full queue and is not dropped either. For the power and test commands value
    // decides, as with "trigger test" at 1 and "trigger test off" at 0; a pan-tilt move, home or
    // zero counts as a switch-on whatever its value.
    const Case cases[] = {
        {Make(CmdKind::Laser, false), "laser off", true, false},
        {Make(CmdKind::Laser, true), "laser on", false, true},
        {Make(CmdKind::AutoScan, false), "scan stop", true, false},
        {Make(CmdKind::AutoScan, true), "scan start", false, true},
        {Make(CmdKind::ManualMode, false), "manual mode off", true, false},
        {Make(CmdKind::ManualMode, true), "manual mode on", false, true},
        {Make(CmdKind::ContinuousAcq, false), "continuous acquisition off", true, false},
        {Make(CmdKind::ContinuousAcq, true), "continuous acquisition on", false, true},
        {Make(CmdKind::Shutdown), "shutdown", true, false},
        {Make(CmdKind::PanTilt, false, EcCommand::PanTiltEStop), "pan-tilt emergency stop", true, false},
        {Make(CmdKind::PanTilt, false, EcCommand::PanTiltStop), "pan-tilt stop", true, false},
        {Make(CmdKind::PanTilt, false, EcCommand::PanTiltMove), "pan-tilt move", false, true},
        {Make(CmdKind::PanTilt, false, EcCommand::PanTiltHome), "pan-tilt home", false, true},
        {Make(CmdKind::PanTilt, false, EcCommand::PanTiltZero), "pan-tilt zero", false, true},
        {Make(CmdKind::PanTilt, false, EcCommand::PanTiltPower, 0), "pan-tilt power off", false, false},
        {Make(CmdKind::PanTilt, false, EcCommand::PanTiltPower, 1), "pan-tilt power on", false, true},
        {Make(CmdKind::AuxPower, false, {}, 0), "auxiliary power off", false, false},
        {Make(CmdKind::AuxPower, false, {}, 1), "auxiliary power on", false, true},
        {Make(CmdKind::Command21), "vibration test", false, true},
        {Make(CmdKind::Command22, false, {}, 1), "trigger test", false, true},
        {Make(CmdKind::Command22, false, {}, 0), "trigger test off", false, false},
        {Make(CmdKind::Command23, false, {}, 1), "az/el position test", false, true},
        {Make(CmdKind::Command19), "keep-alive", false, false},
        {Make(CmdKind::ManualAzimuth), "manual azimuth move", false, false},
        {Make(CmdKind::ManualElevation), "manual elevation move", false, false},
        {Make(CmdKind::DigitizerCfg), "DigitizerCFG", false, false},
        {Make(CmdKind::ScannerCfg), "ScannerCFG", false, false},
        {Make(CmdKind::FullCfg), "FullCFG", false, false},
        {Make(CmdKind::ManualAction), "manual action", false, false},
        {Make(CmdKind::TimeSync), "time sync", false, false},
        {Make(CmdKind::Invalid), "invalid request", false, false},
        {Make(CmdKind::Env), "EnvCFG", false, false},
        {Make(CmdKind::SensorFlag, true), "manual averaging on", false, false},
        {Make(CmdKind::SensorFlag, false), "manual averaging off", false, false},
        {Make(CmdKind::MicroPBytes), "optics board bytes", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RequestName(c.request), c.name);
        EXPECT_EQ(MakesSafe(c.request), c.safe);
        EXPECT_EQ(SwitchesOn(c.request), c.switchesOn);
    }
}

TEST(CommandQueue, AFullQueueRefusesOrdinaryRequests)
{
    CommandQueue queue;
    for (std::size_t i = 0; i < CommandQueue::kCapacity; ++i)
        ASSERT_TRUE(queue.Put(Make(CmdKind::ManualElevation)));
    EXPECT_FALSE(queue.Put(Make(CmdKind::FullCfg)));
    // A switch-on has no priority of its own: it is refused like any ordinary request and
    // displaces nothing.
    EXPECT_FALSE(queue.Put(Make(CmdKind::Laser, true)));
    EXPECT_EQ(queue.Size(), CommandQueue::kCapacity);
}

TEST(CommandQueue, ASafeRequestReplacesTheNewestSwitchOnOfAFullQueue)
{
    CommandQueue queue;
    ASSERT_TRUE(queue.Put(Make(CmdKind::Laser, true)));
    // Leaves one place free: with a capacity of 8, one laser on and six moves are queued here, and
    // the scan start fills the last place. The two switch-ons thus sit at the oldest and newest
    // ends.
    for (std::size_t i = 1; i + 1 < CommandQueue::kCapacity; ++i)
        ASSERT_TRUE(queue.Put(Make(CmdKind::ManualElevation)));
    ASSERT_TRUE(queue.Put(Make(CmdKind::AutoScan, true)));
    std::vector<CmdRequest> replaced;
    // The newest switch-on gives way, not the oldest, and it is handed back through the second
    // argument so that the caller can tell what will not be sent.
    ASSERT_TRUE(queue.Put(Make(CmdKind::Laser, false), &replaced));
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(RequestName(replaced[0]), "scan start");
    // Emptied so that the size checked next counts the second replacement alone.
    replaced.clear();
    // The only switch-on left is the laser on at the very front, so the search has to go past all
    // the moves.
    ASSERT_TRUE(queue.Put(Make(CmdKind::AutoScan, false), &replaced));
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(RequestName(replaced[0]), "laser on");
    EXPECT_EQ(queue.Size(), CommandQueue::kCapacity);
    const std::vector<std::string> names = Drain(queue);
    ASSERT_EQ(names.size(), CommandQueue::kCapacity);
    // The safe requests do not take over the places they freed: they join the back in the order
    // they were put, behind the moves already waiting.
    EXPECT_EQ(names[names.size() - 2], "laser off");
    EXPECT_EQ(names.back(), "scan stop");
}

TEST(CommandQueue, ASafeRequestGoesBeyondTheBoundWhenNothingCanGiveWay)
{
    CommandQueue queue;
    // Moves are neither safe nor switch-ons, so a queue full of them offers nothing to replace,
    // and each laser off below has to use the reserve.
    for (std::size_t i = 0; i < CommandQueue::kCapacity; ++i)
        ASSERT_TRUE(queue.Put(Make(CmdKind::ManualElevation)));
    for (std::size_t i = 0; i < CommandQueue::kSafeReserve; ++i)
        ASSERT_TRUE(queue.Put(Make(CmdKind::Laser, false)));
    // The reserve is bounded too: the queue never grows without limit.
    EXPECT_FALSE(queue.Put(Make(CmdKind::Laser, false)));
    EXPECT_EQ(queue.Size(), CommandQueue::kCapacity + CommandQueue::kSafeReserve);
    queue.Close();
    EXPECT_FALSE(queue.Put(Make(CmdKind::Laser, false)));  // closed refuses everything
}

TEST(CommandQueue, DropSwitchOnsKeepsTheRestInOrder)
{
    CommandQueue queue;
    CmdRequest elevation = Make(CmdKind::ManualElevation);
    for (int i = 0; i < 3; ++i) {
        elevation.angle = float(i);
        ASSERT_TRUE(queue.Put(Make(CmdKind::Laser, true)));
        ASSERT_TRUE(queue.Put(elevation));
        // Three rounds queue laser on, move 0, pan-tilt move; laser on, move 1, pan-tilt stop;
        // laser on, move 2, pan-tilt move. The stop in the middle round is a safe request and must
        // stay.
        ASSERT_TRUE(queue.Put(Make(CmdKind::PanTilt, false, i == 1 ? EcCommand::PanTiltStop : EcCommand::PanTiltMove)));
    }
    const std::vector<CmdRequest> dropped = queue.DropSwitchOns();
    std::vector<std::string> droppedNames;
    for (const CmdRequest& r : dropped)
        droppedNames.push_back(RequestName(r));
    // Five of the nine requests are dropped and returned in queue order, so the caller can name
    // them; the other four keep their order.
    EXPECT_EQ(droppedNames, (std::vector<std::string>{"laser on", "pan-tilt move", "laser on", "laser on",
                                                      "pan-tilt move"}));
    EXPECT_EQ(Drain(queue), (std::vector<std::string>{"manual elevation move 0", "manual elevation move 1", "pan-tilt stop",
                                                      "manual elevation move 2"}));
    EXPECT_TRUE(queue.DropSwitchOns().empty());
}

TEST(CommandQueue, ARequestPutBackGoesFirstEvenWhenFullAndNotOnceClosed)
{
    CommandQueue queue;
    CmdRequest elevation = Make(CmdKind::ManualElevation);
    for (std::size_t i = 0; i < CommandQueue::kCapacity; ++i) {
        // Angles count from 1, so the request taken first is move 1 and the queue then starts with
        // move 2.
        elevation.angle = float(i + 1);
        ASSERT_TRUE(queue.Put(elevation));
    }
    auto taken = queue.Take(std::chrono::milliseconds(0));
    ASSERT_TRUE(taken);
    elevation.angle = 99.0f;
    ASSERT_TRUE(queue.Put(elevation));  // its place went to a newer request meanwhile
    // The request was already accepted once, so putting it back ignores the bound and leaves the
    // queue one above capacity. It goes to the front, since at the back it would be sent after
    // requests made later than it.
    EXPECT_TRUE(queue.PutBack(*taken));
    EXPECT_EQ(queue.Size(), CommandQueue::kCapacity + 1);
    const std::vector<std::string> names = Drain(queue);
    ASSERT_EQ(names.size(), CommandQueue::kCapacity + 1);
    EXPECT_EQ(names.front(), "manual elevation move 1");
    EXPECT_EQ(names[1], "manual elevation move 2");
    EXPECT_EQ(names.back(), "manual elevation move 99");
    queue.Close();
    // Once closed, the queue takes back nothing, even though Drain has just left it empty.
    EXPECT_FALSE(queue.PutBack(*taken));
    EXPECT_EQ(queue.Size(), 0u);
}

}  // namespace
