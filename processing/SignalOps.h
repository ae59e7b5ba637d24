#pragma once
// Our signal-processing layer: aligned float buffers, the matched-filter cross-correlation and
// the sample statistics the waveform processor needs. The correlation is the hot loop of every
// program that processes waveforms, so it comes in several kernels chosen at run time: direct
// SIMD kernels for the CPU at hand (release builds target x86-64-v2, wider units are reached
// through runtime dispatch) and an FFT path for long templates. Each part has a header of its
// own; this one gathers them for the programs that use the whole layer.
#include "processing/AlignedFloats.h"
#include "processing/Correlator.h"
#include "processing/DirectCorrelation.h"
#include "processing/FftCorrelator.h"
#include "processing/SampleStatistics.h"
#include "processing/VectorUnit.h"
#include "processing/WaveformScans.h"
