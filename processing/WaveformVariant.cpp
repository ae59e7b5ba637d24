/*
 * Builds the settings with which one waveform processor core serves several programs: each factory
 * starts from the struct's default values or from another factory's result and overrides only what
 * differs. The message tables are static, so the pointer in a returned variant stays valid however
 * often it is copied.
 */
#include "processing/WaveformVariant.h"

namespace {

// Filled by position, so the order must follow the fields of WaveformMessages; swapping two
// strings still compiles.
constexpr WaveformMessages kCurrentMessages{
    "ERROR, Invalid Processing, invalid digitizer CFG",
    "ERROR, Invalid Processing, invalid processing CFG",
    "ERROR, Processing, allocating data interpolation buffer",
    "ERROR, Processing, allocating data correlation buffer",
    "ERROR, Processing, allocating correlation gaussian buffer",
    "ERROR, Processing, allocating data buffer",
    "ERROR, Processing, allocating Valid buffer",
};

constexpr WaveformMessages kOlderMessages{
    "ERROR, Invalid Processing, invalid digitizer CFG!",
    "ERROR, Invalid Processing, invalid processing CFG!",
    "ERROR, Processing, allocating data interpolation buffer!",
    "ERROR, Processing, allocating data cross correlation buffer!",
    "ERROR, Processing, allocating cross correlation gaussian buffer!",
    "ERROR, Processing, allocating return buffer!",
    "ERROR, Processing, allocating Valid buffer!",
};

}  // namespace

WaveformProcessorVariant WaveformProcessorVariant::Current() {
    WaveformProcessorVariant v;
    v.messages = &kCurrentMessages;
    return v;
}

WaveformProcessorVariant WaveformProcessorVariant::ProcessingProgram() {
    // Takes over the current texts; only single-return widths narrow, so a width of 12 passes in
    // Current() but not here.
    WaveformProcessorVariant v = Current();
    v.singleReturnWidths = {19, 99};
    return v;
}

WaveformProcessorVariant WaveformProcessorVariant::Older() {
    WaveformProcessorVariant v;
    v.defaultSamples = 600;
    v.singleReturnWidths = {19, 99};
    v.messages = &kOlderMessages;
    return v;
}
