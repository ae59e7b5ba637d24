#pragma once
#include <string>
#include <string_view>

#include "protocol/Packet.h"

// A message, controller to GUI (status/command link). Payload: u8 level, u8 text field size
// (always 124), char[124] zero-terminated text. The header's length field holds the text length
// (0-123), not the 126 bytes that follow; a receiver always reads 126.
class TextPacket : public FixedPacket<PACKET_TEXT, 126> {
public:
    static constexpr uint8_t kTextFieldSize = 124;
    static constexpr std::size_t kMaxText = 123;

    TextPacket();  // level 0, field size 124, empty text, header length 0

    // Total length is the field-size byte + 16 (140); capped at the object's size so a
    // received odd byte can never make a send read past the packet.
    uint32_t GetTotalLength() const override;

    void Fill(uint8_t level, std::string_view text);  // text cut to 123 characters
    uint8_t GetLevel() const { return wire_[PacketHdr::kSize]; }
    std::string GetText() const;  // up to the terminator, at most 123 characters

protected:
    bool AcceptPayloadLength(uint16_t field) const override { return field <= kMaxText; }
    bool CheckPayload(std::span<const uint8_t> payload) const override;
};
