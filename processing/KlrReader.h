#pragma once
// Reads the .KLR point files the processing program writes (processing/KlrFormat.h): the
// header, then line blocks of packed points, handed out in bounded spans.
//
// Nothing from the file sizes a read before it is checked against the file: the header must
// carry the KLR format word and version, every line block its marker, and no line may claim more
// points than the header declares in all. A line block may hold no points. A file cut inside a line gives the whole records before
// the cut and says where it was cut; a foreign or damaged file gives one message and no further
// records.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "processing/HousingGeometry.h"
#include "processing/KlrFormat.h"
#include "processing/ProcessedPoint.h"
#include "processing/RawFormat.h"

// One point as the file keeps it, unpacked.
struct KlrRecord {
    uint16_t line = 0;
    float lineAngle = 0.0f;  // mirror elevation of the line, degrees
    float range = 0.0f;      // metres, to 1/65535 m (ranges are never negative)
    float mirrorAz = 0.0f;   // degrees, to 1/1489 degree
    uint8_t intensity = 0;   // amplitude x IntensityScale(); 255 saturated or at full scale
};

KlrRecord UnpackKlrPoint(const KlrPoint& packed, const KlrLineHeader& line);

// How a run of stored points is unpacked. Every path gives the very records of UnpackKlrPoint
// (the same floats, bit for bit); they differ only in speed.
enum class KlrUnpackPath : uint8_t {
    Auto,      // the fastest this processor has
    Portable,  // one point at a time, any processor
    Ssse3,     // four points at a time with byte shuffles (x86 processors with SSSE3)
    Avx2,      // eight points at a time (x86 processors with AVX2)
    Avx512,    // sixteen points at a time (x86 processors with AVX-512 and its byte permutes, VBMI)
};

// The path can run on this processor (Auto and Portable always can).
bool KlrUnpackPathAvailable(KlrUnpackPath path);
// `points` of line `line` (its angle `lineAngle`) into out[0 .. points.size() - 1]. The path
// must be an available one.
void UnpackKlrPoints(std::span<const KlrPoint> points, uint16_t line, float lineAngle, KlrRecord* out,
                     KlrUnpackPath path = KlrUnpackPath::Auto);

class KlrReader {
public:
    KlrReader();
    ~KlrReader();
    KlrReader(const KlrReader&) = delete;
    KlrReader& operator=(const KlrReader&) = delete;

    // Opens the file and checks its header. False, with Error() set, when it is not a KLR file
    // (too short, another format word or version, an intensity scale that is no number).
    bool Open(const std::filesystem::path& path);
    // Up to out.size() records of the file in order; fewer only at the end of the file or at a
    // fault (Error() then says which). 0 when nothing is left.
    std::size_t Read(std::span<KlrRecord> out);
    // Every record was read and the file held exactly the points its header declares.
    bool Finished() const { return finished_; }
    const std::string& Error() const { return error_; }

    // The recording's header as the file keeps it (bytes 4 to 541; version 3.0).
    const RawFileHeader& RawHeader() const { return raw_; }
    uint32_t DeclaredPoints() const { return header_.Tail.PointCount; }
    double IntensityScale() const { return header_.Tail.IntensityScale; }
    uint64_t RecordsRead() const { return recordsRead_; }

    // The point in the sensor's frame as the processing program computed it, to the resolution
    // of the file's range and angle (amplitude from the 8-bit intensity).
    ProcessedPoint ToPoint(const KlrRecord& record) const;

private:
    bool Fail(std::string message);
    bool NextLine();
    // The `bytes` bytes of the file at offset_ (offset_ is not moved), read ahead in large
    // pieces; valid until the next call. Null when they cannot be read.
    const uint8_t* Take(std::size_t bytes);

    struct FileCloser {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, FileCloser> file_;
    std::filesystem::path path_;
    uint64_t fileSize_ = 0;
    uint64_t offset_ = 0;
    KlrFileHeader header_;
    RawFileHeader raw_;
    PointGeometryInput geometry_;
    KlrLineHeader line_;
    uint32_t lineLeft_ = 0;      // points of the current line still to read from the file
    uint32_t lineReadable_ = 0;  // of those, the ones the file holds whole
    uint64_t recordsRead_ = 0;
    uint64_t pointsClaimed_ = 0;
    bool finished_ = false;
    bool stopped_ = true;
    std::string error_;
    std::unique_ptr<uint8_t[]> ahead_;  // bytes of the file from aheadAt_ on
    uint64_t aheadAt_ = 0;
    uint64_t aheadSize_ = 0;
};
