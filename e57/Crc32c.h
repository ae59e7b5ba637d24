#pragma once
// CRC-32C (Castagnoli), the checksum of every 1020-byte E57 page.
#include <cstddef>
#include <cstdint>

namespace e57 {

// Uses the SSE4.2 crc32 instruction when the processor has it, else a slicing-by-8 table.
uint32_t Crc32c(const void* data, size_t size);
// The table version alone, so tests can compare both paths on any machine.
uint32_t Crc32cPortable(const void* data, size_t size);
// True when Crc32c runs on the crc32 instruction.
bool Crc32cUsesHardware();

}  // namespace e57
