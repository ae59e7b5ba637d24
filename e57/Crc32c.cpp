#include "e57/Crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <nmmintrin.h>
#define KVD_E57_X86 1
#endif

namespace e57 {
namespace {

constexpr uint32_t kPoly = 0x82F63B78u;  // reflected Castagnoli polynomial

struct Tables {
    std::array<std::array<uint32_t, 256>, 8> t{};
    constexpr Tables() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
            t[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i) {
            for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
        }
    }
};
constexpr Tables kTables;

uint32_t PortableUpdate(uint32_t crc, const unsigned char* p, size_t n) {
    const auto& t = kTables.t;
    while (n >= 8) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        lo ^= crc;
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
    return crc;
}

#if defined(KVD_E57_X86) && defined(__x86_64__)
// Three stripes of a block run through the crc32 instruction side by side (its latency is three
// times its issue rate, so one chain leaves two thirds of the unit idle) and are joined exactly:
// the register after A then B is the register after A moved over |B| zero bytes, xor B's own
// register from zero. Moving a register over a fixed number of zero bytes is linear, so it is
// four table look-ups; the values are those of the byte-by-byte computation, bit for bit.
constexpr size_t kStripe = 336;  // bytes; three stripes nearly fill a 1020-byte E57 page

struct ShiftTables {
    // one[k][b]: register b << 8k moved over kStripe zero bytes; two[k][b]: over 2 x kStripe.
    std::array<std::array<uint32_t, 256>, 4> one{}, two{};
    ShiftTables() {
        static const unsigned char zeros[2 * kStripe] = {};
        std::array<uint32_t, 32> basisOne{}, basisTwo{};
        for (int bit = 0; bit < 32; ++bit) {
            basisOne[static_cast<size_t>(bit)] = PortableUpdate(uint32_t{1} << bit, zeros, kStripe);
            basisTwo[static_cast<size_t>(bit)] = PortableUpdate(uint32_t{1} << bit, zeros, 2 * kStripe);
        }
        for (size_t k = 0; k < 4; ++k)
            for (uint32_t b = 0; b < 256; ++b)
                for (size_t j = 0; j < 8; ++j)
                    if (b & (1u << j)) {
                        one[k][b] ^= basisOne[8 * k + j];
                        two[k][b] ^= basisTwo[8 * k + j];
                    }
    }
    static uint32_t Apply(const std::array<std::array<uint32_t, 256>, 4>& t, uint32_t c) {
        return t[0][c & 0xFF] ^ t[1][(c >> 8) & 0xFF] ^ t[2][(c >> 16) & 0xFF] ^ t[3][c >> 24];
    }
};

const ShiftTables& Shifts() {
    static const ShiftTables tables;
    return tables;
}
#endif

#ifdef KVD_E57_X86
__attribute__((target("sse4.2"))) uint32_t HardwareUpdate(uint32_t crc, const unsigned char* p, size_t n) {
#if defined(__x86_64__)
    if (n >= 3 * kStripe) {
        const ShiftTables& shifts = Shifts();
        do {
            uint64_t a = crc, b = 0, c = 0;
            for (size_t i = 0; i < kStripe; i += 8) {
                uint64_t va, vb, vc;
                std::memcpy(&va, p + i, 8);
                std::memcpy(&vb, p + kStripe + i, 8);
                std::memcpy(&vc, p + 2 * kStripe + i, 8);
                a = _mm_crc32_u64(a, va);
                b = _mm_crc32_u64(b, vb);
                c = _mm_crc32_u64(c, vc);
            }
            crc = ShiftTables::Apply(shifts.two, static_cast<uint32_t>(a)) ^
                  ShiftTables::Apply(shifts.one, static_cast<uint32_t>(b)) ^ static_cast<uint32_t>(c);
            p += 3 * kStripe;
            n -= 3 * kStripe;
        } while (n >= 3 * kStripe);
    }
    uint64_t c = crc;
    while (n >= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        c = _mm_crc32_u64(c, v);
        p += 8;
        n -= 8;
    }
    crc = static_cast<uint32_t>(c);
#endif
    while (n--) crc = _mm_crc32_u8(crc, *p++);
    return crc;
}

bool DetectHardware() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2");
}
#endif

using UpdateFn = uint32_t (*)(uint32_t, const unsigned char*, size_t);

UpdateFn ChooseUpdate() {
#ifdef KVD_E57_X86
    if (DetectHardware()) return &HardwareUpdate;
#endif
    return &PortableUpdate;
}

[[maybe_unused]] UpdateFn Update() {
    static const UpdateFn fn = ChooseUpdate();
    return fn;
}

}  // namespace

uint32_t Crc32c(const void* data, size_t size) {
#if defined(__SSE4_2__) && defined(__x86_64__)
    // Built for a target that always has the instruction: no dispatch needed.
    return ~HardwareUpdate(~0u, static_cast<const unsigned char*>(data), size);
#else
    return ~Update()(~0u, static_cast<const unsigned char*>(data), size);
#endif
}

uint32_t Crc32cPortable(const void* data, size_t size) {
    return ~PortableUpdate(~0u, static_cast<const unsigned char*>(data), size);
}

bool Crc32cUsesHardware() {
#if defined(__SSE4_2__) && defined(__x86_64__)
    return true;
#else
    return Update() != &PortableUpdate;
#endif
}

}  // namespace e57
