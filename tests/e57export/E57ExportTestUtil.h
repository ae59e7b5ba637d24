/*
 * Builds point arrays for the export tests and reads written files back into plain vectors. Grid
 * makes the points and Fill appends them to a PtArray for the writer; Points and Groups later find
 * a scan's compressed vectors by path and copy them out in blocks of 64. Num, Str and ChildNames
 * read the headers around them. A point's line comes back as its column index and as its group's
 * id, and its position within the line as the row, so a test can compare what it reads with the
 * same Grid.
 */
#pragma once
// Helpers of the E57 export tests: point-array fixtures, and a plain reader of the files
// written, built on the E57 layer alone (not on E57Interface), so the export is checked
// against what is really in the file.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "e57/E57Foundation.h"
#include "processing/PtArray.h"

namespace e57export_test {

// One point of a fixture: line, coordinates, angles, amplitude, flags.
struct P {
    uint16_t line;
    float x, y, z;
    float az = 0.0f, el = 0.0f;
    float amp = 100.0f;
    uint8_t sat = 0;
    uint8_t valid = 1;
};

// Asks Build for one more than the number of points, so an empty fixture still requests 1. A
// failed ASSERT leaves this function only; the calling test is marked failed but runs on.
inline void Fill(PtArray& a, const std::vector<P>& pts) {
    ASSERT_TRUE(a.Build(static_cast<uint32_t>(pts.size() + 1)));
    for (const P& p : pts) {
        ProcessedPoint r;
        r.lineNum = p.line;
        r.x = p.x;
        r.y = p.y;
        r.z = p.z;
        r.scanAz = p.az;
        r.scanEl = p.el;
        r.intensity = p.amp;
        r.saturated = p.sat;
        r.valid = p.valid;
        ASSERT_TRUE(a.Append(r));
    }
}

// `lines` lines of `perLine` points; every `satEvery`-th point saturated (0: none).
inline std::vector<P> Grid(int lines, int perLine, int satEvery = 0) {
    std::vector<P> v;
    for (int l = 0; l < lines; ++l) {
        for (int j = 0; j < perLine; ++j) {
            // Counts through the whole grid, not within a line, and decides saturation and
            // amplitude. Grid(4, 30, 7) saturates i = 0, 7, ..., 119, which is 18 of 120 points.
            const int i = l * perLine + j;
            P p{static_cast<uint16_t>(l), 1.0f + 0.01f * static_cast<float>(i), 2.0f + static_cast<float>(l), -0.5f * static_cast<float>(j)};
            p.az = -10.0f + 0.1f * static_cast<float>(j);
            p.el = 5.0f - 0.2f * static_cast<float>(l);
            p.amp = static_cast<float>(100 + i % 700);
            p.sat = satEvery > 0 && i % satEvery == 0 ? 1 : 0;
            v.push_back(p);
        }
    }
    return v;
}

struct ReadPoint {
    float x, y, z;
    int32_t row, col;
    float intensity;
    int32_t state;
    float az, el;
};

struct ReadGroup {
    int64_t start, id, count;
};

// Accepts integer and float nodes alike, so callers need not know how a number was stored. Another
// node type throws from the FloatNode conversion.
inline double Num(const e57::StructureNode& s, const std::string& path) {
    e57::Node n = s.get(path);
    if (n.type() == e57::E57_INTEGER) return static_cast<double>(e57::IntegerNode(n).value());
    return e57::FloatNode(n).value();
}

inline std::string Str(const e57::StructureNode& s, const std::string& path) { return e57::StringNode(s.get(path)).value(); }

inline std::vector<std::string> ChildNames(const e57::StructureNode& s) {
    std::vector<std::string> names;
    for (int64_t i = 0; i < s.childCount(); ++i) names.push_back(s.get(i).elementName());
    return names;
}

// Reads a scan's points in file order. Fields missing from the prototype get no buffer, and their
// vectors keep the zeros they were made with, so such a field reads as 0 in the result.
inline std::vector<ReadPoint> Points(const e57::ImageFile& imf, int scan) {
    e57::CompressedVectorNode cv(imf.root().get("/data3D/" + std::to_string(scan) + "/points"));
    const e57::StructureNode proto(cv.prototype());
    const size_t n = 64;
    std::vector<float> x(n), y(n), z(n), in(n), az(n), el(n);
    std::vector<int32_t> row(n), col(n), st(n);
    std::vector<e57::SourceDestBuffer> b = {{imf, "cartesianX", x.data(), n, true}, {imf, "cartesianY", y.data(), n, true},
                                            {imf, "cartesianZ", z.data(), n, true}};
    if (proto.isDefined("rowIndex")) b.emplace_back(imf, "rowIndex", row.data(), n, true);
    if (proto.isDefined("columnIndex")) b.emplace_back(imf, "columnIndex", col.data(), n, true);
    if (proto.isDefined("intensity")) b.emplace_back(imf, "intensity", in.data(), n, true);
    if (proto.isDefined("cartesianInvalidState")) b.emplace_back(imf, "cartesianInvalidState", st.data(), n, true);
    if (proto.isDefined("quorin:scanAz")) b.emplace_back(imf, "quorin:scanAz", az.data(), n, true);
    if (proto.isDefined("quorin:scanEl")) b.emplace_back(imf, "quorin:scanEl", el.data(), n, true);
    std::vector<ReadPoint> out;
    auto r = cv.reader(b);
    // read refills the same buffers and returns how many records it put there; 0 ends the loop.
    // Only the first `got` entries belong to this block.
    while (unsigned got = r.read()) {
        for (unsigned i = 0; i < got; ++i) out.push_back({x[i], y[i], z[i], row[i], col[i], in[i], st[i], az[i], el[i]});
    }
    r.close();
    return out;
}

inline std::vector<ReadGroup> Groups(const e57::ImageFile& imf, int scan) {
    e57::CompressedVectorNode cv(imf.root().get("/data3D/" + std::to_string(scan) + "/pointGroupingSchemes/groupingByLine/groups"));
    std::vector<ReadGroup> out;
    // A scan of zero points has no line groups, so there is nothing to open a reader for.
    if (cv.childCount() == 0) return out;
    const size_t n = 64;
    std::vector<int64_t> s(n), id(n), c(n);
    std::vector<e57::SourceDestBuffer> b = {{imf, "startPointIndex", s.data(), n, true},
                                            {imf, "idElementValue", id.data(), n, true},
                                            {imf, "pointCount", c.data(), n, true}};
    auto r = cv.reader(b);
    while (unsigned got = r.read()) {
        for (unsigned i = 0; i < got; ++i) out.push_back({s[i], id[i], c[i]});
    }
    r.close();
    return out;
}

}  // namespace e57export_test
