/*
 * Fills a whole configuration block from a few scan settings, with fixed values for the rest that
 * suit the simulated tank.
 */
#include "tests/support/SimScanConfig.h"

#include "tests/support/SimSensorConfig.h"

FullCFG MakeSimScanConfig(const SimScanSettings& s)
{
    // Fields not set below stay zero.
    FullCFG cfg{};
    cfg.Digitizer.NumSamples = s.samples;
    cfg.Digitizer.NumWaveforms = s.points;  // one waveform per point of the line
    cfg.Digitizer.Ch1FullScale = 1.0f;      // volts
    cfg.Digitizer.ExtFullScale = 5.0f;
    cfg.Digitizer.TriggerLevel = 500.0f;
    // The same constant goes into the default T1 of SimSensorConfig, so scans and calibration
    // agree.
    cfg.Digitizer.TriggerDelayNs = static_cast<float>(kTopsideTriggerDelayNs);
    cfg.Digitizer.ExtTrigger = 1;
    cfg.Digitizer.GainCode = 12;            // G4000

    cfg.Processing.RefractiveIndex = kSimTankWaterIndex;
    cfg.Processing.InterpolationFactor = 4.0;
    cfg.Processing.ProcessingStart = 0.5;   // past the window's reflection, metres
    // In water of index 1.34 a nanosecond is about 0.112 m of range, so 15 m takes about 134 ns of
    // the default 150 ns window.
    cfg.Processing.ProcessingEnd = 15.0;

    cfg.Scanner.PointsPerLine = s.points;
    cfg.Scanner.RecordMultiplier = 1;
    cfg.Scanner.Lines = s.lines;
    cfg.Scanner.AzStart = s.azStart;
    cfg.Scanner.AzStop = s.azStop;
    cfg.Scanner.ElStart = s.elStart;
    cfg.Scanner.ElStop = s.elStop;
    cfg.Scanner.ScanMode = s.mode;
    cfg.Scanner.AzConstVelocityPercent = 70;

    SetCfgText(cfg.Env.SubFolder, s.subFolder);
    cfg.Env.ScanNumber = 1;
    SetCfgText(cfg.Env.JobName, s.job);
    SetCfgText(cfg.Env.FileTag, s.fileTag);
    SetCfgText(cfg.Env.ScanNote, s.note);
    cfg.Env.TransferFlag = s.stream ? 1 : 0;
    return cfg;
}
