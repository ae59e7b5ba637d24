#pragma once
// A scripted controller for the topside's tests: three listeners on consecutive loopback ports;
// the test writes what a controller would send (or a broken one might) and reads what the
// topside sends.
#include "platform/Clock.h"
#include "processing/RawFormat.h"
#include "platform/Socket.h"
#include "protocol/CommandIds.h"
#include "protocol/ECCmdPacket.h"
#include "protocol/PacketFraming.h"
#include "protocol/TextPacket.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

// The controller's side: three listeners on consecutive loopback ports; Accept() takes the
// topside's three connections in its order and, as the controller does once all three are up,
// speaks first on the status link (the topside counts the connection as made only then).
class FakeController {
public:
    FakeController()
    {
        for (int attempt = 0; attempt < 50 && !listeners_[0]; ++attempt) {
            auto first = platform::Socket::Listen("127.0.0.1", 0, 4);
            if (!first || first->LocalPort() > 65000)
                continue;
            const uint16_t base = first->LocalPort();
            auto second = platform::Socket::Listen("127.0.0.1", base + 1, 4);
            auto third = platform::Socket::Listen("127.0.0.1", base + 2, 4);
            if (second && third) {
                listeners_[0] = std::move(first);
                listeners_[1] = std::move(second);
                listeners_[2] = std::move(third);
                base_ = base;
            }
        }
    }
    // Listens on `base` and the two ports after it (none when one of them is taken).
    explicit FakeController(uint16_t base)
    {
        auto first = platform::Socket::Listen("127.0.0.1", base, 4);
        auto second = platform::Socket::Listen("127.0.0.1", base + 1, 4);
        auto third = platform::Socket::Listen("127.0.0.1", base + 2, 4);
        if (first && second && third) {
            listeners_[0] = std::move(first);
            listeners_[1] = std::move(second);
            listeners_[2] = std::move(third);
            base_ = base;
        }
    }
    ~FakeController() { Drop(); }

    uint16_t BasePort() const { return base_; }
    static constexpr const char* kGreeting = "Ethernet connection established with Brennic";
    // greet: the controller's connection text on the status link; without it the topside waits.
    bool Accept(bool greet = true)
    {
        for (int i = 0; i < 3; ++i) {
            links_[i] = listeners_[i]->Accept();
            if (!links_[i])
                return false;
            links_[i]->SetReceiveTimeout(100);
        }
        if (greet) {
            TextPacket text;
            text.Fill(0, kGreeting);
            return Send(text);
        }
        return true;
    }
    // Takes one of the topside's connections (0 status, 1 data, 2 file) and nothing else: a
    // peer that acts between its accepts.
    bool AcceptLink(int which)
    {
        links_[which] = listeners_[which]->Accept();
        if (links_[which])
            links_[which]->SetReceiveTimeout(100);
        return links_[which] != nullptr;
    }
    // Closes one connection (0 status, 1 data, 2 file), as a controller whose link thread ended.
    void DropLink(int which)
    {
        if (links_[which]) {
            links_[which]->Shutdown();
            links_[which].reset();
        }
    }
    // Closes the three connections, as a controller that ended.
    void Drop()
    {
        for (auto& link : links_)
            if (link) {
                link->Shutdown();
                link.reset();
            }
    }
    bool Send(std::span<const uint8_t> bytes) { return links_[0] && links_[0]->SendAll(bytes); }
    bool Send(const Packet& packet) { return Send(packet.Bytes()); }
    bool SendData(std::span<const uint8_t> bytes) { return links_[1] && links_[1]->SendAll(bytes); }
    bool SendFile(std::span<const uint8_t> bytes) { return links_[2] && links_[2]->SendAll(bytes); }
    platform::Socket* Link(int i) { return links_[i].get(); }

    // A recording of `lines` lines of one point each, as the controller describes it; the
    // second of its time tells recordings apart.
    static RawFileHeader RecordingHeader(int lines, int second)
    {
        RawFileHeader header;
        header.Time.SetDate(2026, 3, 4);
        header.Time.SetTime(5, 6, static_cast<uint8_t>(second), 0, 0);
        header.Scanner.PointsPerLine = 1;
        header.Scanner.Lines = static_cast<uint16_t>(lines);
        header.Scanner.RecordMultiplier = 1;
        header.Digitizer.NumWaveforms = 1;
        header.Digitizer.NumSamples = 100;
        header.Env.TransferFlag = 1;
        SetCfgText(header.Env.JobName, "SIMTANK");
        SetCfgText(header.Env.SubFolder, "RUN1");
        return header;
    }
    // The recording's announcement on the file link: its time, length, record size and header.
    bool AnnounceRecording(const RawFileHeader& header, int lines)
    {
        const uint32_t element = static_cast<uint32_t>(RawLineLayout::FromHeader(header).RecordSize());
        const uint64_t length = sizeof header + uint64_t(lines) * element + sizeof(RawTrailer);
        std::vector<uint8_t> bytes;
        auto put = [&](const void* p, std::size_t n) {
            const auto* b = static_cast<const uint8_t*>(p);
            bytes.insert(bytes.end(), b, b + n);
        };
        put("TS:", 3);
        put(&header.Time, sizeof header.Time);
        put("FL:", 3);
        put(&length, 8);
        put("SC:", 3);
        put(&element, 4);
        put(&header, sizeof header);
        return SendFile(bytes);
    }
    // Reads `count` record requests ("RD:") of the topside on the file link; bounded.
    bool ReadRecordRequests(int count)
    {
        std::vector<uint8_t> requests(3 * static_cast<std::size_t>(count));
        std::size_t have = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (have < requests.size()) {
            uint16_t error = 0;
            const long n = links_[2]->ReceiveSome(std::span<uint8_t>(requests).subspan(have), &error);
            if (n > 0)
                have += static_cast<std::size_t>(n);
            else if (n == 0 || error != platform::kSocketTimedOut || std::chrono::steady_clock::now() > deadline)
                return false;
        }
        return true;
    }
    // The recording's `lines` records (their markers, then line number + 1 throughout) and its
    // closing pitch-roll block and trailer.
    bool SendRecordsAndTrailer(const RawFileHeader& header, int lines)
    {
        const std::size_t element = RawLineLayout::FromHeader(header).RecordSize();
        std::vector<uint8_t> rest;
        for (int line = 0; line < lines; ++line) {
            std::vector<uint8_t> record(element, static_cast<uint8_t>(line + 1));
            std::memcpy(record.data(), &kRawRecordMarker1, 2);
            std::memcpy(record.data() + 2, &kRawRecordMarker2, 2);
            rest.insert(rest.end(), record.begin(), record.end());
        }
        const PitchRollBlock pitchRoll{};
        const RawTrailer trailer{};
        const auto* p = reinterpret_cast<const uint8_t*>(&pitchRoll);
        rest.insert(rest.end(), p, p + sizeof pitchRoll);
        const auto* t = reinterpret_cast<const uint8_t*>(&trailer);
        rest.insert(rest.end(), t, t + sizeof trailer);
        return SendFile(rest);
    }

    // The next packet the topside sent on the status link.
    std::optional<PacketReader::Received> Next(std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        Stream stream{*links_[0]};
        PacketReader::Received packet;
        uint16_t error = 0;
        if (reader_.Next(stream, packet, error, platform::Now() + timeout) != PacketReader::Event::Packet)
            return std::nullopt;
        return packet;
    }

    // True when the next packet on the status link is the keep-alive (command 19), which the
    // topside sends first on every connection, before anything it had queued.
    bool NextIsKeepAlive(std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        const auto packet = Next(timeout);
        ECCmdPacket command;
        return packet && packet->header.GetType() == PACKET_EC_CMD && command.Parse(packet->bytes) == PacketResult::Ok &&
               command.GetCommand().CommandId == ToByte(EcCommand::Command19);
    }

private:
    struct Stream final : ByteStream {
        explicit Stream(platform::Socket& s) : socket(s) {}
        long ReceiveSome(std::span<uint8_t> out, uint16_t& error) override { return socket.ReceiveSome(out, &error); }
        bool SendAll(std::span<const uint8_t> bytes, uint16_t& error) override { return socket.SendAll(bytes, &error); }
        platform::Socket& socket;
    };

    std::unique_ptr<platform::Socket> listeners_[3];
    std::unique_ptr<platform::Socket> links_[3];
    PacketReader reader_;
    uint16_t base_ = 0;
};

