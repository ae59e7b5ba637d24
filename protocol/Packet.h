#pragma once
// Base of every packet of the single-sensor links: the 14-byte header with the payload
// directly behind it, so a packet object is one contiguous wire image. Sending writes
// GetTotalLength() bytes from GetPacket(); receiving reads a header, then the payload into
// GetPayload(). Packet objects own no heap memory.
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

#include "protocol/PacketHdr.h"

// Packet type ids.
enum PacketType : uint16_t {
    PACKET_STATUS_V01 = 0x0D01,
    PACKET_TEXT = 0x0D02,
    PACKET_DIGITIZER_CFG = 0x0D03,
    PACKET_SCANNER_CFG = 0x0D04,
    PACKET_STATUS = 0x0D05,
    PACKET_FULL_CFG = 0x0D06,
    PACKET_EC_CMD = 0x0D10,
    PACKET_MAN_MODE_ACQ = 0x0D11,
    PACKET_TIME = 0x0D15,
    PACKET_TIME_HI_PREC = 0x0D16,
    PACKET_ENV = 0x0D18,
    PACKET_SCAN_LOG = 0x0D19,
    PACKET_EMERGENCY_SHUTDOWN = 0x0D1A,
};

// How many payload bytes follow a header of this type on the wire, for a reader that must
// skip or take exactly one packet; nothing for a type no link carries.
std::optional<uint32_t> PayloadBytesOnWire(uint16_t type);

class Packet {
public:
    virtual ~Packet() = default;

    // Takes a received header; only the packets whose header carries information keep it.
    virtual void LoadHeader(const uint8_t* bytes14) {}
    virtual uint32_t GetTotalLength() const = 0;
    virtual uint8_t* GetPacket() = 0;
    virtual uint8_t* GetPayload() = 0;

    // The contiguous wire image, GetTotalLength() bytes.
    std::span<const uint8_t> Bytes() const;
    PacketHdr GetHeader() const;

    // Takes one packet of this class from the front of `bytes` (further bytes are not read):
    // header checks, then type, payload length and payload content. On refusal the object is
    // unchanged.
    PacketResult Parse(std::span<const uint8_t> bytes);

protected:
    virtual uint16_t PacketTypeId() const = 0;
    // Payload bytes a receiver reads after the header, whatever the header's length field says.
    virtual uint32_t PayloadBytesToRead() const = 0;
    virtual bool AcceptPayloadLength(uint16_t field) const { return field == PayloadBytesToRead(); }
    virtual bool CheckPayload(std::span<const uint8_t> payload) const { return true; }
};

// Storage and the fixed-size operations shared by the packet classes. Capacity may exceed the
// payload sent (the manual-mode packet keeps 4 bytes more than it sends).
template <uint16_t TypeId, uint32_t PayloadSize, uint32_t Capacity = PayloadSize>
class FixedPacket : public Packet {
public:
    static constexpr uint16_t kType = TypeId;
    static constexpr uint32_t kPayloadSize = PayloadSize;
    static constexpr uint32_t kTotalLength = PacketHdr::kSize + PayloadSize;

    uint32_t GetTotalLength() const override { return kTotalLength; }
    uint8_t* GetPacket() override { return wire_.data(); }
    uint8_t* GetPayload() override { return wire_.data() + PacketHdr::kSize; }

protected:
    explicit FixedPacket(uint16_t headerPayloadLength = PayloadSize) {
        PacketHdr hdr;
        hdr.Build(TypeId, headerPayloadLength);
        std::memcpy(wire_.data(), &hdr, PacketHdr::kSize);
    }
    FixedPacket(const FixedPacket&) = default;
    FixedPacket& operator=(const FixedPacket&) = default;

    uint16_t PacketTypeId() const override { return TypeId; }
    uint32_t PayloadBytesToRead() const override { return PayloadSize; }

    void SetHeaderPayloadLength(uint16_t length) {
        PacketHdr hdr = GetHeader();
        hdr.Set(TypeId, length);
        std::memcpy(wire_.data(), &hdr, PacketHdr::kSize);
    }

    template <typename T>
    T ReadAt(uint32_t offset) const {
        static_assert(std::is_trivially_copyable_v<T>);
        static_assert(sizeof(T) <= Capacity);
        T value;
        std::memcpy(&value, wire_.data() + PacketHdr::kSize + Bounded(offset, sizeof(T)), sizeof(T));
        return value;
    }
    template <typename T>
    void WriteAt(uint32_t offset, const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        static_assert(sizeof(T) <= Capacity);
        std::memcpy(wire_.data() + PacketHdr::kSize + Bounded(offset, sizeof(T)), &value, sizeof(T));
    }

    std::array<uint8_t, PacketHdr::kSize + Capacity> wire_{};

private:
    // Offsets are constants of the layouts; this only guards a wrong one from overrunning.
    static uint32_t Bounded(uint32_t offset, std::size_t size) {
        return offset + size <= Capacity ? offset : static_cast<uint32_t>(Capacity - size);
    }
};
