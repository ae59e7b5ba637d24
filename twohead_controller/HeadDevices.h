/*
 * Forwards the calls made through the ScanMirror and LaserControl interfaces to one ScannerIO and
 * one OpticsElectronics object, handing arguments on and results back unchanged. The adapters keep
 * no state besides a reference, so order of calls, waiting and failures are those of the object
 * behind them. HeadController creates each adapter after its target and passes both to the laser
 * head as plain pointers.
 */
#pragma once
// The head's scanner I/O and optics electronics as the acquisition and the laser head use them
// (ScanMirror, LaserControl): thin adapters, so those two can be tested with stand-ins.
#include "twohead_controller/HeadHardware.h"
#include "twohead_controller/OpticsElectronics.h"
#include "twohead_controller/ScannerIO.h"

#include <utility>

class ScannerMirror final : public ScanMirror {
public:
    explicit ScannerMirror(ScannerIO& scanner) : scanner_(scanner) {}
    bool Init(const HeadParameters& params) override { return scanner_.Init(params); }
    bool Prepare(const NXGuiConfig& config, const HeadParameters& params) override
    {
        return scanner_.Prepare(config, params);
    }
    bool Arm() override { return scanner_.Arm(); }
    // The span views the caller's buffer, so the angles are not copied on their way through here.
    AngleRead ReadLine(std::span<float> angles) override { return scanner_.ReadLine(angles); }
    void RequestStop() override { scanner_.RequestStop(); }
    void CancelPrepare(bool cancel) override { scanner_.CancelPrepare(cancel); }

private:
    // Not owned: the scanner must outlive this adapter, which HeadController ensures by declaring
    // it before the mirror.
    ScannerIO& scanner_;
};

class OpticsLaser final : public LaserControl {
public:
    explicit OpticsLaser(OpticsElectronics& optics) : optics_(optics) {}
    bool Init(const HeadParameters& params) override { return optics_.Init(params); }
    bool PortOpen() const override { return optics_.PortOpen(); }
    bool RequestLaser(bool on) override { return optics_.RequestLaser(on); }
    bool RequestGain(int code) override { return optics_.RequestGain(code); }
    bool RequestLaserStatus() override { return optics_.RequestLaserStatus(); }
    bool EyeSafeCheck() override { return optics_.EyeSafeCheck(); }
    uint64_t AskEyeSafeCheck() override { return optics_.AskEyeSafeCheck(); }
    // Takes the ticket that AskEyeSafeCheck returned, which lets a caller ask first and collect
    // the answer later.
    bool AwaitEyeSafeCheck(uint64_t ticket) override { return optics_.AwaitEyeSafeCheck(ticket); }
    bool WaitIdle(uint32_t milliseconds) override { return optics_.WaitIdle(milliseconds); }
    // The callable arrives by value and is moved on, which spares a second copy of what it
    // captures.
    void SetLaserOnCheck(std::function<bool()> check) override { optics_.SetLaserOnCheck(std::move(check)); }
    void SetLaserOnGate(std::function<bool()> gate) override { optics_.SetLaserOnGate(std::move(gate)); }
    bool WaitWarmUp(const std::function<bool()>& keepWaiting) override { return optics_.WaitWarmUp(keepWaiting); }
    uint8_t LaserRegister(int number) const override { return optics_.LaserRegister(number); }
    float CrystalTemperature() const override { return optics_.CrystalTemperature(); }

private:
    OpticsElectronics& optics_;
};
