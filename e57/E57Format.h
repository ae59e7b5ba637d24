#pragma once
// On-disk layout of an E57 file: the 48-byte file header, the paged physical layer and the
// headers of compressed-vector sections and packets. All numbers little-endian except the
// page checksums, which other writers store big-endian.
#include <cstdint>

namespace e57::format {

constexpr uint64_t kPageSize = 1024;
constexpr uint64_t kPagePayload = 1020;  // each page ends with a 4-byte CRC-32C of these bytes
constexpr uint64_t kFileHeaderSize = 48;
constexpr uint64_t kCvSectionHeaderSize = 32;
constexpr uint64_t kBlobSectionHeaderSize = 16;
constexpr uint64_t kDataPacketHeaderSize = 6;
constexpr uint64_t kMaxPacketLength = 65536;  // the length field holds length - 1 in 16 bits

constexpr uint8_t kBlobSectionId = 0;
constexpr uint8_t kCvSectionId = 1;
constexpr uint8_t kIndexPacket = 0;
constexpr uint8_t kDataPacket = 1;
constexpr uint8_t kEmptyPacket = 2;

#pragma pack(push, 1)
struct FileHeader {
    char signature[8];
    uint32_t majorVersion;
    uint32_t minorVersion;
    uint64_t filePhysicalLength;
    uint64_t xmlPhysicalOffset;
    uint64_t xmlLogicalLength;
    uint64_t pageSize;
};
static_assert(sizeof(FileHeader) == 48);

struct CvSectionHeader {
    uint8_t sectionId;
    uint8_t reserved[7];
    uint64_t sectionLogicalLength;
    uint64_t dataPhysicalOffset;
    uint64_t indexPhysicalOffset;
};
static_assert(sizeof(CvSectionHeader) == 32);

struct BlobSectionHeader {
    uint8_t sectionId;
    uint8_t reserved[7];
    uint64_t sectionLogicalLength;
};
static_assert(sizeof(BlobSectionHeader) == 16);
#pragma pack(pop)

constexpr uint64_t LogicalToPhysical(uint64_t logical) {
    return logical / kPagePayload * kPageSize + logical % kPagePayload;
}
// Physical offsets that land inside a page's checksum have no logical meaning.
constexpr bool IsValidPhysical(uint64_t physical) { return physical % kPageSize < kPagePayload; }
constexpr uint64_t PhysicalToLogical(uint64_t physical) {
    return physical / kPageSize * kPagePayload + physical % kPageSize;
}

}  // namespace e57::format
