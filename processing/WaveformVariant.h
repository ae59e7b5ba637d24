#pragma once
// What the programs' variants of the waveform processor differ in. One processor core serves
// them all; each program passes its variant in instead of carrying its own copy.
#include <cstdint>

// Accepted correlation peak widths, interpolated samples, both bounds included.
struct PeakWidthWindow {
    int minWidth = 9;
    int maxWidth = 99;
    constexpr bool Accepts(int width) const { return width >= minWidth && width <= maxWidth; }
};

// Texts of the processor's messages (the older variant ends them with '!' and names three
// buffers differently).
struct WaveformMessages {
    const char* invalidDigitizerCfg;
    const char* invalidProcessingCfg;
    const char* allocInterpolation;
    const char* allocCorrelation;
    const char* allocTemplate;
    const char* allocRawData;
    const char* allocValidMask;
};

struct WaveformProcessorVariant {
    uint16_t defaultSamples = 1900;   // S written by SetDefaults
    PeakWidthWindow singleReturnWidths{9, 99};
    PeakWidthWindow multiReturnWidths{19, 99};
    const WaveformMessages* messages = nullptr;  // nullptr: the current texts

    // The embedded controller and the topside GUI.
    static WaveformProcessorVariant Current();
    // The waveform processing program: the older single-return width window.
    static WaveformProcessorVariant ProcessingProgram();
    // The point-cloud viewers, the intensity viewer and the raw header editor.
    static WaveformProcessorVariant Older();
};
