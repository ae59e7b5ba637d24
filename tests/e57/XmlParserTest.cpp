// The XML parser is a library of its own: a program that links it reads from its start; the E57
// layer without it (the writing module) writes files all the same and refuses to read with a
// clear error, not a crash.
#include <gtest/gtest.h>

#include <string>

#include "e57/E57Foundation.h"
#include "e57/XmlTreeParser.h"
#include "tests/support/TempDir.h"

using namespace e57;

namespace {

// Puts the parser back however the test ends: the other tests of this program read files.
class ParserSet {
public:
    explicit ParserSet(XmlTreeParser parser) : before_(SetXmlTreeParser(parser)) {}
    ~ParserSet() { SetXmlTreeParser(before_); }
    XmlTreeParser before() const { return before_; }

private:
    XmlTreeParser before_;
};

void WriteSmallFile(const std::string& path) {
    ImageFile imf(path, "w");
    imf.root().set("formatName", StringNode(imf, "ASTM E57 3D Imaging Data File"));
    imf.close();
}

}  // namespace

TEST(XmlParser, LinkingTheParserLibrarySetsItAtTheProgramsStart) {
    const ParserSet none(nullptr);
    EXPECT_EQ(none.before(), &ParseXmlTreeWithXerces);
}

TEST(XmlParser, WithoutAParserFilesAreWrittenAndReadingFailsWithAClearError) {
    TempDir dir;
    const std::string file = (dir.Path() / "written.e57").string();
    {
        const ParserSet none(nullptr);
        ASSERT_NO_THROW(WriteSmallFile(file));
        try {
            ImageFile imf(file, "r");
            ADD_FAILURE() << "a file was read without a parser";
        } catch (const E57Exception& e) {
            EXPECT_EQ(e.errorCode(), E57_ERROR_XML_PARSER_INIT);
            EXPECT_NE(e.context().find("fileName=" + file), std::string::npos) << e.context();
            EXPECT_NE(e.context().find("E57 reading is not available in this module"), std::string::npos)
                << e.context();
        }
    }
    // With the parser back the same file reads.
    ImageFile imf(file, "r");
    EXPECT_EQ(StringNode(imf.root().get("formatName")).value(), "ASTM E57 3D Imaging Data File");
    imf.close();
}
