#pragma once
// Small deterministic random source for the simulators: the same seed gives the same numbers
// with every compiler and standard library (the standard distributions do not promise that).
#include <cmath>
#include <cstdint>

namespace devices {

class SimRandom {
public:
    explicit SimRandom(uint64_t seed) : state_(seed) {}

    // Mixes several numbers into one seed (per acquisition, per segment, ...).
    static uint64_t Mix(uint64_t a, uint64_t b) {
        uint64_t z = a ^ (b + 0x9E3779B97F4A7C15ull + (a << 6) + (a >> 2));
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    uint64_t Next() {  // splitmix64
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    // Uniform in [0, 1).
    double Uniform() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }

    // Standard normal (Box-Muller, both values used).
    double Gaussian() {
        if (hasSpare_) {
            hasSpare_ = false;
            return spare_;
        }
        double u1 = Uniform();
        if (u1 < 1e-300) u1 = 1e-300;
        const double u2 = Uniform();
        const double r = std::sqrt(-2.0 * std::log(u1));
        const double angle = 6.283185307179586 * u2;
        spare_ = r * std::sin(angle);
        hasSpare_ = true;
        return r * std::cos(angle);
    }

private:
    uint64_t state_;
    double spare_ = 0.0;
    bool hasSpare_ = false;
};

}  // namespace devices
