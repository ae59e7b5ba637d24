#pragma once
// Writes one .KLR point file (layout in processing/KlrFormat.h).
//
//   KlrWriter klr(scale, range);
//   klr.Open(path, rawHeader);          // format words, the raw header, the tail
//   klr.BeginLine(line, angle);         // a line block; its count is filled in as points come
//   klr.Write(points);                  // packed points of the current line
//   klr.Commit();                       // the counts, then the final name
//
// Points written before any BeginLine are stored bare, without line blocks (the layout of files
// split by saturation). The file goes through AtomicFileWriter: it appears under its name only
// when complete; a failed write leaves the final name as it was and Error() says why.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "utils/AtomicFileWriter.h"
#include "processing/KlrFormat.h"
#include "processing/PointScale.h"
#include "processing/RawFormat.h"

// One point as the packer takes it.
struct KlrWritePoint {
    float range = 0.0f;      // metres
    float azimuth = 0.0f;    // degrees
    int16_t amplitude = 0;   // digitizer counts, signed
    bool saturated = false;
};

// A point of a scan as the KLR writers of the viewers take it.
struct KlrScanPoint {
    float range = 0.0f;      // metres
    float azimuth = 0.0f;    // degrees
    float lineAngle = 0.0f;  // elevation of the point's line, degrees
    int16_t amplitude = 0;   // digitizer counts, signed
    uint16_t line = 0;       // scan line number
    uint8_t saturated = 0;
    uint8_t valid = 0;
};

// What a range or angle the packed point cannot hold becomes.
enum class KlrRangeRule : uint8_t {
    // As the processing program's files have always held them: whole metres clamped at +-127,
    // the fraction and the angle code cut to their low 16 bits (they wrap).
    Wrap,
    // Held at the nearest value the point can store (0 to 127.99998 m ... -127 m, angle codes
    // -32768 to 32767) and counted, so the writer can say how many points were clipped.
    Saturate,
};

// Packs one point. `clipped` (when given) is set when the Saturate rule had to move a value.
KlrPoint PackKlrPoint(const KlrWritePoint& point, PointScale scale, KlrRangeRule rule, bool* clipped = nullptr);

// How a stretch of points is packed. Every path gives the very bytes of PackKlrPoint; they
// differ only in speed.
enum class KlrPackPath : uint8_t {
    Auto,      // the fastest this processor has
    Portable,  // one point at a time, any processor
    Ssse3,     // the wrapping rule four points at a time (x86 processors with SSSE3); the
               // saturating rule always goes one point at a time
};

// The path can run on this processor (Auto and Portable always can).
bool KlrPackPathAvailable(KlrPackPath path);
// Packs `points` into out[0 .. 6 x points.size() - 1]; returns how many the Saturate rule held at
// a limit. The path must be an available one.
uint32_t PackKlrPoints(std::span<const KlrWritePoint> points, uint8_t* out, PointScale scale, KlrRangeRule rule,
                       KlrPackPath path = KlrPackPath::Auto);

// The file's header for a recording's raw header, the point count and the full scale.
KlrFileHeader MakeKlrFileHeader(const RawFileHeader& header, uint32_t pointCount, PointScale scale);

class KlrWriter {
public:
    explicit KlrWriter(PointScale scale = kProcessingPointScale, KlrRangeRule rule = KlrRangeRule::Wrap);

    bool Open(const std::filesystem::path& path, const RawFileHeader& rawHeader);
    // Starts a line block; the one before it is complete. `points` is the count the block is
    // written with (the points about to come, when the caller knows them); a line that gets
    // another number of points has its block corrected.
    bool BeginLine(uint16_t lineNumber, float lineAngle, uint32_t points = 0);
    bool Write(std::span<const KlrWritePoint> points);
    bool Commit();
    void Abandon() { file_.Abandon(); }

    bool IsOpen() const { return file_.IsOpen(); }
    uint32_t PointsWritten() const { return total_; }
    // Points whose range or angle the Saturate rule held at a limit.
    uint32_t PointsClipped() const { return clipped_; }
    const std::string& Error() const { return file_.Error(); }

private:
    bool FinishLine();

    PointScale scale_;
    KlrRangeRule rule_;
    AtomicFileWriter file_;
    KlrFileHeader header_;
    uint64_t offset_ = 0;       // bytes written so far
    uint64_t lineAt_ = 0;       // where the open line block starts
    bool lineOpen_ = false;
    KlrLineHeader line_;        // the open line, with the points written to it so far
    uint32_t declared_ = 0;     // the count its block went out with
    uint32_t total_ = 0;
    uint32_t clipped_ = 0;
};
