/*
 * Computes 128-bit digests of byte streams and of record runs. ContentDigest::Add sends whole
 * 16-byte blocks through Mix and keeps the remainder in m_pending for the next call, so how the
 * bytes are cut into pieces does not matter, though their order does. Value finishes copies of the
 * state and leaves the stream open. StripeDigest's lanes, filled in the header and stirred here,
 * end in a ContentDigest of their own.
 */
#include "utils/ContentDigest.h"

#include <bit>
#include <cstring>

namespace {

constexpr std::uint64_t kC1 = 0x87c37b91114253d5ULL;
constexpr std::uint64_t kC2 = 0x4cf5ad432745937fULL;

// The blocks are read little-endian whatever the machine, so a digest is the same everywhere.
std::uint64_t Load64(const std::uint8_t* p)
{
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

// Each block's two words are scrambled so before they enter the state, the tail's alike.
std::uint64_t Scramble1(std::uint64_t k)
{
    return std::rotl(k * kC1, 31) * kC2;
}

std::uint64_t Scramble2(std::uint64_t k)
{
    return std::rotl(k * kC2, 33) * kC1;
}

// Every step can be undone, so different inputs keep different outputs. The shifts bring high bits
// down, because a multiplication carries only upwards.
std::uint64_t Final64(std::uint64_t k)
{
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

}  // namespace

void ContentDigest::Mix(std::uint64_t k1, std::uint64_t k2)
{
    m_h1 ^= Scramble1(k1);
    m_h1 = std::rotl(m_h1, 27);
    m_h1 += m_h2;
    m_h1 = m_h1 * 5 + 0x52dce729;
    m_h2 ^= Scramble2(k2);
    m_h2 = std::rotl(m_h2, 31);
    m_h2 += m_h1;
    m_h2 = m_h2 * 5 + 0x38495ab5;
}

void ContentDigest::Add(const void* data, std::size_t size)
{
    if (size == 0)
        return;  // nothing to add, and `data` may then be null
    const auto* p = static_cast<const std::uint8_t*>(data);
    m_length += size;
    // Bytes held over go first: with 10 pending and 20 arriving, 6 complete the block, it is
    // mixed, and the other 14 become the new pending bytes.
    if (m_pendingSize > 0) {
        const std::size_t take = std::min(size, m_pending.size() - m_pendingSize);
        std::memcpy(m_pending.data() + m_pendingSize, p, take);
        m_pendingSize += take;
        p += take;
        size -= take;
        // The input is used up and the block still short; mixing now would take in stale bytes.
        if (m_pendingSize < m_pending.size()) return;
        Mix(Load64(m_pending.data()), Load64(m_pending.data() + 8));
        m_pendingSize = 0;
    }
    for (; size >= 16; p += 16, size -= 16) Mix(Load64(p), Load64(p + 8));
    std::memcpy(m_pending.data(), p, size);
    m_pendingSize = size;
}

void ContentDigest::AddText(std::string_view text)
{
    // Fixed at 64 bits, so the prefix does not change with the width of size_t.
    const std::uint64_t length = text.size();
    AddValue(length);
    Add(text.data(), text.size());
}

std::array<std::uint8_t, 16> ContentDigest::Value() const
{
    std::uint64_t h1 = m_h1, h2 = m_h2, k1 = 0, k2 = 0;
    const std::uint8_t* tail = m_pending.data();
    // Runs from the last byte down, so the lowest index ends in the lowest byte, as in Load64.
    // With 11 pending bytes, k2 takes bytes 8 to 10 and k1 bytes 0 to 7; stale bytes beyond
    // m_pendingSize are not read.
    for (std::size_t i = m_pendingSize; i > 8; --i) k2 = (k2 << 8) | tail[i - 1];
    for (std::size_t i = std::min<std::size_t>(m_pendingSize, 8); i > 0; --i) k1 = (k1 << 8) | tail[i - 1];
    if (m_pendingSize > 8)
        h2 ^= Scramble2(k2);
    if (m_pendingSize > 0)
        h1 ^= Scramble1(k1);
    h1 ^= m_length;
    h2 ^= m_length;
    h1 += h2;
    h2 += h1;
    h1 = Final64(h1);
    h2 = Final64(h2);
    h1 += h2;
    h2 += h1;
    std::array<std::uint8_t, 16> out{};
    for (int i = 0; i < 8; ++i) {
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(h1 >> (8 * i));
        out[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(h2 >> (8 * i));
    }
    return out;
}

void StripeDigest::Stir()
{
    for (int j = 0; j < 4; ++j) {
        std::uint64_t a = m_acc[j];
        a ^= a >> 47;
        // Lanes 0 to 3 take keys 16, 17, 18 and 16 again.
        a ^= kKeys[16 + static_cast<std::size_t>(j % 3)];
        m_acc[j] = a * 0x9e3779b1ULL;
    }
}

std::array<std::uint8_t, 16> StripeDigest::Value() const
{
    ContentDigest d;
    for (std::uint64_t a : m_acc) d.AddValue(a);
    d.AddValue(m_records);
    return d.Value();
}
