// Records go through writer and reader unchanged, for every field kind, record count and
// block size, including reading with other block sizes than were written.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include "e57/E57Foundation.h"
#include "tests/support/TempDir.h"

using namespace e57;

namespace {

// Turns a call into its error code so that a refusal can be compared with EXPECT_EQ. A call that
// throws nothing gives E57_SUCCESS, which then shows up as a mismatch. Exceptions of other types
// are not caught and fail the test by themselves.
template <typename F>
ErrorCode CodeOf(F&& f) {
    try {
        f();
    } catch (const E57Exception& e) {
        return e.errorCode();
    }
    return E57_SUCCESS;
}

// Expected field values of record i.
double X(uint64_t i) { return static_cast<double>(i) * 0.001 - 50.0 + 1e-9 * static_cast<double>(i % 7); }
// Multiples of 0.25 of this size are exact in a float, so the comparison after reading can be
// exact too.
float Y(uint64_t i) { return static_cast<float>(i) * 0.25f - 3.0f; }
// Yields 0 to 1999, which are just the bounds of rowIndex in MakePrototype. Widening this range
// without the prototype would make the writer refuse the block.
int32_t Row(uint64_t i) { return static_cast<int32_t>(i % 2000); }
int32_t State(uint64_t i) { return static_cast<int32_t>(i % 3); }
// The unsigned product wraps modulo 2^64, which is well defined and spreads the values over the
// whole signed 64-bit range, negative ones included.
int64_t Big(uint64_t i) { return static_cast<int64_t>(i * 0x9E3779B97F4A7C15ull); }
// Stays within -100000 to 100000, the raw bounds of the scaled field. Record 0 gives -100000 and
// record 1 gives -99963.
int64_t RawScaled(uint64_t i) { return static_cast<int64_t>((i * 37) % 200001) - 100000; }
// Uses the same scale 0.01 and offset 5.0 as the prototype, so raw -100000 becomes -1000 + 5 =
// -995. The two places must change together.
double Scaled(uint64_t i) { return static_cast<double>(RawScaled(i)) * 0.01 + 5.0; }
// Runs from zero at i % 11 == 0 down to -1.0 at i % 11 == 10, the lower bound of the normal field.
float Normal(uint64_t i) { return -static_cast<float>(i % 11) / 10.0f; }

// Each field gets a different kind of storage: double, single, narrow integer, constant, full
// 64-bit and scaled integer. The bounds must admit all that the value functions above produce,
// because the writer refuses values outside them.
StructureNode MakePrototype(ImageFile& imf) {
    StructureNode proto(imf);
    proto.set("cartesianX", FloatNode(imf, 0.0, E57_DOUBLE));
    proto.set("cartesianY", FloatNode(imf, 0.0, E57_SINGLE, E57_FLOAT_MIN, E57_FLOAT_MAX));
    proto.set("rowIndex", IntegerNode(imf, 0, 0, 1999));
    proto.set("cartesianInvalidState", IntegerNode(imf, 0, 0, 2));
    proto.set("returnIndex", IntegerNode(imf, 0, 0, 0));  // no bits at all
    proto.set("big", IntegerNode(imf, 0, E57_INT64_MIN, E57_INT64_MAX));
    proto.set("scaled", ScaledIntegerNode(imf, 0, -100000, 100000, 0.01, 5.0));
    proto.set("nor:normalX", FloatNode(imf, 0.0, E57_SINGLE, -1.0, 1.0));
    return proto;
}

// Holds one block of records, one array per field. The element types differ from those used for
// reading on purpose, for example uint8_t here and int8_t there for the invalid state, so the type
// in memory is shown not to matter to the file.
struct WriteBuffers {
    explicit WriteBuffers(size_t n) : x(n), y(n), row(n), state(n), ret(n), big(n), scaled(n), normal(n) {}
    // The returned buffers point into these vectors. The object must therefore outlive the writer,
    // and no vector may be resized after binding; fill only overwrites elements in place.
    std::vector<SourceDestBuffer> bind(ImageFile& imf) {
        const size_t n = x.size();
        return {SourceDestBuffer(imf, "cartesianX", x.data(), n),
                SourceDestBuffer(imf, "cartesianY", y.data(), n),
                SourceDestBuffer(imf, "rowIndex", row.data(), n),
                SourceDestBuffer(imf, "cartesianInvalidState", state.data(), n),
                SourceDestBuffer(imf, "returnIndex", ret.data(), n),
                SourceDestBuffer(imf, "big", big.data(), n),
                SourceDestBuffer(imf, "scaled", scaled.data(), n, true, true),
                SourceDestBuffer(imf, "nor:normalX", normal.data(), n)};
    }
    // Fills the front of the arrays with records first to first + n - 1. n must not exceed the
    // size given to the constructor, as nothing checks it here.
    void fill(uint64_t first, size_t n) {
        for (size_t k = 0; k < n; ++k) {
            const uint64_t i = first + k;
            x[k] = X(i);
            y[k] = Y(i);
            row[k] = Row(i);
            state[k] = static_cast<uint8_t>(State(i));
            ret[k] = 0;
            big[k] = Big(i);
            // Stores the scaled value, not the raw one. The two true flags in bind let the writer
            // convert doubles and undo scale and offset to reach the raw integer.
            scaled[k] = Scaled(i);
            normal[k] = Normal(i);
        }
    }
    std::vector<double> x;
    std::vector<float> y;
    std::vector<int32_t> row;
    std::vector<uint8_t> state;
    std::vector<int16_t> ret;
    std::vector<int64_t> big;
    std::vector<double> scaled;
    std::vector<float> normal;
};

// Writes a file with a single scan whose points are records 0 to records - 1, handed over in
// blocks of at most block records. With zero records the writer is still opened and closed, so the
// file holds an empty vector and not a missing one.
void WriteScan(const std::string& file, uint64_t records, size_t block) {
    ImageFile imf(file, "w");
    imf.extensionsAdd("nor", "http://www.libe57.org/E57_NOR_surface_normals.txt");
    StructureNode root = imf.root();
    VectorNode data3D(imf, true);
    root.set("data3D", data3D);
    StructureNode scan(imf);
    data3D.append(scan);
    CompressedVectorNode points(imf, MakePrototype(imf), VectorNode(imf, true));
    // The points must hang in the tree before a writer is asked for; an unattached vector is
    // refused with E57_ERROR_NODE_UNATTACHED.
    scan.set("points", points);
    WriteBuffers buf(block);
    auto sbufs = buf.bind(imf);
    CompressedVectorWriter writer = points.writer(sbufs);
    for (uint64_t done = 0; done < records;) {
        // The last block is cut to what remains: 100 records in blocks of 7 make 14 full blocks
        // and one of 2.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(block, records - done));
        buf.fill(done, n);
        writer.write(n);
        done += n;
    }
    // The writer has to be closed first, because closing the file while one is open is refused
    // with E57_ERROR_WRITER_OPEN.
    writer.close();
    imf.close();
}

// The write and read block sizes are independent, so that no block written needs to line up with a
// block read.
struct Params {
    uint64_t records;
    size_t writeBlock;
    size_t readBlock;
};

class CompressedVectorRoundTrip : public ::testing::TestWithParam<Params> {
protected:
    TempDir dir_;
};

}  // namespace

// Writes the file, then reads it twice: once with all fields and scaled values, and once with the
// scaled field alone as raw integers. Both passes recompute the expected values from the record
// number.
TEST_P(CompressedVectorRoundTrip, EveryFieldComesBackExactly) {
    const Params p = GetParam();
    const std::string file = (dir_.Path() / "cv.e57").string();
    WriteScan(file, p.records, p.writeBlock);

    ImageFile imf(file, "r");
    CompressedVectorNode points(imf.root().get("/data3D/0/points"));
    ASSERT_EQ(points.childCount(), static_cast<int64_t>(p.records));
    const size_t n = p.readBlock;
    std::vector<double> x(n), scaled(n);
    std::vector<float> y(n), normal(n);
    std::vector<uint32_t> row(n);
    std::vector<int8_t> state(n);
    std::vector<int64_t> big(n), ret(n);
    std::vector<int32_t> raw(n);
    std::vector<SourceDestBuffer> dbufs = {
        SourceDestBuffer(imf, "cartesianX", x.data(), n),         SourceDestBuffer(imf, "cartesianY", y.data(), n),
        SourceDestBuffer(imf, "rowIndex", row.data(), n),         SourceDestBuffer(imf, "cartesianInvalidState", state.data(), n),
        SourceDestBuffer(imf, "returnIndex", ret.data(), n),      SourceDestBuffer(imf, "big", big.data(), n),
        SourceDestBuffer(imf, "nor:normalX", normal.data(), n)};
    // The scaled field twice is not allowed; read it scaled here, raw in a second reader.
    dbufs.emplace_back(imf, "scaled", scaled.data(), n, true, true);
    CompressedVectorReader reader = points.reader(dbufs);
    uint64_t total = 0;
    // Every read refills the same arrays from index 0, so total carries the number of the first
    // record in the current block. A return of 0 marks the end.
    while (unsigned got = reader.read()) {
        ASSERT_LE(got, n);
        for (unsigned k = 0; k < got; ++k) {
            const uint64_t i = total + k;
            ASSERT_EQ(x[k], X(i)) << i;
            ASSERT_EQ(y[k], Y(i)) << i;
            ASSERT_EQ(row[k], static_cast<uint32_t>(Row(i))) << i;
            ASSERT_EQ(state[k], State(i)) << i;
            ASSERT_EQ(ret[k], 0);
            ASSERT_EQ(big[k], Big(i)) << i;
            // The scaled value goes through a rounded integer and back, so its last bits may
            // differ. The tolerance is far below the step of 0.01, so a raw value off by one would
            // still fail.
            ASSERT_NEAR(scaled[k], Scaled(i), 1e-9) << i;
            ASSERT_EQ(normal[k], Normal(i)) << i;
        }
        total += got;
    }
    EXPECT_EQ(total, p.records);
    // Reading again past the end must give 0 once more and not an error or old records.
    EXPECT_EQ(reader.read(), 0u);
    reader.close();

    // Only one field, raw scaled integers, in yet another block size.
    std::vector<SourceDestBuffer> one = {SourceDestBuffer(imf, "scaled", raw.data(), n)};
    // A reader may ask for a subset of the fields, whereas a writer needs a buffer for every one.
    CompressedVectorReader rawReader = points.reader(one);
    total = 0;
    while (unsigned got = rawReader.read()) {
        // Shows that the writer rounded to the right integer: record 0 was handed over as -995.0
        // and must be stored as exactly -100000.
        for (unsigned k = 0; k < got; ++k) ASSERT_EQ(raw[k], RawScaled(total + k));
        total += got;
    }
    EXPECT_EQ(total, p.records);
}

// The counts cover an empty vector, a single record and many blocks. Block sizes such as 7 against
// 13 or 4093 against 100 do not divide each other, so reads begin in the middle of written blocks.
// Params{1, 1, 7} has a read buffer larger than the whole vector.
INSTANTIATE_TEST_SUITE_P(CountsAndBlocks, CompressedVectorRoundTrip,
                         ::testing::Values(Params{0, 100, 100}, Params{1, 100, 100}, Params{1, 1, 7},
                                           Params{100, 100, 100}, Params{100, 7, 13}, Params{100, 100, 1},
                                           Params{100000, 100, 100}, Params{100000, 100, 4096},
                                           Params{100000, 4093, 100}, Params{100000, 65536, 999}));

namespace {

// Gives each test a file open for writing and a prototype of two bounded fields that is not yet
// attached to anything. dir_ is declared before imf_ so that it is destroyed after it, and the
// file object is gone before its directory.
class CompressedVectorApi : public ::testing::Test {
protected:
    void SetUp() override {
        imf_ = std::make_unique<ImageFile>((dir_.Path() / "api.e57").string(), "w");
        proto_ = std::make_unique<StructureNode>(*imf_);
        proto_->set("rowIndex", IntegerNode(*imf_, 0, 0, 10));
        proto_->set("intensity", FloatNode(*imf_, 0.0, E57_SINGLE, 0.0, 65535.0));
    }
    // The buffers refer to rows_ and intensity_ directly, so a test changes what the next write
    // sends by changing their elements. Both hold 10 elements, hence n must be at most 10.
    std::vector<SourceDestBuffer> buffers(size_t n = 10) {
        return {SourceDestBuffer(*imf_, "rowIndex", rows_.data(), n), SourceDestBuffer(*imf_, "intensity", intensity_.data(), n)};
    }
    TempDir dir_;
    std::unique_ptr<ImageFile> imf_;
    std::unique_ptr<StructureNode> proto_;
    std::vector<int32_t> rows_ = std::vector<int32_t>(10, 1);
    std::vector<float> intensity_ = std::vector<float>(10, 100.0f);
};

}  // namespace

// Goes through the refusals in the order of a writer's life: before attaching, on opening, while
// open, and after closing. Each refused attempt must leave the vector usable, because the next
// step works on the same one.
TEST_F(CompressedVectorApi, WriterPreconditionsAreEnforced) {
    CompressedVectorNode cv(*imf_, *proto_, VectorNode(*imf_, true));
    auto sb = buffers();
    EXPECT_EQ(CodeOf([&] { cv.writer(sb); }), E57_ERROR_NODE_UNATTACHED);
    imf_->root().set("points", cv);
    // Leaves out intensity: a record cannot be written with a field missing.
    std::vector<SourceDestBuffer> partial = {sb[0]};
    EXPECT_EQ(CodeOf([&] { cv.writer(partial); }), E57_ERROR_NO_BUFFER_FOR_ELEMENT);
    std::vector<SourceDestBuffer> unknown = {sb[0], sb[1], SourceDestBuffer(*imf_, "nothing", rows_.data(), 10)};
    EXPECT_EQ(CodeOf([&] { cv.writer(unknown); }), E57_ERROR_PATH_UNDEFINED);
    // All buffers of a writer must have the same capacity; here it is 10 against 5.
    std::vector<SourceDestBuffer> sizes = {sb[0], SourceDestBuffer(*imf_, "intensity", intensity_.data(), 5)};
    EXPECT_EQ(CodeOf([&] { cv.writer(sizes); }), E57_ERROR_BUFFER_SIZE_MISMATCH);
    // Float memory for an integer field is refused as long as the conversion flag keeps its
    // default of false.
    std::vector<SourceDestBuffer> needsConversion = {SourceDestBuffer(*imf_, "rowIndex", intensity_.data(), 10), sb[1]};
    EXPECT_EQ(CodeOf([&] { cv.writer(needsConversion); }), E57_ERROR_CONVERSION_REQUIRED);
    EXPECT_EQ(CodeOf([&] { SourceDestBuffer(*imf_, "rowIndex", static_cast<int32_t*>(nullptr), 10); }), E57_ERROR_BAD_BUFFER);

    // Succeeds only if none of the refused calls above counted as an open writer or as the
    // vector's one writing.
    CompressedVectorWriter w = cv.writer(sb);
    EXPECT_EQ(CodeOf([&] { cv.writer(sb); }), E57_ERROR_TOO_MANY_WRITERS);
    // The buffers hold 10 records, so asking for 11 would read past their end.
    EXPECT_EQ(CodeOf([&] { w.write(11); }), E57_ERROR_BAD_API_ARGUMENT);
    EXPECT_EQ(CodeOf([&] { imf_->close(); }), E57_ERROR_WRITER_OPEN);
    w.close();
    EXPECT_EQ(CodeOf([&] { w.write(1); }), E57_ERROR_WRITER_NOT_OPEN);
    // A compressed vector is written once: after its writer is closed, no second one is given.
    EXPECT_EQ(CodeOf([&] { cv.writer(sb); }), E57_ERROR_ALREADY_WRITTEN);
    StructureNode p2(*imf_);
    p2.set("a", IntegerNode(*imf_));
    // The prototype is fixed once the vector is built on it, since a field added later would have
    // no data in the records.
    EXPECT_EQ(CodeOf([&] { StructureNode(cv.prototype()).set("late", IntegerNode(*imf_)); }), E57_ERROR_BAD_API_ARGUMENT);
    imf_->close();
}

// Writes a good block, four blocks with one bad value each, and another good block through the
// same writer. Only the two good blocks may be found in the file, so a refusal must undo
// everything and leave the writer open for more.
TEST_F(CompressedVectorApi, ARefusedBlockLeavesNoPartialRecords) {
    CompressedVectorNode cv(*imf_, *proto_, VectorNode(*imf_, true));
    imf_->root().set("points", cv);
    auto sb = buffers();
    CompressedVectorWriter w = cv.writer(sb);
    for (int i = 0; i < 10; ++i) {
        rows_[static_cast<size_t>(i)] = i;
        intensity_[static_cast<size_t>(i)] = static_cast<float>(i);
    }
    w.write(10);
    struct Bad {
        size_t index;
        int32_t row;
        float intensity;
        ErrorCode code;
    };
    // The bad value stands first, last or in the middle. With index 9, nine good records precede
    // it. In the last two rows rowIndex is valid throughout and only intensity fails, so rowIndex
    // values must not be kept either. -0.5 and 70000 fall on either side of 0 to 65535.
    for (const Bad& bad : {Bad{5, 11, 1.0f, E57_ERROR_VALUE_OUT_OF_BOUNDS}, Bad{9, -1, 1.0f, E57_ERROR_VALUE_OUT_OF_BOUNDS},
                           Bad{0, 3, -0.5f, E57_ERROR_VALUE_OUT_OF_BOUNDS}, Bad{3, 3, 70000.0f, E57_ERROR_VALUE_OUT_OF_BOUNDS}}) {
        std::vector<int32_t> savedRows = rows_;
        std::vector<float> savedIntensity = intensity_;
        rows_[bad.index] = bad.row;
        intensity_[bad.index] = bad.intensity;
        EXPECT_EQ(CodeOf([&] { w.write(10); }), bad.code);
        // Restored by copying, not by swapping: sb points into the storage of rows_, and a swap
        // would leave it looking at the other vector.
        rows_ = savedRows;
        intensity_ = savedIntensity;
    }
    // Rows 10 down to 1 differ from the first block's 0 to 9, so the order of the two blocks can
    // be told apart on reading.
    for (int i = 0; i < 10; ++i) rows_[static_cast<size_t>(i)] = 10 - i;
    w.write(10);
    w.close();
    const std::string name = imf_->fileName();
    imf_->close();

    ImageFile in(name, "r");
    CompressedVectorNode points(in.root().get("points"));
    // 10 + 10 records; a refused block that left even one behind would change the count.
    ASSERT_EQ(points.childCount(), 20);
    // Wider memory types than those written, int64_t for int32_t and double for float, need no
    // conversion flag.
    std::vector<int64_t> rows(20);
    std::vector<double> inten(20);
    std::vector<SourceDestBuffer> db = {SourceDestBuffer(in, "rowIndex", rows.data(), 20),
                                        SourceDestBuffer(in, "intensity", inten.data(), 20)};
    CompressedVectorReader r = points.reader(db);
    ASSERT_EQ(r.read(), 20u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(rows[static_cast<size_t>(i)], i);
        EXPECT_EQ(rows[static_cast<size_t>(10 + i)], 10 - i);
        EXPECT_EQ(inten[static_cast<size_t>(i)], i);
    }
}

TEST_F(CompressedVectorApi, ReaderChecksBuffersAndConversions) {
    CompressedVectorNode cv(*imf_, *proto_, VectorNode(*imf_, true));
    imf_->root().set("points", cv);
    {
        auto sb = buffers();
        for (size_t i = 0; i < 10; ++i) rows_[i] = 10;
        // w is declared after sb and so is destroyed first, while the buffers it was given still
        // exist.
        CompressedVectorWriter w = cv.writer(sb);
        w.write(10);
        // Released without close(): the writer completes itself.
    }
    // A second compressed vector attached but never written still reads as empty.
    StructureNode proto2(*imf_);
    proto2.set("v", IntegerNode(*imf_, 0, 0, 1));
    imf_->root().set("unwritten", CompressedVectorNode(*imf_, proto2, VectorNode(*imf_, true)));
    const std::string name = imf_->fileName();
    // Closing here succeeds only if the released writer no longer counts as open.
    imf_->close();

    ImageFile in(name, "r");
    CompressedVectorNode points(in.root().get("points"));
    EXPECT_EQ(points.childCount(), 10);
    std::vector<SourceDestBuffer> none;
    // An empty list of buffers is refused: a reader needs at least one field to fill.
    EXPECT_EQ(CodeOf([&] { points.reader(none); }), E57_ERROR_BAD_API_ARGUMENT);
    std::vector<float> f(10);
    std::vector<SourceDestBuffer> noConv = {SourceDestBuffer(in, "rowIndex", f.data(), 10)};
    EXPECT_EQ(CodeOf([&] { points.reader(noConv); }), E57_ERROR_CONVERSION_REQUIRED);
    // The same float memory that was just refused is accepted once the conversion flag, the last
    // argument, is true.
    std::vector<SourceDestBuffer> conv = {SourceDestBuffer(in, "rowIndex", f.data(), 10, true)};
    CompressedVectorReader r = points.reader(conv);
    EXPECT_EQ(r.read(), 10u);
    EXPECT_EQ(f[9], 10.0f);
    std::vector<int32_t> asInt(10);
    std::vector<SourceDestBuffer> floatToInt = {SourceDestBuffer(in, "intensity", asInt.data(), 10, true)};
    // Opened while r still exists, so two readers work on one vector at the same time, each
    // starting from record 0.
    CompressedVectorReader r2 = points.reader(floatToInt);
    EXPECT_EQ(r2.read(), 10u);
    EXPECT_EQ(asInt[0], 100);

    CompressedVectorNode unwritten(in.root().get("unwritten"));
    EXPECT_EQ(unwritten.childCount(), 0);
    std::vector<int8_t> v(4);
    std::vector<SourceDestBuffer> vb = {SourceDestBuffer(in, "v", v.data(), 4)};
    EXPECT_EQ(unwritten.reader(vb).read(), 0u);
}

// In both fields the first value fits the narrow buffer and the second does not: 300 exceeds the
// int8_t maximum of 127, and 1e300 exceeds the float maximum of about 3.4e38. The refusal thus
// depends on the value met, not on the type of the buffer.
TEST(CompressedVectorValues, NarrowBuffersRefuseValuesTheyCannotHold) {
    TempDir dir;
    const std::string name = (dir.Path() / "narrow.e57").string();
    {
        ImageFile imf(name, "w");
        StructureNode proto(imf);
        proto.set("v", IntegerNode(imf, 0, 0, 1000));
        proto.set("d", FloatNode(imf, 0.0));
        CompressedVectorNode cv(imf, proto, VectorNode(imf, true));
        imf.root().set("cv", cv);
        std::vector<int32_t> v = {1, 300};
        std::vector<double> d = {1.0, 1e300};
        std::vector<SourceDestBuffer> sb = {SourceDestBuffer(imf, "v", v.data(), 2), SourceDestBuffer(imf, "d", d.data(), 2)};
        auto w = cv.writer(sb);
        w.write(2);
        w.close();
        imf.close();
    }
    ImageFile in(name, "r");
    CompressedVectorNode cv(in.root().get("cv"));
    std::vector<int8_t> small(2);
    std::vector<SourceDestBuffer> b1 = {SourceDestBuffer(in, "v", small.data(), 2)};
    // Opening and reading share one lambda, so the check does not say which of the two calls
    // throws.
    EXPECT_EQ(CodeOf([&] { cv.reader(b1).read(); }), E57_ERROR_VALUE_NOT_REPRESENTABLE);
    std::vector<float> f(2);
    std::vector<SourceDestBuffer> b2 = {SourceDestBuffer(in, "d", f.data(), 2)};
    EXPECT_EQ(CodeOf([&] { cv.reader(b2).read(); }), E57_ERROR_VALUE_NOT_REPRESENTABLE);
}

TEST(CompressedVectorValues, StridedBuffersOverOneArray) {
    // The export code keeps X, Y, Z of a block in one array and interleaved records elsewhere.
    TempDir dir;
    const std::string name = (dir.Path() / "stride.e57").string();
    struct Rec {
        double x;
        float y;
        int32_t row;
    };
    std::vector<Rec> recs(50);
    for (size_t i = 0; i < recs.size(); ++i) recs[i] = {static_cast<double>(i) / 3.0, static_cast<float>(i) * 2.0f, static_cast<int32_t>(i)};
    {
        ImageFile imf(name, "w");
        StructureNode proto(imf);
        proto.set("x", FloatNode(imf));
        proto.set("y", FloatNode(imf, 0, E57_SINGLE));
        proto.set("row", IntegerNode(imf, 0, 0, 49));
        CompressedVectorNode cv(imf, proto, VectorNode(imf, true));
        imf.root().set("cv", cv);
        // The stride is in bytes and leads from one record's field to the same field of the next,
        // so the writer picks each field out of the array of structs.
        std::vector<SourceDestBuffer> sb = {SourceDestBuffer(imf, "x", &recs[0].x, 50, false, false, sizeof(Rec)),
                                            SourceDestBuffer(imf, "y", &recs[0].y, 50, false, false, sizeof(Rec)),
                                            SourceDestBuffer(imf, "row", &recs[0].row, 50, false, false, sizeof(Rec))};
        auto w = cv.writer(sb);
        w.write(50);
        w.close();
        imf.close();
    }
    ImageFile in(name, "r");
    CompressedVectorNode cv(in.root().get("cv"));
    std::vector<float> xyz(3 * 50);
    // One float array is split into three runs of 50: x from 0, y from 50 and row from 100. The
    // conversion flag is needed for row, an integer in the file.
    std::vector<SourceDestBuffer> db = {SourceDestBuffer(in, "x", &xyz[0], 50, true),
                                        SourceDestBuffer(in, "y", &xyz[50], 50, true),
                                        SourceDestBuffer(in, "row", &xyz[100], 50, true)};
    auto r = cv.reader(db);
    ASSERT_EQ(r.read(), 50u);
    for (size_t i = 0; i < 50; ++i) {
        // Thirds are not exact in either type, so the expected value is the double rounded to
        // float, as the read must round it.
        EXPECT_EQ(xyz[i], static_cast<float>(recs[i].x));
        EXPECT_EQ(xyz[50 + i], recs[i].y);
        EXPECT_EQ(xyz[100 + i], static_cast<float>(i));
    }
}

namespace {

// Writes the floats through packed or strided (every other element) buffers.
void WriteFloats(const std::string& name, const std::vector<float>& y, const std::vector<double>& x, bool strided) {
    // x must be as long as y, because the one count n indexes both.
    const size_t n = y.size();
    const size_t step = strided ? 2 : 1;
    // With step 2 the skipped elements stay 0, so a writer that ignored the stride would store
    // zeros between the values and be noticed.
    std::vector<float> ys(step * n);
    std::vector<double> xs(step * n);
    for (size_t i = 0; i < n; ++i) {
        ys[i * step] = y[i];
        xs[i * step] = x[i];
    }
    ImageFile imf(name, "w");
    StructureNode proto(imf);
    proto.set("x", FloatNode(imf));
    proto.set("y", FloatNode(imf, 0, E57_SINGLE, E57_FLOAT_MIN, E57_FLOAT_MAX));
    CompressedVectorNode cv(imf, proto, VectorNode(imf, true));
    imf.root().set("cv", cv);
    std::vector<SourceDestBuffer> sb = {SourceDestBuffer(imf, "x", xs.data(), n, false, false, step * sizeof(double)),
                                        SourceDestBuffer(imf, "y", ys.data(), n, false, false, step * sizeof(float))};
    auto w = cv.writer(sb);
    w.write(n);
    w.close();
    imf.close();
}

// Reads them back through packed or strided buffers, as they were.
void ReadFloats(const std::string& name, std::vector<float>& y, std::vector<double>& x, bool strided) {
    // The caller sizes y and x beforehand; their length sets how many records are expected.
    const size_t n = y.size();
    const size_t step = strided ? 2 : 1;
    std::vector<float> ys(step * n);
    std::vector<double> xs(step * n);
    ImageFile in(name, "r");
    CompressedVectorNode cv(in.root().get("cv"));
    std::vector<SourceDestBuffer> db = {SourceDestBuffer(in, "x", xs.data(), n, false, false, step * sizeof(double)),
                                        SourceDestBuffer(in, "y", ys.data(), n, false, false, step * sizeof(float))};
    // A failed ASSERT leaves only this helper. The caller then goes on with its zero-filled
    // vectors, and its own comparison fails as well.
    ASSERT_EQ(cv.reader(db).read(), n);
    for (size_t i = 0; i < n; ++i) {
        y[i] = ys[i * step];
        x[i] = xs[i * step];
    }
}

}  // namespace

TEST(CompressedVectorValues, PackedFloatBlocksMatchValueByValuePackingBitForBit) {
    // Buffers of the field's own precision are copied as blocks; every bit, NaN payloads and
    // signed zeros included, must come out as the value-by-value path writes and reads it.
    TempDir dir;
    std::vector<float> y;
    std::vector<double> x;
    for (int i = 0; i < 1000; ++i) {
        y.push_back(static_cast<float>(i) * 0.37f - 100.0f);
        x.push_back(static_cast<double>(i) / 7.0 - 20.0);
    }
    // The bits are copied in with memcpy, since assigning a number could not set the payload
    // 0x1234. The write must accept this NaN although y has bounds.
    const uint32_t nanBits = 0x7FC01234u;
    std::memcpy(&y[10], &nanBits, 4);
    y[11] = -0.0f;
    x[12] = std::nan("7");
    x[13] = -0.0;
    // Two ways of writing and two of reading give four combinations. Should only one side handle a
    // value differently, the pair of flags printed on failure shows which.
    for (bool stridedWrite : {false, true}) {
        const std::string name = (dir.Path() / (stridedWrite ? "strided.e57" : "packed.e57")).string();
        WriteFloats(name, y, x, stridedWrite);
        for (bool stridedRead : {false, true}) {
            std::vector<float> yr(y.size());
            std::vector<double> xr(x.size());
            ReadFloats(name, yr, xr, stridedRead);
            // Bytes are compared because == would call equal NaNs different and let -0.0 pass for
            // 0.0.
            EXPECT_EQ(std::memcmp(yr.data(), y.data(), y.size() * sizeof(float)), 0) << stridedWrite << stridedRead;
            EXPECT_EQ(std::memcmp(xr.data(), x.data(), x.size() * sizeof(double)), 0) << stridedWrite << stridedRead;
        }
    }
}

TEST(CompressedVectorValues, IntegerBuffersPackTheSameBytesAsConvertedOnes) {
    // Integer buffers are packed a block at a time; buffers of doubles (converted) still go value
    // by value. For widths within, across and at word boundaries both files must be identical.
    TempDir dir;
    // Field a has maximum + 4 possible values and b has maximum + 1, so the five rounds need 3, 4,
    // 10, 17 and 32 bits for a and 1, 3, 10, 16 and 31 for b.
    for (int64_t maximum : {int64_t{1}, int64_t{7}, int64_t{1000}, int64_t{65535}, int64_t{(1LL << 31) - 1}}) {
        std::vector<std::vector<char>> files;
        for (bool converted : {false, true}) {
            const std::string name = (dir.Path() / (converted ? "d.e57" : "i.e57")).string();
            {
                ImageFile imf(name, "w");
                StructureNode proto(imf);
                proto.set("a", IntegerNode(imf, 0, -3, maximum));
                proto.set("b", IntegerNode(imf, 0, 0, maximum));
                CompressedVectorNode cv(imf, proto, VectorNode(imf, true));
                imf.root().set("cv", cv);
                const size_t n = 333;
                std::vector<int32_t> ai(n), bi(n);
                std::vector<double> ad(n), bd(n);
                for (size_t i = 0; i < n; ++i) {
                    // The remainder lies in 0 to maximum + 3, and taking off 3 brings it to the
                    // field's range. For i = 1 and maximum 1 it is 2654435761 % 5 - 3 = -2. Even
                    // the largest maximum still fits an int32_t.
                    ai[i] = static_cast<int32_t>(static_cast<int64_t>(i * 2654435761u) % (maximum + 4) - 3);
                    bi[i] = static_cast<int32_t>(static_cast<int64_t>(i * 40503u) % (maximum + 1));
                    // A double holds every int32_t exactly, so both files are given the same
                    // numbers.
                    ad[i] = ai[i];
                    bd[i] = bi[i];
                }
                std::vector<SourceDestBuffer> sb;
                if (converted)
                    sb = {SourceDestBuffer(imf, "a", ad.data(), n, true), SourceDestBuffer(imf, "b", bd.data(), n, true)};
                else
                    sb = {SourceDestBuffer(imf, "a", ai.data(), n), SourceDestBuffer(imf, "b", bi.data(), n)};
                auto w = cv.writer(sb);
                // 333 records go out as six blocks of 50 and one of 33. Fifty values of 3 bits
                // take 150 bits, so a block need not end on a byte boundary.
                for (size_t done = 0; done < n; done += 50) w.write(std::min<size_t>(50, n - done));
                w.close();
                imf.close();
            }
            // Read only after the file has been closed in the scope above, so that the bytes on
            // disk are complete.
            std::ifstream in(name, std::ios::binary);
            files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        // Comparing whole files also requires that the writer puts nothing in them that varies
        // from run to run, such as a time or a random identifier.
        EXPECT_EQ(files[0], files[1]) << "maximum " << maximum;
    }
}
