#pragma once
// A 128-bit digest of a stream of bytes, fed in pieces of any size: MurmurHash3's x64 128-bit
// function (seed 0), which the stream gives the same value as one call over the whole. Fast
// enough to pass over every point of a scan, for names that must follow what they name (the
// GUIDs of a file written twice from the same data are the same). Not a cryptographic hash:
// nothing it names is a secret or defends against a forger.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

class ContentDigest {
public:
    void Add(const void* data, std::size_t size);

    // A value's bytes as they lie in memory; only types without padding, whose bytes are all
    // the value's own.
    template <class T>
    void AddValue(const T& value)
    {
        static_assert(std::is_trivially_copyable_v<T> &&
                      (std::has_unique_object_representations_v<T> || std::is_floating_point_v<T>));
        Add(&value, sizeof value);
    }

    // A text with its length first, so that ("ab", "c") and ("a", "bc") differ.
    void AddText(std::string_view text);

    // The digest of everything added so far, as MurmurHash3 writes its two halves: the first
    // half's bytes little-endian, then the second's. The stream may go on after.
    std::array<std::uint8_t, 16> Value() const;

private:
    void Mix(std::uint64_t k1, std::uint64_t k2);

    std::uint64_t m_h1 = 0;
    std::uint64_t m_h2 = 0;
    std::uint64_t m_length = 0;
    std::array<std::uint8_t, 16> m_pending{};  // bytes short of a whole block
    std::size_t m_pendingSize = 0;
};

namespace content_digest_detail {

constexpr std::array<std::uint64_t, 19> StripeKeys()
{
    // splitmix64's stream from a fixed seed: fixed keys without a table of magic numbers.
    std::array<std::uint64_t, 19> keys{};
    std::uint64_t state = 0x4b4c5220e57d16e5ULL;
    for (std::uint64_t& key : keys) {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        key = z ^ (z >> 31);
    }
    return keys;
}

}  // namespace content_digest_detail

// The digest of a long run of 32-byte records (a scan's points), several times faster than
// ContentDigest: each record's four words, keyed by the record's place among 16, are multiplied in
// pairs to 128 bits and folded (as wyhash mixes), the products and the words summed in four lanes;
// the lanes are stirred every 16 records, and their end state and the record count are digested
// by ContentDigest. The lanes' sums could
// be made to collide on purpose, so, like ContentDigest, this names content and protects nothing.
class StripeDigest {
public:
    void Add(std::uint64_t w0, std::uint64_t w1, std::uint64_t w2, std::uint64_t w3)
    {
        // Each of the 16 records between stirs meets keys of its own: a change made to one record
        // does not move the lanes as the same change to another record does.
        const std::uint64_t* keys = &kKeys[m_records & 15u];
        m_acc[0] += Fold(w0 ^ keys[0], w1 ^ keys[1]);
        m_acc[1] += w0 ^ w2;
        m_acc[2] += Fold(w2 ^ keys[2], w3 ^ keys[3]);
        m_acc[3] += w1 ^ w3;
        if ((++m_records & 15u) == 0) Stir();
    }
    std::array<std::uint8_t, 16> Value() const;

private:
    static constexpr std::array<std::uint64_t, 19> kKeys = content_digest_detail::StripeKeys();

    // The two halves of the 128-bit product, one folded onto the other (wyhash's mixing step).
    static std::uint64_t Fold(std::uint64_t a, std::uint64_t b)
    {
        const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
        return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
    }
    void Stir();

    std::uint64_t m_acc[4] = {0xc2b2ae3dULL, 0x9e3779b185ebca87ULL, 0xc2b2ae3d27d4eb4fULL, 0x165667b19e3779f9ULL};
    std::uint64_t m_records = 0;
};
