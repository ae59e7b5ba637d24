#include "utils/ContentDigest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Hex(const std::array<std::uint8_t, 16>& d)
{
    std::string s;
    char b[3];
    for (std::uint8_t v : d) {
        std::snprintf(b, sizeof b, "%02x", v);
        s += b;
    }
    return s;
}

std::string DigestOf(std::string_view text)
{
    ContentDigest d;
    d.Add(text.data(), text.size());
    return Hex(d.Value());
}

}  // namespace

// Published MurmurHash3 x64 128 values (seed 0): a digest written by another tool from the same
// bytes is the same.
TEST(ContentDigest, KnownValues)
{
    struct Case {
        const char* text;
        const char* digest;
    };
    const Case cases[] = {
        {"", "00000000000000000000000000000000"},
        {"hello", "029bbd41b3a7d8cb191dae486a901e5b"},
        {"The quick brown fox jumps over the lazy dog", "6c1b07bc7bbc4be347939ac4a93c437a"},
    };
    for (const Case& c : cases) EXPECT_EQ(DigestOf(c.text), c.digest) << '"' << c.text << '"';
}

// A stream cut anywhere, in pieces of any size, gives the digest of the whole.
TEST(ContentDigest, PiecesGiveTheDigestOfTheWhole)
{
    std::string text;
    for (int i = 0; i < 100; ++i) text += static_cast<char>('a' + i % 26) + std::to_string(i);
    for (std::size_t length : {0u, 1u, 8u, 15u, 16u, 17u, 31u, 32u, 33u, 200u}) {
        const std::string whole = text.substr(0, length);
        const std::string expected = DigestOf(whole);
        for (std::size_t piece : {1u, 3u, 7u, 16u, 21u}) {
            ContentDigest d;
            for (std::size_t at = 0; at < whole.size(); at += piece)
                d.Add(whole.data() + at, std::min(piece, whole.size() - at));
            EXPECT_EQ(Hex(d.Value()), expected) << length << " bytes in pieces of " << piece;
        }
    }
}

TEST(ContentDigest, TextsAreTakenWithTheirLengths)
{
    auto texts = [](std::string_view a, std::string_view b) {
        ContentDigest d;
        d.AddText(a);
        d.AddText(b);
        return Hex(d.Value());
    };
    EXPECT_NE(texts("ab", "c"), texts("a", "bc"));
    EXPECT_EQ(texts("ab", "c"), texts("ab", "c"));
}

// Every bit of every word of every record counts, as do the number of records and their order
// (each record carrying its position, as the points do).
TEST(StripeDigest, EveryBitAndEveryRecordCounts)
{
    constexpr int kRecords = 40;  // more than two stirs
    auto digest = [](auto&& word, int records) {
        StripeDigest d;
        for (int r = 0; r < records; ++r) d.Add(word(r, 0), word(r, 1), word(r, 2), word(r, 3));
        return Hex(d.Value());
    };
    auto plain = [](int r, int w) { return (static_cast<std::uint64_t>(r) << 8 | static_cast<std::uint64_t>(w)) * 0x0101; };
    const std::string base = digest(plain, kRecords);
    EXPECT_EQ(digest(plain, kRecords), base);
    EXPECT_NE(digest(plain, kRecords - 1), base);
    std::vector<std::string> seen{base};
    for (int record : {0, 15, 16, 39}) {
        for (int word = 0; word < 4; ++word) {
            for (int bit : {0, 31, 32, 63}) {
                const std::string flipped = digest([&](int r, int w) {
                    const std::uint64_t v = plain(r, w);
                    return r == record && w == word ? v ^ (std::uint64_t{1} << bit) : v;
                }, kRecords);
                EXPECT_EQ(std::count(seen.begin(), seen.end(), flipped), 0)
                    << "record " << record << " word " << word << " bit " << bit;
                seen.push_back(flipped);
            }
        }
    }
    // Two records swapped, each with its position: another digest.
    EXPECT_NE(digest([&](int r, int w) { return plain(r == 3 ? 20 : r == 20 ? 3 : r, w); }, kRecords), base);
}
