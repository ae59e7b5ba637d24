// Element trees written by our layer come back identical: every node type, bounds, order,
// extensions, awkward strings; and the API refuses what the format cannot hold.
#include <gtest/gtest.h>

#include <cfloat>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "e57/E57Foundation.h"
#include "tests/support/TempDir.h"

using namespace e57;

namespace {

// Runs the call and turns its outcome into a value that can be compared. A call that returns
// normally yields E57_SUCCESS, so expecting an error also fails when nothing was thrown.
// Exceptions other than E57Exception are not caught here and go on to the test framework, which
// fails the test.
template <typename F>
ErrorCode ErrorCodeOf(F&& f) {
    try {
        f();
    } catch (const E57Exception& e) {
        return e.errorCode();
    }
    return E57_SUCCESS;
}

// Plain text with spaces, not a web address; the reader has to return it unchanged.
const std::string kQuorinUri = "unique fields for Korvalunith implementation";

// The framework makes a new fixture object for each test, so each one works in its own temporary
// folder and file names cannot collide.
class TreeRoundTrip : public ::testing::Test {
protected:
    std::string path(const char* name) const { return (dir_.Path() / name).string(); }
    TempDir dir_;
};

// Texts that break a careless XML writer. "]]>" ends a CDATA section, and an XML parser turns a
// literal "\r\n" or a lone "\r" into "\n", so those must be written in a form that survives
// parsing. The UTF-8 sample holds characters of two, three and four bytes.
const std::vector<std::string> kAwkwardStrings = {
    "", "plain", "a]]>b", "]]>", "<tag attr=\"x\">&amp;</tag>", "line1\nline2\r\nline3\r", "tab\there",
    "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8C\x8A", "  leading and trailing  "};

}  // namespace

TEST_F(TreeRoundTrip, EveryNodeTypeComesBackWithValuesBoundsAndOrder) {
    const std::string file = path("tree.e57");
    {
        // The inner block releases the writer before the same path is opened for reading.
        ImageFile imf(file, "w");
        // The prefixes are declared before a name uses them; a name with an undeclared prefix is
        // refused with E57_ERROR_BAD_PATH_NAME, as the refusal test below shows.
        imf.extensionsAdd("quorin", kQuorinUri);
        imf.extensionsAdd("nor", "http://www.libe57.org/E57_NOR_surface_normals.txt");
        StructureNode root = imf.root();
        root.set("formatName", StringNode(imf, "ASTM E57 3D Imaging Data File"));
        root.set("versionMajor", IntegerNode(imf, 1));
        // As a double this lies slightly above FLT_MAX (about 3.40282347e38), so it keeps its
        // value only when stored in double precision.
        root.set("quorin:scanAzMin", FloatNode(imf, 3.4028235e38, E57_DOUBLE));
        root.set("quorin:peaks", IntegerNode(imf, 5, E57_INT64_MIN, E57_INT64_MAX));
        // "zLast" is set before "aAfter" so that a container sorting its children by name would
        // fail the order check.
        root.set("zLast", IntegerNode(imf, -7, -10, 10));
        // The raw value sits on its own lower bound, which is allowed. It stands for -2147483647 *
        // 0.001 + 10.5 = -2147473.147, but the check below compares raw value, scale and offset,
        // so no rounding of the product enters.
        root.set("aAfter", ScaledIntegerNode(imf, -2147483647, -2147483647, 2147483647, 0.001, 10.5));
        root.set("single", FloatNode(imf, 0.1f, E57_SINGLE, -1.0, 1.0));
        root.set("dbl", FloatNode(imf, -1.0 / 3.0, E57_DOUBLE));
        // The smallest positive double, a subnormal; a conversion to or from text that flushes
        // such numbers would give back 0.
        root.set("tiny", FloatNode(imf, 4.9e-324));
        StructureNode dt(imf);
        dt.set("dateTimeValue", FloatNode(imf, 987365417.097));
        dt.set("isAtomicClockReferenced", IntegerNode(imf, 0));
        root.set("creationDateTime", dt);
        VectorNode strings(imf, false);
        for (const auto& s : kAwkwardStrings) strings.append(StringNode(imf, s));
        root.set("strings", strings);
        VectorNode hetero(imf, true);
        hetero.append(IntegerNode(imf, 3));
        hetero.append(StringNode(imf, "x"));
        StructureNode inner(imf);
        // A child may bear the same word as a declared prefix: without a colon it is an ordinary
        // name.
        inner.set("quorin", FloatNode(imf, 0.0, E57_SINGLE, E57_FLOAT_MIN, E57_FLOAT_MAX));
        hetero.append(inner);
        root.set("data3D", hetero);
        root.set("images2D", VectorNode(imf, true));
        // The magnitude of E57_INT64_MIN does not fit in an int64_t, so reading the digits first
        // and negating afterwards would overflow.
        root.set("extremes", IntegerNode(imf, E57_INT64_MIN, E57_INT64_MIN, E57_INT64_MAX));
        imf.close();
    }
    ImageFile imf(file, "r");
    std::string uri;
    ASSERT_TRUE(imf.extensionsLookupPrefix("quorin", uri));
    EXPECT_EQ(uri, kQuorinUri);
    ASSERT_TRUE(imf.extensionsLookupPrefix("nor", uri));
    EXPECT_EQ(imf.extensionsCount(), 2u);
    StructureNode root = imf.root();
    // The order in which the children were set above. A child added to the written root has to be
    // added here at the same place.
    const std::vector<std::string> order = {"formatName", "versionMajor", "quorin:scanAzMin", "quorin:peaks", "zLast", "aAfter",
                                            "single", "dbl", "tiny", "creationDateTime", "strings", "data3D", "images2D", "extremes"};
    ASSERT_EQ(root.childCount(), static_cast<int64_t>(order.size()));
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(root.get(static_cast<int64_t>(i)).elementName(), order[i]);

    EXPECT_EQ(StringNode(root.get("formatName")).value(), "ASTM E57 3D Imaging Data File");
    EXPECT_EQ(IntegerNode(root.get("/versionMajor")).value(), 1);
    EXPECT_EQ(FloatNode(root.get("quorin:scanAzMin")).value(), 3.4028235e38);
    EXPECT_EQ(IntegerNode(root.get("quorin:peaks")).value(), 5);
    IntegerNode z(root.get("zLast"));
    EXPECT_EQ(z.value(), -7);
    EXPECT_EQ(z.minimum(), -10);
    EXPECT_EQ(z.maximum(), 10);
    ScaledIntegerNode s(root.get("aAfter"));
    EXPECT_EQ(s.rawValue(), -2147483647);
    EXPECT_EQ(s.scale(), 0.001);
    EXPECT_EQ(s.offset(), 10.5);
    FloatNode single(root.get("single"));
    EXPECT_EQ(single.precision(), E57_SINGLE);
    // Compared with 0.1f widened to double (about 0.10000000149), not with 0.1, which a single
    // cannot hold.
    EXPECT_EQ(single.value(), static_cast<double>(0.1f));
    EXPECT_EQ(single.minimum(), -1.0);
    EXPECT_EQ(FloatNode(root.get("dbl")).value(), -1.0 / 3.0);
    // "dbl" was made without bounds, so its maximum is the default for double precision.
    EXPECT_EQ(FloatNode(root.get("dbl")).maximum(), DBL_MAX);
    EXPECT_EQ(FloatNode(root.get("tiny")).value(), 4.9e-324);
    EXPECT_EQ(FloatNode(root.get("creationDateTime/dateTimeValue")).value(), 987365417.097);
    VectorNode strings(root.get("strings"));
    ASSERT_EQ(strings.childCount(), static_cast<int64_t>(kAwkwardStrings.size()));
    EXPECT_FALSE(strings.allowHeteroChildren());
    for (size_t i = 0; i < kAwkwardStrings.size(); ++i) {
        EXPECT_EQ(StringNode(strings.get(static_cast<int64_t>(i))).value(), kAwkwardStrings[i]) << i;
    }
    VectorNode data3D(root.get("data3D"));
    EXPECT_TRUE(data3D.allowHeteroChildren());
    ASSERT_EQ(data3D.childCount(), 3);
    EXPECT_EQ(data3D.get(0).type(), E57_INTEGER);
    EXPECT_EQ(data3D.get(1).type(), E57_STRING);
    EXPECT_TRUE(root.isDefined("/data3D/2/quorin"));
    // A number in a path picks a vector's child, and the relative path used for the lookup comes
    // back as an absolute one.
    EXPECT_EQ(root.get("data3D/2/quorin").pathName(), "/data3D/2/quorin");
    EXPECT_FLOAT_EQ(static_cast<float>(FloatNode(root.get("data3D/2/quorin")).maximum()), FLT_MAX);
    EXPECT_EQ(VectorNode(root.get("images2D")).childCount(), 0);
    EXPECT_EQ(IntegerNode(root.get("extremes")).value(), E57_INT64_MIN);
    // The vector has children 0 to 2. For a well-formed path to nothing isDefined answers false
    // while get throws, but a malformed path such as "a//b" makes isDefined throw too.
    EXPECT_FALSE(root.isDefined("data3D/3"));
    EXPECT_FALSE(root.isDefined("/nothing"));
    EXPECT_EQ(ErrorCodeOf([&] { root.get("guid"); }), E57_ERROR_PATH_UNDEFINED);
    EXPECT_EQ(ErrorCodeOf([&] { root.isDefined("a//b"); }), E57_ERROR_BAD_PATH_NAME);
    // A node handle of the wrong type is refused, not converted: an integer does not become a
    // float.
    EXPECT_EQ(ErrorCodeOf([&] { FloatNode f(root.get("quorin:peaks")); }), E57_ERROR_BAD_NODE_DOWNCAST);
    EXPECT_EQ(ErrorCodeOf([&] { root.set("x", IntegerNode(imf, 1)); }), E57_ERROR_FILE_IS_READ_ONLY);
}

TEST_F(TreeRoundTrip, ApiRefusesWhatTheFormatCannotHold) {
    ImageFile imf(path("refuse.e57"), "w");
    ImageFile other(path("other.e57"), "w");
    StructureNode root = imf.root();
    struct Case {
        const char* what;
        ErrorCode expected;
        std::function<void()> call;
    };
    // The calls are only stored here and run in the loop further down, so they see the state the
    // file has by then. The names set on the root are refused, so a case leaves no child behind
    // that could disturb the next.
    const std::vector<Case> cases = {
        {"integer above max", E57_ERROR_VALUE_OUT_OF_BOUNDS, [&] { IntegerNode(imf, 11, 0, 10); }},
        {"integer below min", E57_ERROR_VALUE_OUT_OF_BOUNDS, [&] { IntegerNode(imf, -1, 0, 10); }},
        {"scaled outside", E57_ERROR_VALUE_OUT_OF_BOUNDS, [&] { ScaledIntegerNode(imf, 5, 0, 4, 0.1); }},
        {"scale zero", E57_ERROR_BAD_API_ARGUMENT, [&] { ScaledIntegerNode(imf, 0, 0, 4, 0.0); }},
        {"float outside", E57_ERROR_VALUE_OUT_OF_BOUNDS, [&] { FloatNode(imf, 2.0, E57_DOUBLE, 0.0, 1.0); }},
        {"single too large", E57_ERROR_VALUE_NOT_REPRESENTABLE, [&] { FloatNode(imf, 1e300, E57_SINGLE); }},
        {"control char", E57_ERROR_BAD_API_ARGUMENT, [&] { StringNode(imf, std::string("a\x01b")); }},
        {"bad utf8", E57_ERROR_BAD_API_ARGUMENT, [&] { StringNode(imf, "\xC3"); }},
        {"undeclared prefix", E57_ERROR_BAD_PATH_NAME, [&] { root.set("quorin:x", IntegerNode(imf)); }},
        {"bad name", E57_ERROR_BAD_PATH_NAME, [&] { root.set("1abc", IntegerNode(imf)); }},
        {"name with slash", E57_ERROR_BAD_PATH_NAME, [&] { root.set("a/b", IntegerNode(imf)); }},
        {"other file", E57_ERROR_DIFFERENT_DEST_IMAGEFILE, [&] { root.set("o", IntegerNode(other)); }},
        {"bad mode", E57_ERROR_BAD_API_ARGUMENT, [&] { ImageFile(path("m.e57"), "a"); }},
        {"duplicate prefix", E57_ERROR_DUPLICATE_NAMESPACE_PREFIX, [&] { imf.extensionsAdd("nor", "u2"); }},
        {"duplicate uri", E57_ERROR_DUPLICATE_NAMESPACE_URI, [&] { imf.extensionsAdd("nor2", "u1"); }},
        {"homogeneous", E57_ERROR_HOMOGENEOUS_VIOLATION, [&] {
             // The first child settles the type of a homogeneous vector, so the string after the
             // integer is what breaks the rule.
             VectorNode v(imf, false);
             v.append(IntegerNode(imf));
             v.append(StringNode(imf));
         }},
        {"index out of range", E57_ERROR_CHILD_INDEX_OUT_OF_BOUNDS, [&] { root.get(int64_t{99}); }},
    };
    // Must come before the loop: the two duplicate cases need "nor" and "u1" taken. One repeats
    // the prefix with a new URI, the other the URI with a new prefix, so each meets a single
    // conflict.
    imf.extensionsAdd("nor", "u1");
    for (const auto& c : cases) EXPECT_EQ(ErrorCodeOf(c.call), c.expected) << c.what;

    // The same node serves two refusals. A fresh node under the used name "n" fails on the name
    // alone; the attached node under the free name "m" fails on its parent alone.
    IntegerNode n(imf, 1);
    root.set("n", n);
    EXPECT_EQ(ErrorCodeOf([&] { root.set("n", IntegerNode(imf)); }), E57_ERROR_SET_TWICE);
    EXPECT_EQ(ErrorCodeOf([&] { root.set("m", n); }), E57_ERROR_ALREADY_HAS_PARENT);
    // "loop" already holds "child", so setting it below "child" would close a cycle in the tree.
    StructureNode loop(imf);
    StructureNode child(imf);
    loop.set("child", child);
    EXPECT_EQ(ErrorCodeOf([&] { child.set("up", loop); }), E57_ERROR_BAD_API_ARGUMENT);
    other.cancel();
}

// Covers both ways to give up a file, dropping the handle and calling cancel. The file is on disk
// while the writer is open, so its absence afterwards shows that it was removed.
TEST_F(TreeRoundTrip, ReleasingAWriterWithoutCloseLeavesNoFile) {
    const std::string file = path("dropped.e57");
    {
        ImageFile imf(file, "w");
        imf.root().set("a", IntegerNode(imf, 1));
        EXPECT_TRUE(std::filesystem::exists(file));
    }
    EXPECT_FALSE(std::filesystem::exists(file));
    {
        ImageFile imf(file, "w");
        imf.cancel();
        EXPECT_FALSE(imf.isOpen());
        // The handle outlives the cancelled file, and using it throws.
        EXPECT_EQ(ErrorCodeOf([&] { imf.root(); }), E57_ERROR_IMAGEFILE_NOT_OPEN);
    }
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(TreeRoundTrip, OpenFailuresAreReportedAsExceptions) {
    EXPECT_EQ(ErrorCodeOf([&] { ImageFile(path("no/such/dir/x.e57"), "w"); }), E57_ERROR_OPEN_FAILED);
    EXPECT_EQ(ErrorCodeOf([&] { ImageFile(path("missing.e57"), "r"); }), E57_ERROR_OPEN_FAILED);
    const std::string text = path("text.e57");
    {
        // The text is longer than the 48 bytes of an E57 header, so opening fails on the signature
        // and not on the length. The block closes the stream, which flushes the text before the
        // file is opened.
        std::ofstream out(text);
        out << "this is not an E57 file, just some text that is long enough to hold a header";
    }
    EXPECT_EQ(ErrorCodeOf([&] { ImageFile(text, "r"); }), E57_ERROR_BAD_FILE_SIGNATURE);
}

TEST(E57Utilities, ReportsFormatVersionOneZero) {
    int major = 0, minor = 0;
    std::string id;
    E57Utilities().getVersions(major, minor, id);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);
    EXPECT_FALSE(id.empty());
}

// The exception is built with the place of the throw and report is given the place of the caller;
// the text is searched for the caller's place, the context and a word describing the code.
TEST(E57Exception, ReportNamesCodeContextAndCaller) {
    E57Exception e(E57_ERROR_BAD_CHECKSUM, "page 3", "file.cpp", 12, "fn");
    std::ostringstream os;
    e.report("caller.cpp", 34, "CallerFn", os);
    const std::string text = os.str();
    EXPECT_NE(text.find("checksum"), std::string::npos);
    EXPECT_NE(text.find("page 3"), std::string::npos);
    EXPECT_NE(text.find("caller.cpp"), std::string::npos);
    EXPECT_NE(text.find("CallerFn"), std::string::npos);
    EXPECT_EQ(e.errorCode(), E57_ERROR_BAD_CHECKSUM);
}
