#pragma once
// The CTD packet the vehicle streams to a sensor head over TCP: water temperature, salinity and
// pressure as they leave the vehicle's CTD. 27 bytes, packed, little-endian, no checksum and
// no trailer, so a receiver finds packet starts only by the sync word. The single-sensor
// controller's CTD receiver and the vehicle simulators' senders share this layout.
#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#pragma pack(push, 1)
struct CtdPacketRecord {
    uint16_t SyncWord;
    uint8_t Version;
    double Temperature;  // degrees Celsius
    double Salinity;     // psu
    double Pressure;     // decibar
};
#pragma pack(pop)
static_assert(sizeof(CtdPacketRecord) == 27);

class CtdPacket {
public:
    static constexpr uint16_t kSyncWord = 0x3D03;
    static constexpr uint8_t kVersion = 1;
    static constexpr std::size_t kSize = sizeof(CtdPacketRecord);
    // Offset and length of the three values, which CTD log records copy unchanged.
    static constexpr std::size_t kValuesOffset = 3;
    static constexpr std::size_t kValuesSize = 24;

    CtdPacket() { Set(0.0, 0.0, 0.0); }
    CtdPacket(double temperature, double salinity, double pressure) { Set(temperature, salinity, pressure); }

    void Set(double temperature, double salinity, double pressure)
    {
        const CtdPacketRecord record{kSyncWord, kVersion, temperature, salinity, pressure};
        std::memcpy(bytes_.data(), &record, kSize);
    }
    // Takes 27 received bytes as they stand (nothing is checked here).
    void Assign(std::span<const uint8_t, kSize> bytes) { std::memcpy(bytes_.data(), bytes.data(), kSize); }

    uint16_t GetSyncWord() const { return static_cast<uint16_t>(bytes_[0] | (bytes_[1] << 8)); }
    uint8_t GetVersion() const { return bytes_[2]; }
    double GetTemperature() const { return Double(3); }
    double GetSalinity() const { return Double(11); }
    double GetPressure() const { return Double(19); }
    bool HasValidSync() const { return GetSyncWord() == kSyncWord; }

    static constexpr std::size_t Length() { return kSize; }
    std::span<const uint8_t, kSize> Bytes() const { return bytes_; }
    std::span<uint8_t, kSize> MutableBytes() { return bytes_; }

private:
    double Double(std::size_t offset) const
    {
        double value = 0.0;
        std::memcpy(&value, bytes_.data() + offset, sizeof value);
        return value;
    }

    std::array<uint8_t, kSize> bytes_{};
};
