#pragma once
// The sensor's factory settings, factory_ec.cfg: serial number, serial ports, range calibration
// per receiver gain, scanner voltage scales, temperature compensation, mounting offsets and
// pitch/roll calibration. The serial number tells the sensor generation (QX1 or QX2); the
// secondary-optics calibration is required only for the second generation.
#include "processing/ConfigBlocks.h"
#include "utils/CFGParams.h"

#include <cstdint>
#include <string_view>

class FactoryParams : public CFGParams {
public:
    FactoryParams() : FactoryParams(nullptr) {}
    explicit FactoryParams(MessageSink* logger);

    void SetDefaults() override;
    bool Validate(bool reportErrors) override;

    // QX2/qx2: second generation, QX1/qx1: first; any other serial is invalid.
    bool CheckSerialNumber(bool reportErrors, bool& bQX2);
    // T1 and FF for a receiver gain code (12 G4000, 11 G3000, 10 G2000, 9 G1000, 8 G400, 7 G300,
    // any other G4000), in water for the chosen optics and in air. Outputs untouched on false.
    bool SelectCalibration(bool primaryOptics, uint8_t gainCode, double& T1_water, double& T1_air,
                           double& FF_water, double& FF_air) const;
    // Fills the calibration block from the file (T1 and FF are the callers' business).
    bool LoadCalibration(CalibrationCFG& cal) const;
    // "baud,parity,data bits,stop bits,read time-out" into the serial port's codes.
    static bool ParseCommCfg(std::string_view settings, uint32_t& DCB_Baud, uint8_t& DCB_Parity,
                             uint8_t& DCB_ByteSize, uint8_t& DCB_StopBits, uint32_t& ReadTimeout);
    // Logs the key list of this set, or of another one (the start-up lists the controller set
    // too), when that set's file was read.
    void PrintValidParameters() const;
    static void PrintValidParameters(const CFGParams& set, MessageSink& logger);

protected:
    const char* FileName() const override { return "factory_ec.cfg"; }
    bool IsSecondGeneration() const override { return secondGeneration_; }

private:
    bool secondGeneration_ = false;
};
