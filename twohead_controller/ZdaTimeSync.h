#pragma once
// The head's GPS time synchronisation (ZDA sentences on a UDP port, the PPS edge). Not built
// yet: it keeps its settings, and Init has nothing to open.
#include <cstdint>

class MessageSink;

class ZdaTimeSync {
public:
    ZdaTimeSync(MessageSink* logger, int32_t udpPort, int32_t zdaToPpsMaxMsec, bool showErrors,
                int32_t minTimeDiffUpdateMsec)
        : logger_(logger), udpPort_(udpPort), zdaToPpsMaxMsec_(zdaToPpsMaxMsec), showErrors_(showErrors),
          minTimeDiffUpdateMsec_(minTimeDiffUpdateMsec)
    {
    }
    bool Init() { return true; }

private:
    MessageSink* logger_;
    int32_t udpPort_;
    int32_t zdaToPpsMaxMsec_;
    bool showErrors_;
    int32_t minTimeDiffUpdateMsec_;
};
