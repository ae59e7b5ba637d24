#pragma once
// Operator scripts: a comma-separated text file, one step a line (a scan at a pan-tilt
// position with its own geometry, job names and storage, a pan-tilt move "MOVETO", or a pause
// "DELAY_<seconds>"), read into at most 256 steps. Lines that fail a check are skipped, so
// headers and notes can stand in the file.
//
// A script is untrusted text: its names become folders and file names on the sensor and the
// topside. Reading keeps only letters, digits, '-', '.' and '_', and a name made only of dots
// is refused, so a step can never name a folder outside its job.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "processing/ConfigBlocks.h"

struct ScriptStep {
    char JobName[24] = {};
    char SubFolder[24] = {};
    char FileTag[24] = {};        // "DELAY_<s>": a pause; contains "MOVETO": a move only
    uint8_t PositionByte = 0;
    char ScanNote[128] = {};
    float Pan = 0.0f;             // degrees
    float Tilt = 0.0f;            // degrees
    float MaxRange = 0.0f;        // metres
    float SwathWidthStart = 0.0f; // degrees
    float SwathWidthEnd = 0.0f;
    uint16_t SwathWidthPoints = 0;
    float SwathHeightStart = 0.0f;
    float SwathHeightEnd = 0.0f;
    uint16_t SwathHeightPoints = 0;
    uint8_t StreamToTopside = 0;  // 1: the recording is streamed to the topside PC
    uint16_t GainCode = 0;
    uint16_t ScriptNumber = 0;
    uint8_t Valid = 0;
    char RowLabel[48] = {};

    bool IsDelay() const;
    bool IsMoveOnly() const;
};

class ScriptFile {
public:
    static constexpr size_t kMaxSteps = 256;
    static constexpr size_t kMaxLineChars = 511;

    // Reads the file; false only when it cannot be opened (the path is then cleared). A file
    // without a valid line loads as an empty script.
    bool Load(const std::filesystem::path& path);
    // Reads script text already in memory (what Load does after opening).
    void Parse(std::string_view text);

    void SetFactoryMode(bool factory) { swathLimit_ = factory ? 21.51f : 15.01f; }
    size_t StepCount() const { return count_; }
    const ScriptStep& Step(size_t i) const { return steps_[i < kMaxSteps ? i : kMaxSteps - 1]; }
    const std::filesystem::path& Path() const { return path_; }
    // The lines that look like steps (enough fields) but were refused, with their line number
    // (from 1) and why; headers, notes and disabled steps are not among them.
    struct Refusal {
        size_t line = 0;
        std::string reason;
    };
    const std::vector<Refusal>& Refused() const { return refused_; }

    // The step's row in the step list (fixed columns for a monospaced font).
    static std::string FormatStepRow(const ScriptStep& step);
    // Writes a scan step into a full configuration that already holds the other settings.
    static void FillFullCFG(const ScriptStep& step, FullCFG& cfg);

    static std::optional<uint16_t> GainToCode(uint32_t gainValue);
    static std::optional<std::string> GainCodeText(uint32_t gainCode);
    static std::string CleanLine(std::string_view line);

private:
    // True for a step; false with *why empty for a disabled step, else with the reason.
    bool ParseStepLine(std::string_view cleaned, ScriptStep& step, std::string* why) const;
    std::vector<Refusal> refused_;

    std::array<ScriptStep, kMaxSteps> steps_{};
    size_t count_ = 0;
    float swathLimit_ = 15.01f;
    std::filesystem::path path_;
};
