#pragma once
// The topside link as the parts below the links reach it. The comm object (CommServer) is the
// link in the controller; the Status Thread's tests put a recording stand-in in its place.
#include <array>
#include <cstdint>
#include <string_view>

class ScanLogPacket;
class ManModeAcqPacket;

// The link the Status Thread sends on.
class StatusLink {
public:
    virtual ~StatusLink() = default;
    virtual bool IsConnected() const = 0;
    virtual bool SendStatus(const uint8_t* statusBlock109, bool sendTime) = 0;
    virtual bool SendText(uint8_t level, std::string_view text) = 0;
    virtual bool SendEmergency(const std::array<uint8_t, 9>& faultFlags) = 0;
    virtual bool SendScanLog(const ScanLogPacket& packet) = 0;
    // True while connected texts are printed on the console instead of sent.
    virtual bool TextsHeld() const { return false; }
    // Changes whenever another connection is made.
    virtual uint32_t LinkGeneration() const { return 0; }
};

// The whole link as the scans and the raw archive use it besides the Status Thread: the
// manual-mode data packet, and the file link's hand-over of a finished recording.
class TopsideLink : public StatusLink {
public:
    virtual bool SendManualData(const ManModeAcqPacket& packet) = 0;
    // A recording has been closed and waits for the file link.
    virtual void SignalFileReady() = 0;
    // True once no transfer is active; false when one still is after 180 s.
    virtual bool WaitForPreviousTransfer() = 0;
};
