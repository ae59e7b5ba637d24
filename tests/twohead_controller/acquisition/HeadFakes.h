#pragma once
// Stand-ins for the mirror and the laser of a head, recording what the head asked of them and
// when (on the platform clock, the head's time), for the acquisition and laser-head tests.
#include "platform/Clock.h"
#include "twohead_controller/HeadHardware.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

// A point a fake's call can be held at: while closed, a call that reaches it waits (bounded, so
// a test cannot hang) until the gate opens; the test waits until a call is waiting there.
class Gate {
public:
    void Close()
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    void Open()
    {
        std::lock_guard lock(mutex_);
        closed_ = false;
        changed_.notify_all();
    }
    bool WaitHeld(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return held_; });
    }
    void Pass()
    {
        std::unique_lock lock(mutex_);
        if (!closed_)
            return;
        held_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(120), [&] { return !closed_; });
        held_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
    bool held_ = false;
};

struct HeadRequest {
    std::string what;  // "laser on", "laser off", "gain 5", "status", "eye-safe"
    platform::SteadyTime at;
};

class FakeMirror final : public ScanMirror {
public:
    bool Init(const HeadParameters&) override { return true; }
    bool Prepare(const NXGuiConfig& config, const HeadParameters&) override
    {
        prepareGate.Pass();
        prepares++;
        linesOfSight = config.linesOfSight;
        return prepareResult.load();
    }
    bool Arm() override
    {
        armedAt = platform::Now().time_since_epoch().count();
        arms++;
        return true;
    }
    AngleRead ReadLine(std::span<float> angles) override
    {
        {
            // Held: the read does not answer until released (bounded, so a test cannot hang).
            std::unique_lock lock(holdLock_);
            if (hold_) {
                holding_ = true;
                holdChanged_.notify_all();
                holdChanged_.wait_for(lock, std::chrono::seconds(120), [&] { return !hold_; });
                holding_ = false;
            }
        }
        reads++;
        for (size_t j = 0; j < angles.size(); ++j)
            angles[j] = static_cast<float>(j) * 0.01f - 5.0f;
        return readResult.load();
    }
    void RequestStop() override
    {
        stops++;
        // Held: the stop of the scan does not go on until released (bounded, as the reads).
        std::unique_lock lock(holdLock_);
        if (holdStop_) {
            stopHolding_ = true;
            holdChanged_.notify_all();
            holdChanged_.wait_for(lock, std::chrono::seconds(120), [&] { return !holdStop_; });
            stopHolding_ = false;
        }
    }

    // The next reads wait until Release; WaitHolding returns once one is waiting.
    void Hold()
    {
        std::lock_guard lock(holdLock_);
        hold_ = true;
    }
    void Release()
    {
        std::lock_guard lock(holdLock_);
        hold_ = false;
        holdChanged_.notify_all();
    }
    bool WaitHolding(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(holdLock_);
        return holdChanged_.wait_for(lock, timeout, [&] { return holding_; });
    }
    // The same for the next stop: it waits in the middle of the head's stop (the laser is off).
    void HoldStop()
    {
        std::lock_guard lock(holdLock_);
        holdStop_ = true;
    }
    void ReleaseStop()
    {
        std::lock_guard lock(holdLock_);
        holdStop_ = false;
        holdChanged_.notify_all();
    }
    bool WaitStopHolding(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(holdLock_);
        return holdChanged_.wait_for(lock, timeout, [&] { return stopHolding_; });
    }

    Gate prepareGate;  // holds the scan's prepare (the laser already asked for)
    std::atomic<bool> prepareResult{true};
    std::atomic<AngleRead> readResult{AngleRead::Read};
    std::atomic<int> prepares{0}, arms{0}, reads{0}, stops{0};
    std::atomic<uint32_t> linesOfSight{0};
    std::atomic<platform::SteadyTime::rep> armedAt{0};  // head clock of the last Arm

private:
    std::mutex holdLock_;
    std::condition_variable holdChanged_;
    bool hold_ = false;
    bool holding_ = false;
    bool holdStop_ = false;
    bool stopHolding_ = false;
};

class FakeLaser final : public LaserControl {
public:
    bool Init(const HeadParameters&) override { return initResult; }
    bool PortOpen() const override { return true; }
    bool RequestLaser(bool on) override
    {
        Add(on ? "laser on" : "laser off");
        return true;
    }
    bool RequestGain(int code) override
    {
        Add("gain " + std::to_string(code));
        return true;
    }
    bool RequestLaserStatus() override
    {
        Add("status");
        return true;
    }
    bool EyeSafeCheck() override
    {
        Add("eye-safe");
        eyeSafeGate.Pass();
        return eyeSafe.load();
    }
    bool WaitIdle(uint32_t) override
    {
        idleGate.Pass();
        return true;
    }
    bool WaitWarmUp(const std::function<bool()>& keepWaiting) override { return keepWaiting(); }
    uint8_t LaserRegister(int number) const override { return number == 5 ? register5.load() : 0; }
    float CrystalTemperature() const override { return 25.5f; }

    std::vector<HeadRequest> Requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int Count(const std::string& what) const
    {
        int n = 0;
        for (const auto& r : Requests())
            n += r.what == what;
        return n;
    }
    // When the first request of that kind came, if one did.
    bool First(const std::string& what, platform::SteadyTime& at) const
    {
        for (const auto& r : Requests())
            if (r.what == what) {
                at = r.at;
                return true;
            }
        return false;
    }

    bool initResult = true;
    Gate idleGate;     // holds the wait for the board's earlier requests (before the eye-safe check)
    Gate eyeSafeGate;  // holds the eye-safe check
    std::atomic<bool> eyeSafe{true};
    std::atomic<uint8_t> register5{1};

private:
    void Add(std::string what)
    {
        std::lock_guard lock(mutex_);
        requests_.push_back({std::move(what), platform::Now()});
    }
    mutable std::mutex mutex_;
    std::vector<HeadRequest> requests_;
};
