#pragma once
// What the tests of Ysolde's links share: a line sink that counts each head's lines, counting a
// text in a log, a stream of laser-data packets whose time tags step a second at a time, the
// ports of a fake head, an archive in a test folder, and two fake heads with the GUI's links.
#include "tests/support/BoundedWait.h"
#include "tests/support/LaserDataPackets.h"
#include "tests/support/NXFakeHead.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"
#include "twohead_gui/CommSubsystem.h"
#include "twohead_gui/HeadLineSink.h"
#include "twohead_gui/HeadPorts.h"
#include "twohead_gui/RaaArchive.h"
#include "twohead_gui/ScanControl.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

struct CountingSink final : HeadLineSink {
    std::atomic<int> lines[2] = {0, 0};
    void OnScanLine(int head, const ScanLineRecord&, bool) override { ++lines[head == 1 ? 0 : 1]; }
};

inline size_t Occurrences(const RecordingSink& log, const std::string& fragment)
{
    const auto texts = log.Texts();
    return static_cast<size_t>(std::count_if(texts.begin(), texts.end(), [&](const std::string& t) {
        return t.find(fragment) != std::string::npos;
    }));
}

// Packet n of `head` holds one line of 50 lines of sight stamped 12:00:00 + n seconds, so the
// files of a stream have names of their own.
inline NXFakeHead::PacketMaker SecondPackets(int head)
{
    return [head](uint32_t n) {
        return LaserDataPacket(head, 50, 1,
                               {WireTime(2026, 1, 31, 12, static_cast<uint8_t>(n / 60 % 60), static_cast<uint8_t>(n % 60))});
    };
}

inline HeadPorts PortsOf(const NXFakeHead& head)
{
    return {head.DataPort(), head.ControlPort(), head.TextPort()};
}

// Files in <folder>/<job>, without the free-space gate.
inline ArchiveSettings TestArchive(const std::filesystem::path& folder, const std::string& job = "job")
{
    ArchiveSettings s;
    s.dataFolder = folder;
    s.jobFolder = job;
    s.minFreeBytes = 0;
    return s;
}

// Two fake heads and the links and scan control of a GUI for them (the heads not yet started,
// the links not yet started). The heads' streams end before the links go.
struct TwoHeadRig {
    RecordingSink log;
    CountingSink sink;
    NXFakeHead heads[2];
    TempDir data;
    std::unique_ptr<CommSubsystem> comm;
    std::unique_ptr<ysolde::ScanControl> scan;

    TwoHeadRig()
    {
        comm = std::make_unique<CommSubsystem>(&log, &sink, std::array<HeadPorts, 2>{PortsOf(heads[0]), PortsOf(heads[1])});
        comm->Archive().SetSettings(TestArchive(data.Path()));
        scan = std::make_unique<ysolde::ScanControl>(*comm, &log);
    }
    ~TwoHeadRig()
    {
        for (auto& head : heads)
            head.StopStream();
    }

    // The owner's one-second check, run until `done` holds.
    bool TickUntil(const std::function<bool(const ysolde::ScanControl::Check&)>& done)
    {
        using namespace std::chrono_literals;
        return WaitUntil([&] { return done(scan->Tick()); }, 60s, 50ms);
    }
};
