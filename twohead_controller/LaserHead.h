#pragma once
// The head's scanning unit as the links and the emergency monitor see it: start with a GUI
// configuration, stop request, gain, scanning state. Acquisition, digitizer, scanner and optics
// behind it are not built yet: Start only keeps the configuration and marks the head scanning,
// and a stop request ends that at once.
#include "protocol/NXPacket.h"
#include "twohead_controller/HeadParameters.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>

class MessageSink;
class HeadStatus;
class LaserDataLink;

class LaserHead {
public:
    LaserHead(MessageSink* logger, HeadStatus& status, LaserDataLink* dataLink, const HeadParameters& params,
              uint32_t headNumber);

    bool Init();
    // A START from the GUI: the 36 configuration bytes as they arrived.
    bool Start(std::span<const uint8_t, NXGuiConfig::kSize> config);
    void RequestStop();
    void SetGain(uint8_t code);

    bool IsScanning() const { return scanning_.load(); }
    bool StopRequested() const { return stopRequest_.load(); }
    uint8_t Gain() const { return gain_.load(); }
    NXGuiConfig Config() const;

private:
    MessageSink* logger_;
    HeadStatus& status_;
    LaserDataLink* dataLink_;
    HeadParameters params_;
    uint32_t headNumber_;
    std::atomic<bool> scanning_{false};
    std::atomic<bool> stopRequest_{false};
    std::atomic<uint8_t> gain_{1};
    mutable std::mutex configLock_;
    NXGuiConfig config_;
};
