// The simulated optics electronics board and laser, driven through its model interface.
#include "devices/serial/OpticsBoardUnit.h"

#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <cstring>

using devices::OpticsBoardUnit;
using namespace std::chrono_literals;

namespace {

std::string Cmd(uint8_t code, std::string_view data = {})
{
    return OpticsBoardUnit::Frame(code, data);
}

// The data bytes of a reply frame, after checking its framing and checksum.
std::string DataOf(const std::string& reply)
{
    // The length byte counts sync, code, itself and the data but not the checksum, so the whole
    // frame is one byte longer. The checksum is the low byte of the sum from the code to the last
    // data byte: AA 09 03 0C has length 3, four bytes in all, and 09 + 03 = 0C.
    EXPECT_GE(reply.size(), 4u);
    EXPECT_EQ(static_cast<uint8_t>(reply[0]), 0xAA);
    const std::size_t length = static_cast<uint8_t>(reply[2]);
    EXPECT_EQ(reply.size(), length + 1);
    unsigned sum = 0;
    for (std::size_t i = 1; i < length; ++i)
        sum += static_cast<uint8_t>(reply[i]);
    EXPECT_EQ(static_cast<uint8_t>(sum), static_cast<uint8_t>(reply[length]));
    return reply.substr(3, length - 3);
}

TEST(OpticsBoardUnit, FramesAreCutFromNoisyInput)
{
    OpticsBoardUnit board;
    // Two stray bytes, then two whole frames: each TakeCommand() call skips what precedes a sync
    // byte and takes one frame, leaving the next in pending.
    std::string pending = std::string("\x01\x02", 2) + Cmd(9) + Cmd(4, "\x02");
    EXPECT_EQ(*board.TakeCommand(pending), std::string("\xAA\x09\x03\x0C", 4));
    EXPECT_EQ(*board.TakeCommand(pending), std::string("\xAA\x04\x04\x02\x0A", 5));
    EXPECT_FALSE(board.TakeCommand(pending).has_value());
    // Length 8 announces nine bytes and only six are there, so the rest may still arrive.
    pending = std::string("\xAA\x0C\x08GSE", 6);  // incomplete: kept
    EXPECT_FALSE(board.TakeCommand(pending).has_value());
    EXPECT_EQ(pending.size(), 6u);
}

TEST(OpticsBoardUnit, StatusRecordFollowsTheCommands)
{
    OpticsBoardUnit board;
    board.SetAttitude(-1.25f, 0.75f, 0.5f);
    board.Respond(Cmd(6, "\x01"));
    // A zero data byte needs an explicit string: a literal "\0" would become an empty string_view,
    // and the frame would carry no data.
    board.Respond(Cmd(5, std::string(1, '\0')));
    board.Respond(Cmd(4, "\x02"));
    const std::string record = DataOf(board.Respond(Cmd(1)));
    ASSERT_EQ(record.size(), 31u);
    EXPECT_EQ(record[0], 0);
    EXPECT_EQ(record[1], 1);
    // The gain level set with command 4.
    EXPECT_EQ(record[6], 2);
    EXPECT_EQ(record[7], 30);
    EXPECT_EQ(record[8], 25);
    float roll, pitch, third;
    // The floats start at offsets 19, 23 and 27, which are not aligned for a float, so they are
    // copied out rather than read through a cast pointer.
    std::memcpy(&roll, record.data() + 19, 4);
    std::memcpy(&pitch, record.data() + 23, 4);
    std::memcpy(&third, record.data() + 27, 4);
    // The order differs between the two sides: the first argument of SetAttitude() comes back as
    // the second float of the record, the second as the first.
    EXPECT_EQ(pitch, -1.25f);
    EXPECT_EQ(roll, 0.75f);
    EXPECT_EQ(third, 0.5f);
}

TEST(OpticsBoardUnit, LaserEchoesTextsAndSwitchesOnlyWithItsSupply)
{
    platform::ManualClock clock;
    platform::ScopedTestClock useClock{clock};
    OpticsBoardUnit board;
    // Two steps are needed to talk to the laser: command 12 hands it a text, which the board
    // itself acknowledges with OK, and command 2 fetches what the laser answered.
    EXPECT_EQ(DataOf(board.Respond(Cmd(12, "GMTE>"))), "OK");
    EXPECT_EQ(DataOf(board.Respond(Cmd(2))), "GMTE 2531 2498 35 31\r\n");
    EXPECT_EQ(DataOf(board.Respond(Cmd(2))), "");  // read once
    board.Respond(Cmd(12, "SEXT_1>\r\n"));
    // The echo drops the closing > and the line end that followed it, and shows the underscore as
    // a space.
    EXPECT_EQ(DataOf(board.Respond(Cmd(2))), "SEXT 1\r\n");

    // The emission is confirmed at once; the first pulse follows the laser's warm-up.
    board.Respond(Cmd(3, "\x01"));
    EXPECT_EQ(DataOf(board.Respond(Cmd(2))), "SSSD 1\r\n");
    EXPECT_TRUE(board.LaserSwitchedOn());
    EXPECT_FALSE(board.LaserEmitting());
    // One millisecond short of the warm-up and then exactly on it: emission starts when the full
    // time has passed, not after it.
    clock.Advance(OpticsBoardUnit::kDefaultWarmupTime - 1ms);
    EXPECT_FALSE(board.LaserEmitting());
    clock.Advance(1ms);
    EXPECT_TRUE(board.LaserEmitting());

    board.SetLaserPowered(false);
    EXPECT_FALSE(board.LaserEmitting());
    board.Respond(Cmd(3, "\x01"));
    EXPECT_FALSE(board.LaserEmitting());
    // Without its supply the laser does not confirm the switch command either.
    EXPECT_EQ(DataOf(board.Respond(Cmd(2))), "");
}

TEST(OpticsBoardUnit, MisbehaviourOnRequest)
{
    OpticsBoardUnit board;
    board.CorruptChecksums(1);
    std::string bad = board.Respond(Cmd(17));
    // The spoiled checksum is one too high, so taking one off must give a good frame again. This
    // shows that the data was left intact. The right sum here is 0x11 + 0x05 + 0x04 + 0x07 = 0x21.
    bad.back() = static_cast<char>(static_cast<uint8_t>(bad.back()) - 1);
    EXPECT_EQ(DataOf(bad), std::string("\x04\x07", 2));
    EXPECT_EQ(DataOf(board.Respond(Cmd(17))), std::string("\x04\x07", 2));  // one reply only

    board.SendDatalessReplies(1);
    // Sync, code, length and checksum: a well-formed frame with no data.
    EXPECT_EQ(board.Respond(Cmd(1)).size(), 4u);

    board.SetWrongEcho(true);
    board.Respond(Cmd(12, "GSER>"));
    // DataOf() still checks the framing, so the fault lies in the text alone.
    EXPECT_EQ(DataOf(board.Respond(Cmd(2))).find("GSER"), std::string::npos);

    board.SetLaserFault(true);
    board.Respond(Cmd(3, "\x01"));
    EXPECT_FALSE(board.LaserEmitting());

    // A frame with a wrong checksum is ignored.
    std::string frame = Cmd(9);
    // The right checksum of this frame is 0x0C, so 0 is sure to be wrong.
    frame.back() = 0;
    EXPECT_EQ(board.Respond(frame), "");
    EXPECT_EQ(board.ClearFaultCount(), 0);
}

TEST(OpticsBoardUnit, StartupTextAfterThePowerPatternComesInPieces)
{
    platform::ManualClock clock;
    platform::ScopedTestClock useClock{clock};
    OpticsBoardUnit board;
    board.Respond(Cmd(14, "\x33"));
    EXPECT_EQ(board.DevicePowerPattern(), 51);
    // While it boots the laser says nothing, ignores its texts and does not switch on.
    clock.Advance(OpticsBoardUnit::kDefaultBootTime - 1ms);
    // The board answers during the boot, but with an empty data part because the laser has nothing
    // to say.
    EXPECT_EQ(DataOf(board.Respond(Cmd(2))), "");
    board.Respond(Cmd(12, "GSER>"));
    board.Respond(Cmd(3, "\x01"));
    EXPECT_FALSE(board.LaserSwitchedOn());
    clock.Advance(1ms);
    std::string all;
    // Reads until an empty piece; the limit of ten keeps a laser that never runs dry from hanging
    // the test.
    for (int i = 0; i < 10; ++i) {
        const std::string piece = DataOf(board.Respond(Cmd(2)));
        if (piece.empty())
            break;
        EXPECT_LE(piece.size(), OpticsBoardUnit::kLaserOutputChunk);
        all += piece;
    }
    EXPECT_NE(all.find("Ready"), std::string::npos);
    // The text sent during the boot was dropped, not queued for later.
    EXPECT_EQ(all.find("GSER"), std::string::npos);
    board.PowerChanged(false);
    // -1 stands for no pattern, which sets it apart from a pattern of 0.
    EXPECT_EQ(board.DevicePowerPattern(), -1);
}

TEST(OpticsBoardUnitTwoHead, StatusCommandsAndLaserAsTheHeadsSeeThem)
{
    platform::ManualClock clock;
    platform::ScopedTestClock useClock{clock};
    OpticsBoardUnit board(OpticsBoardUnit::Variant::TwoHead);
    board.SetPowerBoardTemperature(29);
    board.SetLaserRegisters({0, 0, 3, 0, 1, 0});
    // Answers carry the request's command plus 0x20.
    EXPECT_EQ(board.Respond(Cmd(9)), Cmd(0x29, std::string(1, '\0')));
    // T0 amplifiers and the status LED take little-endian words.
    EXPECT_EQ(board.Respond(Cmd(22, std::string("\x01\x01", 2))), Cmd(0x36, "\x01"));
    EXPECT_EQ(board.T0Amps(), 257);
    // Low byte first: 28 00 is 40 and 78 0F is 0x0F78, or 3960. The explicit length of 4 keeps the
    // zero byte from ending the string.
    board.Respond(Cmd(23, std::string("\x28\x00\x78\x0F", 4)));
    EXPECT_EQ(board.StatusLed(), std::make_pair(40, 3960));
    const std::string record = DataOf(board.Respond(Cmd(1)));
    ASSERT_EQ(record.size(), 32u);
    EXPECT_EQ(record[14], 29);
    // The laser has no supply until the power mask gives it one, then boots.
    board.Respond(Cmd(3, "\x01"));
    EXPECT_FALSE(board.LaserSwitchedOn());
    board.Respond(Cmd(14, "\x01"));
    // Time has to pass after the mask is set, because the boot starts with the supply.
    clock.Advance(OpticsBoardUnit::kDefaultBootTime);
    // The startup text must be read out first, or it would be taken for the answer to the next
    // command.
    while (!DataOf(board.Respond(Cmd(2))).empty()) {
    }
    board.Respond(Cmd(12, "GSER>"));
    EXPECT_EQ(DataOf(board.Respond(Cmd(2))), "GSER 00 00 03 00 01 00\r\n");
    board.Respond(Cmd(3, "\x01"));
    EXPECT_TRUE(board.LaserSwitchedOn());
    EXPECT_EQ(DataOf(board.Respond(Cmd(2))), "SSSD 1\r\n");
    // Taking the laser's bit away switches it off.
    board.Respond(Cmd(14, "\x32"));
    // 0x32 has bit 0 clear, the bit that the mask 0x01 set above.
    EXPECT_FALSE(board.LaserSwitchedOn());
}

TEST(OpticsBoardUnitTwoHead, FilterLeavesAfterSolenoidOneWithinTheStatusReadsBounds)
{
    OpticsBoardUnit board(OpticsBoardUnit::Variant::TwoHead);
    // Each call sends a status read, and the board counts those reads, so an extra call would
    // shift the patterns expected below.
    auto sensor = [&] { return DataOf(board.Respond(Cmd(1)))[3]; };
    // An hour cannot pass during the test, so only the number of reads can make the filter leave.
    board.SetFilterDelay(std::chrono::hours(1));
    board.Respond(Cmd(6, "\x01"));
    board.Respond(Cmd(5, std::string(1, '\0')));
    EXPECT_EQ(sensor(), 0);
    board.Respond(Cmd(5, "\x01"));
    // However slow the mechanism, the tenth read after the move sees it gone.
    std::string seen;
    for (int i = 0; i < 12; ++i)
        seen.push_back(static_cast<char>('0' + sensor()));
    // Ten reads still show 0 and the eleventh is the first to show 1.
    EXPECT_EQ(seen, "000000000011");
    // Solenoid 1 off puts it back at once; a quick filter still shows twice in place.
    board.SetFilterDelay(std::chrono::milliseconds(0));
    board.Respond(Cmd(5, std::string(1, '\0')));
    EXPECT_EQ(sensor(), 0);
    board.Respond(Cmd(5, "\x01"));
    seen.clear();
    for (int i = 0; i < 4; ++i)
        seen.push_back(static_cast<char>('0' + sensor()));
    // With no delay at all, two reads still find the filter in place, the lower bound.
    EXPECT_EQ(seen, "0011");
    // A stuck filter never moves.
    board.Respond(Cmd(5, std::string(1, '\0')));
    board.SetFilterStuck(true);
    board.Respond(Cmd(5, "\x01"));
    // Thirty reads go well past the ten after which a working filter is gone.
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(sensor(), 0) << i;
}

TEST(OpticsBoardUnitTwoHead, UnansweredCommandsAreNeitherCarriedOutNorAnswered)
{
    OpticsBoardUnit board(OpticsBoardUnit::Variant::TwoHead);
    board.SetUnansweredCommands({4});
    EXPECT_EQ(board.Respond(Cmd(4, "\x02")), "");
    // The gain stays at its starting value, so the command was dropped, not just left without a
    // reply.
    EXPECT_EQ(board.GainLevel(), 0);
    board.SetUnansweredCommands({});
    EXPECT_EQ(DataOf(board.Respond(Cmd(4, "\x02"))), "\x02");
    EXPECT_EQ(board.GainLevel(), 2);
}

}  // namespace
