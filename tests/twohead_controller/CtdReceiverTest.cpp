/*
 * Exercises the path from CTD packets on a TCP stream to the values in the head's status block:
 * temperature, salinity, pressure, the refractive index computed from them, and a flag that says
 * whether they are current. Tests with the fixture run a whole receiver on a loopback port. It
 * works on its own thread, so they wait for a counter, a flag or a log message before they look at
 * the block. Tests of the intake call the same stream handling directly, with a lambda in place of
 * the socket and a clock that stands still, and can check the state after each read.
 */
#include "devices/CtdPacket.h"
#include "devices/CtdSender.h"
#include "platform/Clock.h"
#include "platform/Socket.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/RecordingSink.h"
#include "twohead_controller/CtdReceiver.h"
#include "twohead_controller/HeadStatus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Copies the packet's wire form into a vector of its own, so that packets, stray bytes and cut
// pieces can be joined into one stream.
std::vector<uint8_t> Bytes(const CtdPacket& packet)
{
    return {packet.Bytes().begin(), packet.Bytes().end()};
}

TEST(CtdReceiverIndex, SeaWaterAtTheLaserWavelength)
{
    struct Case {
        double t, s, p, n, tolerance;
    };
    // The first reference value is given to 14 decimals and held to 1e-14. The other two are known
    // to seven decimals only, hence 1e-7.
    const std::vector<Case> cases = {
        {0.0, 0.0, 0.0, 1.33599401578637, 1e-14},
        {10.0, 35.0, 100.0, 1.3425494, 1e-7},
        {20.0, 35.0, 0.0, 1.3414843, 1e-7},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(CtdReceiver::RefractiveIndex(c.t, c.s, c.p), c.n, c.tolerance) << c.t << " " << c.s << " " << c.p;
}

// A receiver on a free loopback port with its status block and log.
class CtdReceiverTest : public ::testing::Test {
protected:
    // The assertions inside need a function that returns void, so the receiver is left in a member
    // and not returned. An empty vehicle address admits any sender.
    void Start(const std::string& vehicle = "")
    {
        // Port 0 lets the system choose a free port, so tests running side by side do not collide.
        receiver = std::make_unique<CtdReceiver>(&sink, status, 0, CtdReceiver::Settings{"127.0.0.1", vehicle});
        ASSERT_TRUE(receiver->Init());
        // Init returns before the port is necessarily open. Until then ListeningPort gives 0, and
        // a connection attempted with it would fail.
        ASSERT_TRUE(WaitUntil([&] { return receiver->ListeningPort() != 0; }, 30s));
    }
    // The caller owns the link and ends it by destroying the socket. EXPECT is used because ASSERT
    // cannot stand in a function that returns a value.
    std::unique_ptr<platform::Socket> Connect()
    {
        auto socket = platform::Socket::Connect("127.0.0.1", receiver->ListeningPort());
        EXPECT_TRUE(socket);
        return socket;
    }
    float F(size_t offset) { return status.Read<float>(offset); }
    uint8_t Good() { return status.Read<uint8_t>(nxstatus::kCtdGood); }

    // The receiver holds on to the sink and the status block, and its thread uses both. Members
    // are destroyed in reverse order, so the receiver must stay declared after them to go first.
    RecordingSink sink;
    HeadStatus status;
    std::unique_ptr<CtdReceiver> receiver;
};

TEST_F(CtdReceiverTest, SenderValuesAndTheirIndexReachTheStatusBlock)
{
    Start();
    EXPECT_TRUE(sink.Contains("Initializing CTD Subsystem."));
    EXPECT_TRUE(sink.Contains("CTD Initialization Successful"));
    CtdSender sender;
    ASSERT_TRUE(sender.Init("127.0.0.1", receiver->ListeningPort()));
    sender.SetSendingEnabled(true);
    // The counter and the flag are both waited for, because the flag changes in the block
    // separately from the count.
    ASSERT_TRUE(WaitUntil([&] { return receiver->PacketsAccepted() >= 2 && Good() == 1; }, 30s));
    const float t = F(nxstatus::kCtdTemperature), s = F(nxstatus::kCtdSalinity), p = F(nxstatus::kCtdPressure);
    // The sender's own values are whole numbers in a narrow band, here 10, 11 or 12; comparing
    // with the floor checks that they are whole.
    EXPECT_TRUE(t >= 10.0f && t <= 12.0f && t == std::floor(t)) << t;
    EXPECT_TRUE(s >= 30.0f && s <= 32.0f && s == std::floor(s)) << s;
    EXPECT_TRUE(p >= 500.0f && p <= 502.0f && p == std::floor(p)) << p;
    // Whole numbers pass through float unchanged, so computing the index again from the block's
    // values gives the same double, and then the same float.
    EXPECT_EQ(F(nxstatus::kRefractiveIndex), static_cast<float>(CtdReceiver::RefractiveIndex(t, s, p)));
    EXPECT_TRUE(sink.Contains("CTD Ethernet connection established."));

    // Forced: 10.1 travels as the double of the float 10.1 (10.100000381...), S and P are 0.
    sender.SetForced(10.1f);
    EXPECT_EQ(sender.NextPacket().GetTemperature(), static_cast<double>(10.1f));
    char text[32];
    // Nine decimals are enough to tell the two apart: a true double 10.1 would print as
    // 10.100000000.
    std::snprintf(text, sizeof text, "%.9f", sender.NextPacket().GetTemperature());
    EXPECT_STREQ(text, "10.100000381");
    // Packets sent before the change may still be on their way, so the test waits until both the
    // new temperature and the zero pressure have arrived.
    ASSERT_TRUE(WaitUntil([&] { return F(nxstatus::kCtdTemperature) == 10.1f && F(nxstatus::kCtdPressure) == 0.0f; }, 30s));
    EXPECT_EQ(F(nxstatus::kCtdSalinity), 0.0f);
    EXPECT_EQ(F(nxstatus::kRefractiveIndex), static_cast<float>(CtdReceiver::RefractiveIndex(10.1f, 0.0, 0.0)));
}

TEST_F(CtdReceiverTest, ResynchronisesAfterStrayBytesAndRefusesBadValues)
{
    Start();
    auto link = Connect();
    ASSERT_TRUE(WaitUntil([&] { return receiver->IsConnected(); }, 30s));
    std::vector<uint8_t> stream = {0x42};  // one stray byte before the first packet
    const auto good = Bytes(CtdPacket(11.0, 31.0, 501.0));
    stream.insert(stream.end(), good.begin(), good.end());
    ASSERT_TRUE(link->SendAll(stream));
    ASSERT_TRUE(WaitUntil([&] { return receiver->PacketsAccepted() == 1; }, 30s));
    EXPECT_EQ(F(nxstatus::kCtdTemperature), 11.0f);
    EXPECT_EQ(Good(), 1);
    // At least one: the test does not fix how many errors a single stray byte counts for.
    EXPECT_GE(receiver->SyncErrors(), 1u);
    EXPECT_TRUE(sink.Contains("Comm CTD: read error - invalid header received"));
    EXPECT_TRUE(sink.Contains("Comm CTD: resynchronised"));

    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each packet has just one bad value: a temperature that is not a number, one too high, a
    // negative salinity and an excessive pressure. NaN deserves its own case because every
    // ordering comparison with it is false, so a check that only asks for "too low" or "too high"
    // would let it through.
    const std::vector<CtdPacket> bad = {CtdPacket(nan, 31.0, 501.0), CtdPacket(100.0, 31.0, 501.0),
                                        CtdPacket(11.0, -3.0, 501.0), CtdPacket(11.0, 31.0, 1e9)};
    for (size_t i = 0; i < bad.size(); ++i) {
        ASSERT_TRUE(link->SendAll(Bytes(bad[i])));
        // The refusal is counted a moment before CTD good drops in the block: both are waited for.
        ASSERT_TRUE(WaitUntil([&] { return receiver->ValueErrors() == i + 1 && Good() == 0; }, 30s))
            << "refusals " << receiver->ValueErrors() << ", CTD good " << int{Good()};
        // The block keeps the last good values; only CTD good drops.
        EXPECT_EQ(F(nxstatus::kCtdTemperature), 11.0f);
        EXPECT_EQ(F(nxstatus::kCtdPressure), 501.0f);
    }
    EXPECT_TRUE(sink.Contains("Comm CTD: packet refused, values out of range"));
    // One good packet on the same link is enough to raise the flag again; refused values do not
    // cost the connection.
    ASSERT_TRUE(link->SendAll(Bytes(CtdPacket(12.0, 32.0, 502.0))));
    ASSERT_TRUE(WaitUntil([&] { return receiver->PacketsAccepted() == 2 && Good() == 1; }, 30s));
    EXPECT_EQ(F(nxstatus::kCtdTemperature), 12.0f);

    // A lost link is closed and a new connection awaited.
    link.reset();
    ASSERT_TRUE(WaitUntil([&] { return sink.Contains("Comm CTD Error, disconnecting"); }, 30s));
    EXPECT_EQ(Good(), 0);
    auto again = Connect();
    ASSERT_TRUE(again->SendAll(Bytes(CtdPacket(10.0, 30.0, 500.0))));
    // The count goes on across connections: two packets on the first link and one on the second
    // make 3.
    ASSERT_TRUE(WaitUntil([&] { return receiver->PacketsAccepted() == 3; }, 30s));
    EXPECT_TRUE(sink.Contains("Restarting CTD Ethernet connection ..."));
}

TEST_F(CtdReceiverTest, OnlyTheVehicleAddressFeedsValues)
{
    Start("127.0.0.2");
    auto stranger = Connect();  // from 127.0.0.1
    ASSERT_TRUE(WaitUntil([&] { return sink.Contains("refused connection from 127.0.0.1"); }, 30s));
    // The result is ignored on purpose: the receiver may already have closed the link, and then
    // sending can fail.
    stranger->SendAll(Bytes(CtdPacket(11.0, 31.0, 501.0)));
    EXPECT_EQ(receiver->PacketsAccepted(), 0u);
    EXPECT_EQ(F(nxstatus::kCtdTemperature), 0.0f);
}

TEST_F(CtdReceiverTest, APortInUseIsTriedAgainUntilItIsFree)
{
    // Occupies a port first, so that the receiver below finds it taken.
    auto holder = platform::Socket::Listen("127.0.0.1", 0, 1);
    ASSERT_TRUE(holder);
    const uint16_t port = holder->LocalPort();
    CtdReceiver second(&sink, status, port, CtdReceiver::Settings{"127.0.0.1", ""});
    // Init succeeds although the port is in use: listening is tried later and repeated, so a port
    // that is busy for a while does not stop the start.
    ASSERT_TRUE(second.Init());
    ASSERT_TRUE(WaitUntil([&] { return sink.Contains("cannot listen"); }, 30s));
    EXPECT_EQ(second.ListeningPort(), 0);
    // Frees the port; the receiver must now get it by itself, without another Init.
    holder.reset();
    ASSERT_TRUE(WaitUntil([&] { return second.ListeningPort() == port; }, 30s));
    auto link = platform::Socket::Connect("127.0.0.1", port);
    ASSERT_TRUE(link);
    ASSERT_TRUE(link->SendAll(Bytes(CtdPacket(11.0, 31.0, 501.0))));
    ASSERT_TRUE(WaitUntil([&] { return second.PacketsAccepted() == 1; }, 30s));
    // Port numbers end at 65535, so 70000 can never become free and is refused at once instead of
    // being tried again.
    CtdReceiver bad(&sink, status, 70000, CtdReceiver::Settings{"127.0.0.1", ""});
    EXPECT_FALSE(bad.Init());
    EXPECT_TRUE(sink.Contains("CTD Initialization FAILED"));
}

// On a clock 50 times fast: CTD good clears 5 s of head time after the last packet, the
// warning follows at about 2 minutes and then once per 2 minutes.
TEST_F(CtdReceiverTest, SilenceClearsCtdGoodAndWarnsEveryTwoMinutes)
{
    // At this speed 5 s of head time pass in 0.1 s and two minutes in 2.4 s. The clock is
    // installed before Start, so that the receiver's timers run on it from the beginning.
    platform::ScaledClock clock(50.0);
    platform::ScopedTestClock scoped(clock);
    Start();
    auto link = Connect();
    ASSERT_TRUE(WaitUntil([&] { return receiver->IsConnected(); }, 30s));
    // Head time is taken before the send: the receiver's timers start only after it read the
    // packet, so every interval measured from here is at least the true one.
    const auto lastPacket = platform::Now();
    ASSERT_TRUE(link->SendAll(Bytes(CtdPacket(11.0, 31.0, 501.0))));
    // Polling every millisecond matters here: each one is 0.05 s of head time, so a coarse poll
    // would blur the measured intervals.
    ASSERT_TRUE(WaitUntil([&] { return receiver->PacketsAccepted() == 1; }, 30s, 1ms));
    auto headSeconds = [&] { return std::chrono::duration<double>(platform::Now() - lastPacket).count(); };

    ASSERT_TRUE(WaitUntil([&] { return Good() == 0; }, 30s, 1ms));
    const double cleared = headSeconds();
    EXPECT_GE(cleared, 4.9);
    EXPECT_LE(cleared, 30.0);  // loose: a loaded machine may be late, never early
    // Clearing the flag and warning are separate steps: after 5 s the values are no longer
    // current, but nobody is warned yet.
    EXPECT_EQ(receiver->SilenceWarnings(), 0u);

    ASSERT_TRUE(WaitUntil([&] { return receiver->SilenceWarnings() == 1; }, 60s, 1ms));
    const double first = headSeconds();
    EXPECT_GE(first, 119.9);
    EXPECT_LE(first, 160.0);
    ASSERT_TRUE(WaitUntil([&] { return receiver->SilenceWarnings() == 2; }, 60s, 1ms));
    const double second = headSeconds() - first;
    // The lower bound is looser than for the first warning. This interval starts when the first
    // warning was noticed, and noticing it late makes the interval look shorter.
    EXPECT_GE(second, 115.0);
    EXPECT_LE(second, 160.0);
    EXPECT_TRUE(sink.Contains("Warning, CTD not recieved within 2 minutes."));
    // The clock is local to this test, but the fixture's receiver would outlive it. Stopping it
    // here keeps its thread from reading a clock that is gone.
    receiver.reset();
}

}  // namespace

namespace {

// The intake without socket or thread: a burst shows its last values; a stream that keeps
// losing step is reported once per 10 s of head time.
TEST(CtdStreamIntake, BurstsAndRepeatedLossesOfStep)
{
    platform::ManualClock clock;
    platform::ScopedTestClock scoped(clock);
    RecordingSink sink;
    HeadStatus status;
    CtdStreamIntake intake(&sink, status);
    std::vector<uint8_t> stream;
    for (double t : {10.0, 11.0, 12.0}) {
        const auto bytes = Bytes(CtdPacket(t, 30.0, 500.0));
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    bool given = false;
    // Plays the socket: the first call hands over the whole stream, later ones report a timeout
    // with -1 and the error code. It captures by reference, so a new stream can be delivered by
    // resetting given.
    const devices::CtdStreamReader::Receive once = [&](std::span<uint8_t> buffer, uint16_t& error) -> long {
        if (given) {
            error = platform::kSocketTimedOut;
            return -1;
        }
        given = true;
        std::copy(stream.begin(), stream.end(), buffer.begin());
        return static_cast<long>(stream.size());
    };
    uint16_t error = 0;
    EXPECT_EQ(intake.ReadNext(once, error), CtdStreamIntake::Result::Packet);
    EXPECT_EQ(status.Read<float>(nxstatus::kCtdTemperature), 0.0f);  // two more wait: not yet written
    // Served from the bytes read ahead, with no further receive; only after the third packet is
    // the read-ahead empty and the block written.
    EXPECT_EQ(intake.ReadNext(once, error), CtdStreamIntake::Result::Packet);
    EXPECT_EQ(intake.ReadNext(once, error), CtdStreamIntake::Result::Packet);
    EXPECT_EQ(status.Read<float>(nxstatus::kCtdTemperature), 12.0f);
    EXPECT_EQ(status.Read<float>(nxstatus::kRefractiveIndex), static_cast<float>(CtdReceiver::RefractiveIndex(12.0, 30.0, 500.0)));
    EXPECT_EQ(status.Read<uint8_t>(nxstatus::kCtdGood), 1);
    // The timeout itself clears the flag: the clock has not moved, so no elapsed time is involved.
    EXPECT_EQ(intake.ReadNext(once, error), CtdStreamIntake::Result::TimedOut);
    EXPECT_EQ(status.Read<uint8_t>(nxstatus::kCtdGood), 0);

    // Twenty losses of step within a second: one report; after 10 s the next one is reported
    // with the count of those in between.
    auto lossThenPacket = [&](double t) {
        stream = {0x42};
        const auto bytes = Bytes(CtdPacket(t, 30.0, 500.0));
        stream.insert(stream.end(), bytes.begin(), bytes.end());
        given = false;
        // The stray byte and the packet behind it need two calls: one reports the loss of step,
        // the next finds the packet among the bytes already read.
        EXPECT_EQ(intake.ReadNext(once, error), CtdStreamIntake::Result::Refused);
        EXPECT_EQ(intake.ReadNext(once, error), CtdStreamIntake::Result::Packet);
    };
    for (int i = 0; i < 20; ++i)
        lossThenPacket(10.0);
    // Adds up the comparisons, each being 0 or 1, to count how often exactly this message was
    // logged.
    auto reports = [&] {
        int n = 0;
        for (const auto& text : sink.Texts())
            n += text == "Comm CTD: read error - invalid header received";
        return n;
    };
    EXPECT_EQ(reports(), 1);
    EXPECT_EQ(intake.SyncErrors(), 20u);
    // Eleven seconds are just past the limit of ten, so the next loss may be reported again.
    clock.Advance(std::chrono::seconds(11));
    lossThenPacket(11.0);
    EXPECT_EQ(reports(), 2);
    // Of the first twenty losses one was reported, which leaves 19 to be mentioned now.
    EXPECT_TRUE(sink.Contains("Comm CTD: 19 further losses of step since the last report"));
    EXPECT_EQ(status.Read<float>(nxstatus::kCtdTemperature), 11.0f);
}

// Reading a burst in one call leaves the status block, the counters and the log as reading it
// packet after packet does, at every point where the read-ahead is read through; whatever the
// stream holds and however the receives cut it.
struct IntakeRun {
    std::vector<HeadStatus::Block> blocks;  // each time the read-ahead was read through
    // Kept apart from the blocks above because the timeout clears the flag and would hide how the
    // stream itself ended.
    HeadStatus::Block timedOut{};           // after the receive that found nothing more
    std::vector<std::string> log;
    uint64_t accepted = 0, syncErrors = 0, valueErrors = 0;
};

// Feeds the stream to a fresh intake, at most piece bytes per receive, until nothing more comes.
// Burst chooses between the two ways of reading and is the only difference between two compared
// runs, so whatever differs in the result comes from it.
IntakeRun RunIntake(const std::vector<uint8_t>& stream, size_t piece, bool burst)
{
    platform::ManualClock clock;
    platform::ScopedTestClock scoped(clock);
    RecordingSink sink;
    HeadStatus status;
    CtdStreamIntake intake(&sink, status);
    size_t given = 0;
    const devices::CtdStreamReader::Receive receive = [&](std::span<uint8_t> buffer, uint16_t& error) -> long {
        if (given == stream.size()) {
            error = platform::kSocketTimedOut;
            return -1;
        }
        // A receive gives no more than the piece size, the room in the buffer and what is left of
        // the stream.
        const size_t n = std::min({piece, buffer.size(), stream.size() - given});
        std::copy_n(stream.begin() + static_cast<long>(given), n, buffer.begin());
        given += n;
        return static_cast<long>(n);
    };
    IntakeRun run;
    // The limit ends the run if the intake never reported a timeout, so that such an error shows
    // as a failed comparison and not as a hanging test.
    for (int guard = 0; guard < 10000; ++guard) {
        uint16_t error = 0;
        const auto result = burst ? intake.ReadBurst(receive, error) : intake.ReadNext(receive, error);
        if (result == CtdStreamIntake::Result::TimedOut || result == CtdStreamIntake::Result::Failed)
            break;
        // With less than one packet left over, both ways of reading have handled the same bytes.
        // Between these points they may differ, since reading packet by packet stops in the middle
        // of a burst.
        if (intake.Buffered() < CtdPacket::kSize)
            run.blocks.push_back(status.Copy());
    }
    run.timedOut = status.Copy();
    run.log = sink.Texts();
    run.accepted = intake.PacketsAccepted();
    run.syncErrors = intake.SyncErrors();
    run.valueErrors = intake.ValueErrors();
    return run;
}

TEST(CtdStreamIntake, ABurstReadInOneCallEndsAsReadPacketByPacket)
{
    std::vector<uint8_t> packets, hostile;
    // Temperatures go round from 10 to 16 and pressures climb from 500 to 799, so neighbouring
    // packets differ and a block showing the wrong one is noticed.
    for (int i = 0; i < 300; ++i) {
        const auto bytes = Bytes(CtdPacket(10.0 + i % 7, 30.0, 500.0 + i));
        packets.insert(packets.end(), bytes.begin(), bytes.end());
        // Stray bytes, a packet cut short, refused values and noise among good packets.
        if (i % 10 == 9)
            hostile.push_back(0x5A);
        // Only the first 20 bytes of the packet; the complete one follows, so the intake has to
        // find its start inside what looks like the rest of the cut one.
        if (i % 37 == 5)
            hostile.insert(hostile.end(), bytes.begin(), bytes.begin() + 20);
        if (i % 23 == 7) {
            // Odd rounds send NaN, even ones a temperature of 99: round 7 gives the first kind,
            // round 30 the second.
            const auto bad = Bytes(CtdPacket(i % 2 ? std::numeric_limits<double>::quiet_NaN() : 99.0, 30.0, 500.0));
            hostile.insert(hostile.end(), bad.begin(), bad.end());
        }
        if (i % 51 == 50)
            hostile.insert(hostile.end(), 40, 0x77);
        // Every round ends with its good packet, so the hostile stream also ends on good values
        // and its flag is expected to be 1.
        hostile.insert(hostile.end(), bytes.begin(), bytes.end());
    }
    const auto last = Bytes(CtdPacket(12.0, 31.0, 502.0));
    // The next three streams are short, and each isolates one ending or beginning: refused values
    // last, noise last, a stray byte first.
    std::vector<uint8_t> endsRefused = last;
    const auto refused = Bytes(CtdPacket(12.0, 31.0, -5.0));
    endsRefused.insert(endsRefused.end(), refused.begin(), refused.end());
    std::vector<uint8_t> endsInNoise = last;
    endsInNoise.insert(endsInNoise.end(), 27, 0x11);
    std::vector<uint8_t> strayThenPacket = {0x42};
    strayThenPacket.insert(strayThenPacket.end(), last.begin(), last.end());

    struct Case {
        const char* name;
        std::vector<uint8_t> stream;
        uint8_t good;  // CTD good at the end
    };
    const std::vector<Case> cases = {
        {"good packets", packets, 1},
        {"a hostile stream", hostile, 1},
        {"a packet then refused values", endsRefused, 0},
        {"a packet then noise", endsInNoise, 0},
        {"a stray byte then a packet", strayThenPacket, 1},
    };
    for (const Case& c : cases) {
        // Single bytes cut every packet apart, 27 and 100 make the cuts fall in changing places,
        // and 4096 brings many packets in one receive.
        for (size_t piece : {size_t{1}, size_t{27}, size_t{100}, size_t{4096}}) {
            SCOPED_TRACE(::testing::Message() << c.name << ", receives of " << piece);
            const IntakeRun one = RunIntake(c.stream, piece, false);
            const IntakeRun burst = RunIntake(c.stream, piece, true);
            EXPECT_EQ(burst.blocks, one.blocks);
            EXPECT_EQ(burst.timedOut, one.timedOut);
            EXPECT_EQ(HeadStatus::Field<uint8_t>(burst.timedOut, nxstatus::kCtdGood), 0);
            // Must hold before back() is called below, which is not allowed on an empty vector.
            ASSERT_FALSE(burst.blocks.empty());
            EXPECT_EQ(burst.log, one.log);
            EXPECT_EQ(burst.accepted, one.accepted);
            EXPECT_EQ(burst.syncErrors, one.syncErrors);
            EXPECT_EQ(burst.valueErrors, one.valueErrors);
            // Looks at the last block before the timeout, where the flag still tells whether the
            // stream ended well or in trouble.
            EXPECT_EQ(HeadStatus::Field<uint8_t>(burst.blocks.back(), nxstatus::kCtdGood), c.good);
        }
    }
    // The end state of a stream ending in trouble shows the last good values.
    const IntakeRun run = RunIntake(endsRefused, 4096, true);
    EXPECT_EQ(HeadStatus::Field<float>(run.blocks.back(), nxstatus::kCtdTemperature), 12.0f);
    EXPECT_EQ(HeadStatus::Field<float>(run.blocks.back(), nxstatus::kCtdPressure), 502.0f);
    EXPECT_EQ(run.accepted, 1u);
    EXPECT_EQ(run.valueErrors, 1u);
    // Reading in bursts still counts each packet, not each burst: 300 sent, 300 accepted.
    EXPECT_EQ(RunIntake(packets, 4096, true).accepted, 300u);
}

}  // namespace
