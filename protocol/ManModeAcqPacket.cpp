/*
 * Fills and reads a shot's two variable-length traces, which share one area: the raw samples from
 * payload offset 147, then four correlation floats per sample directly behind them. The sample
 * count therefore decides where the correlation starts, and it must be set before either trace is
 * written. A received payload has its count checked before it is accepted.
 */
#include "protocol/ManModeAcqPacket.h"

#include <algorithm>

namespace {
constexpr uint32_t kWireEnd = PacketHdr::kSize + ManModeAcqPacket::kPayloadSize;
}

void ManModeAcqPacket::LoadHeader(const uint8_t* bytes14) { std::memcpy(wire_.data(), bytes14, PacketHdr::kSize); }

void ManModeAcqPacket::SetSampleCount(uint16_t count) {
    WriteAt<uint16_t>(145, std::min(count, kMaxSamples));
    PacketHdr hdr = GetHeader();
    hdr.Set(kType, static_cast<uint16_t>(kPayloadSize));
    std::memcpy(wire_.data(), &hdr, PacketHdr::kSize);
}

void ManModeAcqPacket::SetRawSamples(std::span<const int16_t> samples) {
    // A stored count of 0 makes n 0, so nothing is copied; samples beyond the count are dropped.
    const std::size_t n = std::min<std::size_t>(samples.size(), std::min(GetSampleCount(), kMaxSamples));
    std::memcpy(wire_.data() + PacketHdr::kSize + kSamplesOffset, samples.data(), n * sizeof(int16_t));
}

void ManModeAcqPacket::SetCorrelation(std::span<const float> values) {
    const uint32_t n = std::min(GetSampleCount(), kMaxSamples);
    const std::size_t count = std::min<std::size_t>(values.size(), 4u * n);
    std::memcpy(wire_.data() + PacketHdr::kSize + kSamplesOffset + 2u * n, values.data(), count * sizeof(float));
}

int16_t ManModeAcqPacket::GetRawSample(uint16_t index) const {
    if (index >= std::min(GetSampleCount(), kMaxSamples)) return 0;
    int16_t value;
    std::memcpy(&value, wire_.data() + PacketHdr::kSize + kSamplesOffset + 2u * index, sizeof(value));
    return value;
}

float ManModeAcqPacket::GetCorrelation(uint32_t index) const {
    const uint32_t n = std::min(GetSampleCount(), kMaxSamples);
    if (index >= 4u * n) return 0.0f;
    // With n = 1600, index 6399 starts at payload byte 147 + 3200 + 25596 = 28943, exactly where
    // the wire ends; index 6398 still fits.
    const uint32_t offset = PacketHdr::kSize + kSamplesOffset + 2u * n + 4u * index;
    if (offset + sizeof(float) > kWireEnd) return 0.0f;  // the float the wire leaves out
    float value;
    std::memcpy(&value, wire_.data() + offset, sizeof(value));
    return value;
}

bool ManModeAcqPacket::CheckPayload(std::span<const uint8_t> payload) const {
    uint16_t count;
    // The payload must hold at least 147 bytes here.
    std::memcpy(&count, payload.data() + 145, sizeof(count));
    return count <= kMaxSamples;
}
