/*
 * Fills in packet headers and checks received ones against the fixed sync word, version and header
 * size. Type and payload length pass through Check unexamined, so the caller has to judge them
 * before relying on them.
 */
#include "protocol/PacketHdr.h"

#include <cstring>

const char* PacketResultText(PacketResult result) {
    switch (result) {
        case PacketResult::Ok: return "ok";
        case PacketResult::TooShortForHeader: return "fewer than 14 bytes for the packet header";
        case PacketResult::BadSync: return "invalid sync word (expected 0x3DF0)";
        case PacketResult::BadVersion: return "unsupported packet version (expected 1)";
        case PacketResult::BadHeaderSize: return "invalid header size (expected 14)";
        case PacketResult::WrongType: return "unexpected packet type";
        case PacketResult::BadPayloadLength: return "payload length does not fit the packet type";
        case PacketResult::Truncated: return "packet payload truncated";
        case PacketResult::BadContent: return "invalid packet payload";
    }
    // Reached only by a value outside the enum.
    return "unknown packet result";
}

void PacketHdr::Build(uint16_t type, uint16_t payloadLength) {
    sync_ = kSync;
    type_ = type;
    version_ = kVersion;
    headerSize_ = kSize;
    payloadLength_ = payloadLength;
    reserved1_ = 0;
    reserved2_ = 0;
}

void PacketHdr::Set(uint16_t type, uint16_t payloadLength) {
    type_ = type;
    payloadLength_ = payloadLength;
}

// The size test comes first because the copy takes 14 bytes. memcpy lets the bytes sit at any
// address, and `out` is written only after the last test, so a refusal leaves it unchanged.
PacketResult PacketHdr::Check(std::span<const uint8_t> bytes, PacketHdr& out) {
    if (bytes.size() < kSize) return PacketResult::TooShortForHeader;
    PacketHdr hdr;
    std::memcpy(&hdr, bytes.data(), kSize);
    if (hdr.sync_ != kSync) return PacketResult::BadSync;
    if (hdr.version_ != kVersion) return PacketResult::BadVersion;
    if (hdr.headerSize_ != kSize) return PacketResult::BadHeaderSize;
    out = hdr;
    return PacketResult::Ok;
}
