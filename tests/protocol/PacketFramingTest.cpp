// Packet framing and the recording pull on a scripted byte stream: the receives hand out exactly
// the pieces a test chooses, so splits that TCP may make anywhere are made on purpose.
#include "platform/Socket.h"
#include "processing/RawFormat.h"
#include "protocol/PacketFraming.h"
#include "protocol/RecordingPull.h"
#include "protocol/StatusPacket.h"
#include "protocol/TextPacket.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

// Receives return the queued pieces one by one (a piece larger than the read is split); when
// they are used up the stream is closed, or times out when `timeOutAtEnd`.
class ScriptedStream final : public ByteStream {
public:
    void Piece(std::vector<uint8_t> bytes) { pieces_.push_back(std::move(bytes)); }
    void Piece(std::span<const uint8_t> bytes) { pieces_.emplace_back(bytes.begin(), bytes.end()); }
    bool timeOutAtEnd = false;
    std::vector<std::size_t> receiveSizes;  // what each receive handed out
    std::vector<uint8_t> sent;

    long ReceiveSome(std::span<uint8_t> out, uint16_t& error) override
    {
        if (pieces_.empty()) {
            if (timeOutAtEnd) {
                error = platform::kSocketTimedOut;
                return -1;
            }
            return 0;
        }
        std::vector<uint8_t>& front = pieces_.front();
        const std::size_t n = std::min(out.size(), front.size());
        std::memcpy(out.data(), front.data(), n);
        front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
        if (front.empty())
            pieces_.pop_front();
        receiveSizes.push_back(n);
        return static_cast<long>(n);
    }
    bool SendAll(std::span<const uint8_t> bytes, uint16_t&) override
    {
        sent.insert(sent.end(), bytes.begin(), bytes.end());
        return true;
    }

private:
    std::deque<std::vector<uint8_t>> pieces_;
};

std::vector<uint8_t> StatusBytes(uint8_t scanState)
{
    StatusPacket packet;
    StatusBlock block;
    block.ScanState = scanState;
    packet.SetStatus(block);
    const auto bytes = packet.Bytes();
    return {bytes.begin(), bytes.end()};
}

std::vector<uint8_t> TextBytes(const char* text)
{
    TextPacket packet;
    packet.Fill(1, text);
    const auto bytes = packet.Bytes();
    return {bytes.begin(), bytes.begin() + PacketHdr::kSize + 126};
}

TEST(PacketFraming, ResyncFindsTheHeaderBehindJunkWithOneReceiveForTheRest)
{
    ScriptedStream stream;
    std::vector<uint8_t> bytes = {0x11, 0x22, 0x33};
    const auto status = StatusBytes(1);
    bytes.insert(bytes.end(), status.begin(), status.end());
    stream.Piece(bytes);
    HeaderBytes header{};
    uint16_t error = 0;
    ASSERT_EQ(ResyncToHeader(stream, header, error), ResyncResult::Found);
    EXPECT_EQ(HeaderType(header), PACKET_STATUS);
    EXPECT_EQ(HeaderPayloadLength(header), 109);
    // 8 bytes looked at (3 junk, 5 of the header), then the header's other 9 in one receive.
    ASSERT_EQ(stream.receiveSizes.size(), 2u);
    EXPECT_EQ(stream.receiveSizes[0], 8u);
    EXPECT_EQ(stream.receiveSizes[1], 9u);
}

TEST(PacketFraming, SyncWordSplitBetweenTwoReceivesIsFound)
{
    ScriptedStream stream;
    const auto status = StatusBytes(1);
    // Seven junk bytes and the 0xF0 fill the first 8-byte look; 0x3D starts the next piece.
    std::vector<uint8_t> first = {1, 2, 3, 4, 5, 6, 7, status[0]};
    stream.Piece(first);
    stream.Piece(std::vector<uint8_t>(status.begin() + 1, status.end()));
    HeaderBytes header{};
    uint16_t error = 0;
    ASSERT_EQ(ResyncToHeader(stream, header, error), ResyncResult::Found);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), status.begin()));
}

TEST(PacketFraming, ResyncGivesUpAfterItsBoundWithoutASyncWord)
{
    ScriptedStream stream;
    stream.Piece(std::vector<uint8_t>(1100, 0x55));
    HeaderBytes header{};
    uint16_t error = 0;
    EXPECT_EQ(ResyncToHeader(stream, header, error), ResyncResult::NotFound);
    // 129 looks of 8 bytes: the bound of 1024 is passed on the last.
    EXPECT_EQ(stream.receiveSizes.size(), 129u);
}

TEST(PacketFraming, ResyncOnAClosedStreamReportsTheClose)
{
    ScriptedStream stream;
    stream.Piece(std::vector<uint8_t>{1, 2, 3});
    HeaderBytes header{};
    uint16_t error = 0;
    EXPECT_EQ(ResyncToHeader(stream, header, error), ResyncResult::Closed);
    EXPECT_EQ(error, platform::kSocketPeerClosed);
}

TEST(PacketFraming, ReaderTakesPacketsSplitAnywhereAndSkipsUnknownOnes)
{
    ScriptedStream stream;
    std::vector<uint8_t> all = StatusBytes(1);
    // An unknown packet (type 0x0D07, 30 payload bytes), then a text, then another status.
    PacketHdr unknown;
    unknown.Build(0x0D07, 30);
    all.insert(all.end(), unknown.GetBytes(), unknown.GetBytes() + PacketHdr::kSize);
    all.insert(all.end(), 30, 0xAB);
    const auto text = TextBytes("100% done %s");
    all.insert(all.end(), text.begin(), text.end());
    const auto status2 = StatusBytes(0);
    all.insert(all.end(), status2.begin(), status2.end());
    // Pieces of 1, 2, 3, ... bytes.
    std::size_t at = 0;
    for (std::size_t size = 1; at < all.size(); ++size) {
        const std::size_t n = std::min(size, all.size() - at);
        stream.Piece(std::vector<uint8_t>(all.begin() + static_cast<std::ptrdiff_t>(at),
                                          all.begin() + static_cast<std::ptrdiff_t>(at + n)));
        at += n;
    }
    PacketReader reader;
    PacketReader::Received packet;
    uint16_t error = 0;
    ASSERT_EQ(reader.Next(stream, packet, error), PacketReader::Event::Packet);
    EXPECT_EQ(packet.header.GetType(), PACKET_STATUS);
    ASSERT_EQ(reader.Next(stream, packet, error), PacketReader::Event::UnknownType);
    EXPECT_EQ(packet.header.GetType(), 0x0D07);
    ASSERT_EQ(reader.Next(stream, packet, error), PacketReader::Event::Packet);
    TextPacket parsed;
    ASSERT_EQ(parsed.Parse(packet.bytes), PacketResult::Ok);
    EXPECT_EQ(parsed.GetText(), "100% done %s");
    ASSERT_EQ(reader.Next(stream, packet, error), PacketReader::Event::Packet);
    EXPECT_EQ(packet.header.GetType(), PACKET_STATUS);
    EXPECT_EQ(reader.Next(stream, packet, error), PacketReader::Event::Closed);
}

TEST(PacketFraming, PeerClosingInsideAPayloadIsAClosedLinkWithError51)
{
    ScriptedStream stream;
    const auto status = StatusBytes(1);
    stream.Piece(std::vector<uint8_t>(status.begin(), status.begin() + 40));
    PacketReader reader;
    PacketReader::Received packet;
    uint16_t error = 0;
    EXPECT_EQ(reader.Next(stream, packet, error), PacketReader::Event::Closed);
    EXPECT_EQ(error, platform::kSocketPeerClosed);
}

// ---------------------------------------------------------------------------------------------
// Recording pull

constexpr uint32_t kElement = 1000;

std::vector<uint8_t> Announcement(uint64_t elements, uint32_t elementSize = kElement)
{
    std::vector<uint8_t> a;
    auto put = [&](const void* p, std::size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        a.insert(a.end(), b, b + n);
    };
    TimeTag tag{};
    const uint64_t length = sizeof(RawFileHeader) + elements * elementSize + sizeof(RawTrailer);
    put("TS:", 3);
    put(&tag, sizeof tag);
    put("FL:", 3);
    put(&length, 8);
    put("SC:", 3);
    put(&elementSize, 4);
    return a;
}

struct FakeRecording {
    std::vector<uint8_t> header = std::vector<uint8_t>(sizeof(RawFileHeader));
    std::vector<std::vector<uint8_t>> elements;
    std::vector<uint8_t> pitchRoll = std::vector<uint8_t>(sizeof(PitchRollBlock), 0x77);
    std::vector<uint8_t> trailer = std::vector<uint8_t>(sizeof(RawTrailer), 0x0F);

    explicit FakeRecording(int count)
    {
        for (std::size_t i = 0; i < header.size(); ++i)
            header[i] = static_cast<uint8_t>(i * 7);
        for (int e = 0; e < count; ++e)
            elements.emplace_back(kElement, static_cast<uint8_t>(0x10 + e));
    }
    void Feed(ScriptedStream& stream, int elementsSent = -1) const
    {
        stream.Piece(Announcement(elements.size()));
        stream.Piece(header);
        const int n = elementsSent < 0 ? static_cast<int>(elements.size()) : elementsSent;
        for (int e = 0; e < n; ++e) {
            // Each element in two pieces, split at an odd place.
            stream.Piece(std::vector<uint8_t>(elements[e].begin(), elements[e].begin() + 3));
            stream.Piece(std::vector<uint8_t>(elements[e].begin() + 3, elements[e].end()));
        }
        if (elementsSent < 0) {
            stream.Piece(pitchRoll);
            stream.Piece(trailer);
        }
    }
    std::vector<uint8_t> Expected() const
    {
        std::vector<uint8_t> file = header;
        std::memcpy(file.data() + offsetof(RawFileHeader, PitchRoll), pitchRoll.data(), pitchRoll.size());
        for (const auto& e : elements)
            file.insert(file.end(), e.begin(), e.end());
        file.insert(file.end(), trailer.begin(), trailer.end());
        return file;
    }
};

std::vector<uint8_t> ReadAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(RecordingPull, MemoryAndDiskTargetsRebuildTheSameFileWithOneRequestPerElement)
{
    const FakeRecording recording(3);
    for (uint32_t window : {1u, 4u}) {
        ScriptedStream memoryStream;
        recording.Feed(memoryStream);
        RecordingPull pull;
        MemoryRecording memory;
        ASSERT_EQ(pull.Pull(memoryStream, memory, std::chrono::seconds(5), window), RecordingPullResult::Complete)
            << pull.FailureText();
        EXPECT_EQ(memory.records, 3u);
        EXPECT_EQ(memory.raw, recording.Expected());
        EXPECT_EQ(std::string(memoryStream.sent.begin(), memoryStream.sent.end()), "RD:RD:RD:");

        TempDir dir;
        ScriptedStream diskStream;
        recording.Feed(diskStream);
        RawFileTarget disk(dir.Path() / "scan.raw");
        ASSERT_EQ(pull.Pull(diskStream, disk, std::chrono::seconds(5), window), RecordingPullResult::Complete);
        EXPECT_TRUE(disk.Complete());
        EXPECT_EQ(ReadAll(dir.Path() / "scan.raw"), recording.Expected());
        EXPECT_FALSE(disk.Abandon().has_value());
    }
}

TEST(RecordingPull, ResetInPlaceOfAnElementEndsThePullAndKeepsTheRequestsInFlight)
{
    const FakeRecording recording(5);
    ScriptedStream stream;
    recording.Feed(stream, 2);
    stream.Piece(std::vector<uint8_t>{'R', 'E', 'S', 'E', 'T'});
    RecordingPull pull;
    MemoryRecording memory;
    EXPECT_EQ(pull.Pull(stream, memory, std::chrono::seconds(5), 4), RecordingPullResult::Reset);
    EXPECT_EQ(memory.records, 2u);
    // Five requests were sent (window 4 topped up after each element); three were answered.
    EXPECT_EQ(pull.RequestsAhead(), 2u);
}

TEST(RecordingPull, ACutOffRecordingIsKeptUnderAPartialName)
{
    const FakeRecording recording(4);
    ScriptedStream stream;
    recording.Feed(stream, 2);  // then the link closes
    TempDir dir;
    RecordingPull pull;
    RawFileTarget disk(dir.Path() / "scan.raw");
    EXPECT_EQ(pull.Pull(stream, disk, std::chrono::seconds(5), 2), RecordingPullResult::Failed);
    EXPECT_NE(pull.FailureText().find("link closed"), std::string::npos) << pull.FailureText();
    EXPECT_EQ(disk.Elements(), 2u);
    const std::optional<std::filesystem::path> kept = disk.Abandon();
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->filename(), "scan.partial.raw");
    EXPECT_EQ(std::filesystem::file_size(*kept), sizeof(RawFileHeader) + 2 * kElement);
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "scan.raw"));
}

TEST(RecordingPull, AnnouncementsThatAreNoRecordingAreRefusedBeforeAnythingIsSized)
{
    struct Case {
        const char* what;
        uint64_t elements;
        uint32_t elementSize;
        int64_t lengthDelta;
    };
    const Case cases[] = {
        {"element size 0", 3, 0, 0},
        {"element size above the bound", 1, RecordingPull::kMaxElementSize + 1, 0},
        {"length not a whole number of elements", 3, kElement, 1},
        {"too many elements", RecordingPull::kMaxElements + 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> a = Announcement(c.elements, c.elementSize == 0 ? 1 : c.elementSize);
        uint64_t length = 0;
        std::memcpy(&length, a.data() + 20, 8);
        length = static_cast<uint64_t>(static_cast<int64_t>(length) + c.lengthDelta);
        std::memcpy(a.data() + 20, &length, 8);
        std::memcpy(a.data() + 31, &c.elementSize, 4);
        ScriptedStream stream;
        stream.Piece(a);
        RecordingPull pull;
        MemoryRecording memory;
        EXPECT_EQ(pull.Pull(stream, memory, std::chrono::seconds(5)), RecordingPullResult::Failed);
        EXPECT_TRUE(memory.raw.empty());
        EXPECT_TRUE(stream.sent.empty());
    }
}

}  // namespace
