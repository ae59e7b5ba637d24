#pragma once
// The head's data link, on which the laser-data packets go to the GUI. So far it only accepts
// and closes the link on the supervisor's requests ("Laser Data Comms Thread"); the packets
// follow with the acquisition.
#include "twohead_controller/LinkEnd.h"
#include "utils/Thread.h"

#include <atomic>
#include <cstdint>

class MessageSink;

class LaserDataLink {
public:
    static constexpr uint32_t kLoopMs = 50;
    static constexpr uint32_t kRetryMs = 250;

    LaserDataLink(MessageSink* logger, uint16_t dataPort, const LinkSettings& settings);
    ~LaserDataLink();
    LaserDataLink(const LaserDataLink&) = delete;
    LaserDataLink& operator=(const LaserDataLink&) = delete;

    bool Start();
    void Stop();

    LinkEnd& Data() { return data_; }
    bool IsConnected() const { return data_.Connected(); }

private:
    static void Entry(void* self);
    void Loop();

    [[maybe_unused]] MessageSink* logger_;  // for the packets' messages
    LinkEnd data_;
    std::atomic<bool> run_{false};
    std::atomic<bool> exited_{true};
    Thread thread_{"Laser Data Comms Thread", 1, 0x40000};
};
