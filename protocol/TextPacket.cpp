/*
 * Builds and reads text messages in a fixed-size field, keeping the text length in the header.
 */
#include "protocol/TextPacket.h"

#include <algorithm>

TextPacket::TextPacket() : FixedPacket(0) {
    wire_[PacketHdr::kSize + 1] = kTextFieldSize;
}

uint32_t TextPacket::GetTotalLength() const {
    return std::min<uint32_t>(wire_[PacketHdr::kSize + 1] + 16u, kTotalLength);
}

void TextPacket::Fill(uint8_t level, std::string_view text) {
    const std::size_t length = std::min(text.size(), kMaxText);
    SetHeaderPayloadLength(static_cast<uint16_t>(length));
    uint8_t* payload = GetPayload();
    payload[0] = level;
    payload[1] = kTextFieldSize;
    // Clearing the whole field removes a longer earlier message and leaves a terminator, since at
    // most 123 of the 124 bytes are then filled.
    std::memset(payload + 2, 0, kTextFieldSize);
    std::memcpy(payload + 2, text.data(), length);
}

std::string TextPacket::GetText() const {
    const char* text = reinterpret_cast<const char*>(wire_.data() + PacketHdr::kSize + 2);
    // The limit ends the scan even when a received field holds no terminator.
    std::size_t length = 0;
    while (length < kMaxText && text[length] != '\0') ++length;
    return std::string(text, length);
}

bool TextPacket::CheckPayload(std::span<const uint8_t> payload) const {
    // The field-size byte sets the total length of a re-sent packet; only 124 is sane.
    return payload[1] == kTextFieldSize;
}
