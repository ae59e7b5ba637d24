#pragma once
#include <span>

#include "processing/ConfigBlocks.h"
#include "protocol/Packet.h"

// One manual-mode shot, controller to GUI on the data link. 28,943 payload bytes go on the
// wire; the object keeps 28,947 (147 + 18 x 1600) so that with 1600 samples the last float of
// the correlation trace is held but not sent - the GUI reads exactly 28,943.
class ManModeAcqPacket : public FixedPacket<PACKET_MAN_MODE_ACQ, 28943, 28947> {
public:
    static constexpr uint16_t kMaxSamples = 1600;
    static constexpr uint32_t kSamplesOffset = 147;

    // The header's payload length starts as given (the GUI passes 0) until the sample count is set.
    explicit ManModeAcqPacket(uint16_t headerPayloadLength = 0) : FixedPacket(headerPayloadLength) {}
    void LoadHeader(const uint8_t* bytes14) override;

    // Count capped at 1600; also sets the header to type 0x0D11 with payload length 28943.
    void SetSampleCount(uint16_t count);
    uint16_t GetSampleCount() const { return ReadAt<uint16_t>(145); }

    void SetDigitizerCFG(const DigitizerCFG& cfg) { WriteAt(0, cfg); }
    void SetProcessingCFG(const ProcessingCFG& cfg) { WriteAt(39, cfg); }
    void SetRange(float metres) { WriteAt(119, metres); }
    void SetRangeStdDev(float metres) { WriteAt(123, metres); }
    void SetSNR(float snr) { WriteAt(127, snr); }
    void SetAmplitude(float counts) { WriteAt(131, counts); }
    void SetPeakPosition(float samples) { WriteAt(135, samples); }
    void SetSaturated(uint8_t saturated) { WriteAt(143, saturated); }
    // At most the sample count of raw samples and 4 x count correlation values are taken.
    void SetRawSamples(std::span<const int16_t> samples);
    void SetCorrelation(std::span<const float> values);

    DigitizerCFG GetDigitizerCFG() const { return ReadAt<DigitizerCFG>(0); }
    ProcessingCFG GetProcessingCFG() const { return ReadAt<ProcessingCFG>(39); }
    float GetRange() const { return ReadAt<float>(119); }
    float GetRangeStdDev() const { return ReadAt<float>(123); }
    float GetSNR() const { return ReadAt<float>(127); }
    float GetAmplitude() const { return ReadAt<float>(131); }
    float GetPeakPosition() const { return ReadAt<float>(135); }
    uint8_t GetSaturated() const { return ReadAt<uint8_t>(143); }
    int16_t GetRawSample(uint16_t index) const;
    float GetCorrelation(uint32_t index) const;  // 0 for a value beyond what the wire carried

protected:
    bool AcceptPayloadLength(uint16_t field) const override { return field == kPayloadSize; }
    bool CheckPayload(std::span<const uint8_t> payload) const override;
};
