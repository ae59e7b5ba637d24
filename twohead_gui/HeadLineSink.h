#pragma once
// Where the received and replayed scan lines of a head go besides the archive: the control
// panel's clock of the head and the head's graph. Called on the data thread (live) or the replay
// thread, right after the record was filled; the record is overwritten by the next line, so an
// implementation copies what it keeps.
#include "utils/TimeTag.h"

class ScanLineRecord;

class HeadLineSink {
public:
    virtual ~HeadLineSink() = default;
    // `lastOfPacket` marks the last line of a laser-data packet (replayed lines are always last).
    virtual void OnScanLine(int head, const ScanLineRecord& record, bool lastOfPacket) = 0;
};
