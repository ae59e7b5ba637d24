#pragma once
// The 14-byte header that leads every packet of the status/command and data links
// (little-endian): u16 sync 0x3DF0, u16 type, u16 version 1, u16 header size 14,
// u16 payload length, two u16 reserved (0).
#include <cstdint>
#include <span>

// Why a received packet or header was refused; Ok when it was taken.
enum class PacketResult : uint8_t {
    Ok = 0,
    TooShortForHeader,  // fewer than 14 bytes
    BadSync,            // sync word is not 0x3DF0
    BadVersion,         // version is not 1
    BadHeaderSize,      // header size field is not 14
    WrongType,          // another packet type than the one asked for
    BadPayloadLength,   // the header's payload length does not fit this packet type
    Truncated,          // fewer payload bytes than the packet type carries
    BadContent,         // a payload field that would make the packet unsafe to use
};

const char* PacketResultText(PacketResult result);

#pragma pack(push, 1)
class PacketHdr {
public:
    static constexpr uint16_t kSync = 0x3DF0;
    static constexpr uint16_t kVersion = 1;
    static constexpr uint16_t kSize = 14;

    PacketHdr() = default;

    // All seven fields written.
    void Build(uint16_t type, uint16_t payloadLength);
    // Only type and payload length written.
    void Set(uint16_t type, uint16_t payloadLength);

    uint16_t GetSync() const { return sync_; }
    uint16_t GetType() const { return type_; }
    uint16_t GetVersion() const { return version_; }
    uint16_t GetHeaderSize() const { return headerSize_; }
    uint16_t GetPayloadLength() const { return payloadLength_; }
    const uint8_t* GetBytes() const { return reinterpret_cast<const uint8_t*>(this); }

    // Reads a header from the first 14 bytes and checks sync, version and header size; the
    // reserved words are not checked (senders are not known to keep them 0).
    static PacketResult Check(std::span<const uint8_t> bytes, PacketHdr& out);

private:
    uint16_t sync_ = kSync;
    uint16_t type_ = 0;
    uint16_t version_ = kVersion;
    uint16_t headerSize_ = kSize;
    uint16_t payloadLength_ = 0;
    uint16_t reserved1_ = 0;
    uint16_t reserved2_ = 0;
};
#pragma pack(pop)
static_assert(sizeof(PacketHdr) == 14);
