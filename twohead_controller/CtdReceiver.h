#pragma once
// The head's CTD receiver (sea-water values from the vehicle over TCP). Not built yet: it keeps
// its port, and Init has nothing to open.
#include <cstdint>

class MessageSink;

class CtdReceiver {
public:
    CtdReceiver(MessageSink* logger, int32_t tcpPort) : logger_(logger), tcpPort_(tcpPort) {}
    bool Init() { return true; }

private:
    MessageSink* logger_;
    int32_t tcpPort_;
};
