#pragma once
// The packets of the two-head lidar's links between Ysolde and the NX_EC of each head: a 10-byte
// header followed directly by the packet's data, sent as one block. Header, little-endian:
//   0 uint16 packet id   2 uint16 version (1)   4 uint16 header size (10)   6 uint32 data length
// Each link object owns one packet of every class it sends or receives and reuses it; a packet
// object is its own wire image (GetPacket() .. GetPacket() + GetTotalSize()).
//
// A receiver reads exactly 10 header bytes, checks the id, and only then reads the data: the
// data length it may read is the fixed one of the id (NXFixedDataLength), never a peer's number.
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

enum NXPacketId : uint16_t {
    NX_ACK = 0x0A03,                // GUI to head, data link: laser data taken
    NX_LASER_DATA_HEAD1 = 0x0B03,   // head to GUI, data link
    NX_LASER_DATA_HEAD2 = 0x0B05,
    NX_GUI_CFG = 0x0B06,            // GUI to head, control link, 36 bytes
    NX_GUI_CFG_ACK = 0x0B07,
    NX_STATUS_REQ = 0x0B0A,
    NX_STATUS_ACK = 0x0B0B,         // 199-byte status block
    NX_CAL_REQ = 0x0B0C,
    NX_CAL_ACK = 0x0B0D,            // 450-byte calibration block
    NX_TEXT = 0x0B10,               // head to GUI, text link, 257 bytes
    NX_TEXT_ACK = 0x0B11,
    NX_GAIN = 0x0B13,               // GUI to head, control link, 1 byte
    NX_GAIN_ACK = 0x0B14,
};

struct NXPacketHeader {
    static constexpr size_t kSize = 10;
    static constexpr uint16_t kVersion = 1;

    uint16_t id = 0;
    uint16_t version = kVersion;
    uint16_t headerSize = kSize;
    uint32_t dataLength = 0;

    void Write(std::span<uint8_t, kSize> bytes) const;
    static NXPacketHeader Read(std::span<const uint8_t, kSize> bytes);
};

// Data bytes that follow a header of this id, for every id of fixed size; nothing for the
// laser data (its length is in its own data header) and for ids no link carries.
std::optional<uint32_t> NXFixedDataLength(uint16_t id);

class NXPacket {
public:
    virtual ~NXPacket() = default;

    // Slot 0 of the family: takes one argument and does nothing.
    virtual void Touch(int) {}
    virtual uint32_t GetTotalSize() const = 0;
    virtual uint8_t* GetPacket() = 0;
    // The data behind the header; null for the header-only classes.
    virtual uint8_t* GetData() { return nullptr; }

    std::span<const uint8_t> Bytes() { return {GetPacket(), GetTotalSize()}; }
    NXPacketHeader Header();
    void SetId(uint16_t id);
};

// Header and fixed data in one array.
template <uint16_t Id, uint32_t DataSize>
class NXFixedPacket : public NXPacket {
public:
    static constexpr uint16_t kId = Id;
    static constexpr uint32_t kDataSize = DataSize;
    static constexpr uint32_t kTotalSize = NXPacketHeader::kSize + DataSize;

    NXFixedPacket()
    {
        NXPacketHeader header;  // id 0, version 1, size 10, length 0 ...
        header.id = Id;         // ... then the class's id and length
        header.dataLength = DataSize;
        header.Write(std::span<uint8_t, NXPacketHeader::kSize>(wire_.data(), NXPacketHeader::kSize));
    }

    uint32_t GetTotalSize() const override { return kTotalSize; }
    uint8_t* GetPacket() override { return wire_.data(); }
    uint8_t* GetData() override { return DataSize > 0 ? wire_.data() + NXPacketHeader::kSize : nullptr; }
    std::span<uint8_t, DataSize> Data() { return std::span<uint8_t, DataSize>(wire_.data() + NXPacketHeader::kSize, DataSize); }
    std::span<const uint8_t, DataSize> Data() const
    {
        return std::span<const uint8_t, DataSize>(wire_.data() + NXPacketHeader::kSize, DataSize);
    }

protected:
    template <typename T>
    T ReadAt(uint32_t offset) const
    {
        static_assert(std::is_trivially_copyable_v<T>);
        T value;
        std::memcpy(&value, wire_.data() + NXPacketHeader::kSize + offset, sizeof(T));
        return value;
    }
    template <typename T>
    void WriteAt(uint32_t offset, const T& value)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        std::memcpy(wire_.data() + NXPacketHeader::kSize + offset, &value, sizeof(T));
    }

    std::array<uint8_t, kTotalSize> wire_{};
};

class NXACKPacket final : public NXFixedPacket<NX_ACK, 0> {};
class NXGuiCFGACKPacket final : public NXFixedPacket<NX_GUI_CFG_ACK, 0> {};
class NXSensorStatusREQPacket final : public NXFixedPacket<NX_STATUS_REQ, 0> {};
class NXSensorCalREQPacket final : public NXFixedPacket<NX_CAL_REQ, 0> {};
class NXTextACKPacket final : public NXFixedPacket<NX_TEXT_ACK, 0> {};
class NXGainACKPacket final : public NXFixedPacket<NX_GAIN_ACK, 0> {};
class NXSensorStatusACKPacket final : public NXFixedPacket<NX_STATUS_ACK, 199> {};
class NXSensorCalACKPacket final : public NXFixedPacket<NX_CAL_ACK, 450> {};

// The GUI configuration, 36 bytes:
//   0 uint8 emergency stop   1 uint8 start (1 start with lasers on, 0 stop)   2 uint8 laser power code
//   3 uint32 record length (samples)   7 uint32 lines of sight per scan line
//   11 uint32 returns per line of sight (1..5)   15 float scan width (degrees)
//   19 4 bytes refractive index slot (the GUI sends 0; the head writes its index in its copy)
//   23 float minimum range (m)   27 float maximum range (m)   31 5 bytes reserved (0)
struct NXGuiConfig {
    static constexpr size_t kSize = 36;
    uint8_t emergencyStop = 0;
    uint8_t start = 0;
    uint8_t laserPowerCode = 0;
    uint32_t recordLength = 0;
    uint32_t linesOfSight = 0;
    uint32_t pointsPerLineOfSight = 0;
    float scanWidthDeg = 0.0f;
    std::array<uint8_t, 4> indexSlot{};
    float minRange = 0.0f;
    float maxRange = 0.0f;
    std::array<uint8_t, 5> reserved{};

    void Write(std::span<uint8_t, kSize> bytes) const;
    static NXGuiConfig Read(std::span<const uint8_t, kSize> bytes);
};

class NXGuiCFGPacket final : public NXFixedPacket<NX_GUI_CFG, NXGuiConfig::kSize> {
public:
    void SetConfig(const NXGuiConfig& config) { config.Write(Data()); }
    NXGuiConfig Config() const { return NXGuiConfig::Read(Data()); }
};

// Text: uint8 0, uint8 message level, 255 characters NUL-terminated. The constructor zeroes all.
class NXTextPacket final : public NXFixedPacket<NX_TEXT, 257> {
public:
    static constexpr size_t kTextOffset = 2;
    static constexpr size_t kMaxText = 254;  // characters, the terminator behind them

    // Level and text (cut to 254 characters); the rest of the text field is zeroed.
    void SetMessage(uint8_t level, std::string_view text);
    uint8_t Level() const { return Data()[1]; }
    // The text up to its terminator (at most 255 characters however the field is filled).
    std::string_view Text() const;
};

// Gain: one byte, the head's laser power code; 1 at construction.
class NXGainPacket final : public NXFixedPacket<NX_GAIN, 1> {
public:
    NXGainPacket() { Data()[0] = 1; }
    void SetGain(uint8_t gain) { Data()[0] = gain; }
    uint8_t Gain() const { return Data()[0]; }
};

// Laser data: the 54-byte data header, then the scan lines. Its total size is the byte count of
// the scan lines (uint32 at data offset 5) + 64. The buffer holds `lineCapacity` bytes of scan
// lines; a byte count above it is never sent past the buffer.
class NXLaserDataPacket final : public NXPacket {
public:
    static constexpr uint32_t kDataHeaderSize = 54;
    static constexpr uint32_t kByteCountOffset = 5;

    explicit NXLaserDataPacket(uint32_t lineCapacity = 0);
    uint32_t GetTotalSize() const override;
    uint8_t* GetPacket() override { return wire_.data(); }
    uint8_t* GetData() override { return wire_.data() + NXPacketHeader::kSize; }
    uint32_t LineCapacity() const { return static_cast<uint32_t>(wire_.size()) - kFixedSize; }

private:
    static constexpr uint32_t kFixedSize = NXPacketHeader::kSize + kDataHeaderSize;
    std::vector<uint8_t> wire_;
};
