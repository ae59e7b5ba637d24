// The viewers' layer file and the configuration folder's naming rule, without Tarnwick's
// configuration object: golden bytes of a layer, layers read back disabled, short and missing
// files, refused names.
#include "processing/LayerFile.h"

#include "platform/PathMap.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <iterator>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty vector, not an error, so callers check the size
// before they look at the bytes.
std::vector<uint8_t> ReadRecordBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `k` changes only the start colour, which is enough to tell layers apart: 0 gives 0x00112233, 9
// gives 0x0011223C. `Enabled` is set to 1 so that a layer read back with 0 shows that reading
// cleared it.
LayerSettings SampleLayer(uint8_t k)
{
    LayerSettings l;
    l.StartColour = 0x00112233u + k;
    l.EndColour = 0x00445566u;
    l.ColourMode = 3;
    l.Enabled = 1;
    l.ShowSaturated = 1;
    l.PointSize = 2;
    l.SnrLimit = 1.5f;
    l.ClutterMinDistance = 0.05;
    l.ClutterOn = 1;
    l.RangeMin = 0.5f;
    l.RangeMax = 12.0f;
    return l;
}

// Pins the layout on disk as well as the round trip, because a writer and reader that changed
// together would still agree with each other. One layer takes 15 bytes of colours, mode and flags,
// then 4, 8, 1, 4 and 4, which makes 36.
TEST(LayerFileTest, LayersAreWrittenFieldByFieldAndReadBackDisabled)
{
    ScopedKvdRoot root;
    fs::create_directories(platform::MapPath(config_records::kFolder));
    const LayerSettings layers[2] = {SampleLayer(0), SampleLayer(1)};
    ASSERT_TRUE(WriteLayers(layers, "view"));
    const auto path = config_records::RecordPath("view", "lcfg");
    EXPECT_EQ(path, platform::MapPath("C:\\KVD\\CFG\\view.lcfg"));
    const std::vector<uint8_t> bytes = ReadRecordBytes(path);
    const std::vector<uint8_t> golden = {
        0x33, 0x22, 0x11, 0x00, 0x66, 0x55, 0x44, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x01, 0x02,  // colours, mode, flags
        0x00, 0x00, 0xC0, 0x3F,                                                                    // SNR 1.5f
        0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xA9, 0x3F,                                            // 0.05
        0x01, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x40, 0x41};                                     // on, 0.5f, 12.0f
    // Two layers of 36 bytes. This has to stop the test on failure, since the next line takes 36
    // bytes from the front and would run past the end of a shorter file.
    ASSERT_EQ(bytes.size(), 72u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 36), golden);

    LayerSettings back[2];
    ASSERT_TRUE(ReadLayers(back, "view"));
    for (int i = 0; i < 2; ++i) {
        // `Enabled` is the one field allowed to differ from what was written. The comparison
        // covers the whole object, so any other field that changes on the way fails it.
        LayerSettings expected = layers[i];
        expected.Enabled = 0;
        EXPECT_EQ(std::memcmp(&back[i], &expected, sizeof expected), 0) << i;
    }

    // A file of one layer fills the first; the second keeps what it held.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()), 36);
    // The temporary stream above is closed at the end of its statement, so the short file is
    // complete before it is read. The second layer keeps its colour but still comes back disabled:
    // the flag is cleared even for layers the file does not reach.
    LayerSettings partly[2] = {LayerSettings{}, SampleLayer(9)};
    ASSERT_TRUE(ReadLayers(partly, "view"));
    EXPECT_EQ(uint32_t{partly[0].StartColour}, 0x00112233u);
    EXPECT_EQ(uint32_t{partly[1].StartColour}, 0x00112233u + 9);
    EXPECT_EQ(+partly[1].Enabled, 0);
}

TEST(LayerFileTest, MissingFilesAndRefusedNames)
{
    ScopedKvdRoot root;
    fs::create_directories(platform::MapPath(config_records::kFolder));
    // Filled with non-zero values first, otherwise the zeroing by the failed read could not be
    // seen.
    LayerSettings layers[1] = {SampleLayer(0)};
    EXPECT_FALSE(ReadLayers(layers, "absent"));
    EXPECT_EQ(uint32_t{layers[0].StartColour}, 0u) << "a missing file zeroes the layers";
    for (const char* name : {"", ".", "..", "a/b", "a\\b", "..\\up"}) {
        EXPECT_TRUE(config_records::RecordPath(name, "lcfg").empty()) << name;
        EXPECT_FALSE(WriteLayers(layers, name)) << name;
    }
    // C:\KVD\CFG\ (11) + name + .lcfg (5) must stay within 63 characters.
    EXPECT_FALSE(config_records::RecordPath(std::string(47, 'n'), "lcfg").empty());
    // 47 characters make exactly 63 and pass, 48 make 64. The Windows form is what counts, not the
    // longer mapped path.
    EXPECT_TRUE(config_records::RecordPath(std::string(48, 'n'), "lcfg").empty());
}

// A fresh installation has no configuration folder: the first write makes it. A file that cannot
// be written says why, naming the path, so the viewer can show it.
TEST(LayerFileTest, TheFolderIsMadeAndAFailedWriteSaysWhy)
{
    const LayerSettings layers[1] = {SampleLayer(4)};
    {
        ScopedKvdRoot root;
        ASSERT_FALSE(fs::exists(platform::MapPath(config_records::kFolder)));
        // Starts with text in it to show that a successful write clears the reason.
        std::string reason = "left from before";
        ASSERT_TRUE(WriteLayers(layers, "view", &reason));
        EXPECT_EQ(reason, "");
        LayerSettings back[1];
        ASSERT_TRUE(ReadLayers(back, "view"));
        EXPECT_EQ(uint32_t{back[0].StartColour}, uint32_t{layers[0].StartColour});
    }
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder)> block;  // what stands in the way
        const char* says;
    };
    const Case cases[] = {
        {"the folder is a file",
         [](const fs::path& folder) {
             // The parent has to exist, or the stream below could not create the file that blocks
             // the folder.
             fs::create_directories(folder.parent_path());
             std::ofstream(folder) << "x";
         },
         "cannot make the folder "},
        {"the file is a folder", [](const fs::path& folder) { fs::create_directories(folder / "view.lcfg"); },
         "cannot create "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedKvdRoot root;
        const fs::path folder = platform::MapPath(config_records::kFolder);
        c.block(folder);
        std::string reason;
        EXPECT_FALSE(WriteLayers(layers, "view", &reason));
        // `rfind` from position 0 can match only at the start, so this tests how the message
        // begins.
        EXPECT_EQ(reason.rfind(c.says, 0), 0u) << reason;
        EXPECT_NE(reason.find(folder.string()), std::string::npos) << reason;
    }
    std::string reason;
    EXPECT_FALSE(WriteLayers(layers, "a/b", &reason));
    EXPECT_NE(reason.find("not allowed"), std::string::npos) << reason;
}

}  // namespace
