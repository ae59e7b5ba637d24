// The angles of the image viewer's pixels from the shared point geometry: refracted azimuth and
// elevation, image azimuth and elevation, checked against this program's own two-mirror
// construction (half mirror angles, the 45-degree mirror normals, the window of index
// 1.7717632554 and the water) worked step by step, against hand-computed cases, and end to end
// through the engines on a recording with chosen read-back scales.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "image_viewer/ImageController.h"
#include "image_viewer/ImagePoint.h"
#include "processing/ConfigBlocks.h"
#include "processing/HousingGeometry.h"
#include "processing/ProcessedPoint.h"
#include "tests/image_viewer/TestRecording.h"
#include "tests/support/TempDir.h"

namespace lumetta {
namespace {

constexpr double kDeg = 3.14159265358979323846 / 180.0;
constexpr double kWindow = 1.7717632554;

struct Angles {
    double refractedAz;
    double refractedEl;
    double imageAz;
    double imageEl;
};

struct Scales {
    float azNeg = 1.0f;
    float azPos = 1.0f;
    float elNeg = 1.0f;
    float elPos = 1.0f;
};

// The construction as the viewer was drawn up: t the pulse's mirror read-back, e the line's,
// a the azimuth mirror's own turn (half the beam's), w the elevation beam angle.
Angles ByTheMirrors(double t, double e, const Scales& s, double n)
{
    const double a = 0.5 * (t < 0 ? s.azNeg : s.azPos) * (-t);
    const double w = e * (e < 0 ? s.elNeg : s.elPos);
    const double u = std::tan((a + 45.0) * kDeg);
    const double sq = std::sqrt(u * u + 1.0);
    const double q = std::tan((w / 2.0 + 45.0) * kDeg);
    const double m = std::sqrt(q * q + 1.0);
    const double A = -q / m;
    const double U = -2.0 * u / (sq * sq);
    const double C = (1.0 - 2.0 * A * A) * U;
    const double D = C / kWindow;
    const double V = 1.0 - 2.0 / (sq * sq);
    const double Ev = V / kWindow;
    const double H = D * kWindow / n;
    const double I = Ev * kWindow / n;
    const double J = std::sqrt(1.0 - H * H - I * I);
    return {std::asin(std::sin(2.0 * a * kDeg) / n) / kDeg, std::asin(std::sin(w * kDeg) / n) / kDeg,
            -std::atan(I / J) / kDeg, std::atan(H / J) / kDeg};
}

Angles FromSharedGeometry(float t, float e, const Scales& s, double n)
{
    CalibrationCFG cal;
    cal.AZ_AI_NEG_V_TO_DEG = s.azNeg;
    cal.AZ_AI_POS_V_TO_DEG = s.azPos;
    cal.EL_AI_NEG_V_TO_DEG = s.elNeg;
    cal.EL_AI_POS_V_TO_DEG = s.elPos;
    PointGeometryInput input;
    input.calibration = &cal;
    input.waterIndex = n;
    ::ProcessedPoint p{};
    ComputePointGeometry(input, 5.0f, t, e, 0, p);
    return {p.scanAz, p.scanEl, p.beamAz, p.beamEl};
}

void ExpectAngles(const Angles& got, const Angles& want, double tolerance)
{
    EXPECT_NEAR(got.refractedAz, want.refractedAz, tolerance);
    EXPECT_NEAR(got.refractedEl, want.refractedEl, tolerance);
    EXPECT_NEAR(got.imageAz, want.imageAz, tolerance);
    EXPECT_NEAR(got.imageEl, want.imageEl, tolerance);
}

TEST(PointAngles, HandComputedCases)
{
    struct Case {
        const char* what;
        float t;
        float e;
        Scales scales;
        double n;
        Angles want;
    };
    const double in133 = std::asin(std::sin(20.0 * kDeg) / 1.33) / kDeg;  // 14.901495
    const double el133 = std::asin(std::sin(15.0 * kDeg) / 1.33) / kDeg;  // 11.221404
    const Case cases[] = {
        {"on the axis", 0.0f, 0.0f, {}, 1.33, {0.0, 0.0, 0.0, 0.0}},
        // In air the beam leaves at the read-back angle: the picture's azimuth is its negation.
        {"air, azimuth only", 10.0f, 0.0f, {}, 1.0, {-10.0, 0.0, 10.0, 0.0}},
        {"air, elevation only", 0.0f, -12.5f, {}, 1.0, {0.0, -12.5, 0.0, -12.5}},
        // One mirror turned: refraction at the flat window by Snell alone, the image angle the
        // refracted one.
        {"water, azimuth only", -20.0f, 0.0f, {}, 1.33, {in133, 0.0, -in133, 0.0}},
        {"water, elevation only", 0.0f, 15.0f, {}, 1.33, {0.0, el133, 0.0, el133}},
        // Both mirrors: the worked construction's values.
        {"air, both", 20.0f, 20.0f, {}, 1.0, {-20.0, 20.0, 21.172832, 20.0}},
        {"water, positive read-back scales",
         12.0f,
         -9.0f,
         {0.9f, 1.1f, 1.2f, 0.8f},
         1.34,
         {-9.811722, -8.038403, 9.904860, -7.941565}},
        {"water, negative read-back scales",
         -12.0f,
         9.0f,
         {0.9f, 1.1f, 1.2f, 0.8f},
         1.34,
         {8.038403, 5.366849, -8.072773, 5.323975}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectAngles(ByTheMirrors(c.t, c.e, c.scales, c.n), c.want, 1e-5);
        // The shared geometry keeps its angles in 32-bit floats.
        ExpectAngles(FromSharedGeometry(c.t, c.e, c.scales, c.n), c.want, 2e-5);
    }
}

TEST(PointAngles, SharedGeometryFollowsTheMirrorsOverTheWholeField)
{
    const Scales scales[] = {{}, {0.9f, 1.1f, 1.2f, 0.8f}, {1.25f, 0.75f, 0.5f, 1.5f}};
    for (const double n : {1.0, 1.33, 1.357}) {
        for (const Scales& s : scales) {
            for (float t = -30.0f; t <= 30.0f; t += 2.5f) {
                for (float e = -30.0f; e <= 30.0f; e += 2.5f) {
                    SCOPED_TRACE(testing::Message() << "n " << n << " t " << t << " e " << e << " scales " << s.azNeg
                                                    << "/" << s.azPos << "/" << s.elNeg << "/" << s.elPos);
                    ExpectAngles(FromSharedGeometry(t, e, s, n), ByTheMirrors(t, e, s, n), 2e-5);
                }
            }
        }
    }
}

// The engines' points, as the picture places them, carry the same angles: the pulse's azimuth
// read-back and the line's elevation read-back of a recording with unequal scales either side
// of zero.
TEST(PointAngles, EnginePointsCarryTheMirrorAngles)
{
    ScopedKvdRoot root;
    test::RecordingSpec spec;
    spec.points = 9;
    spec.lines = 7;
    spec.azStart = 18.0f;
    spec.azStop = -18.0f;
    spec.elStart = -15.0f;
    spec.elStop = 15.0f;
    spec.refractiveIndex = 1.34;
    spec.azNegScale = 0.9f;
    spec.azPosScale = 1.1f;
    spec.elNegScale = 1.2f;
    spec.elPosScale = 0.8f;
    const auto path = root.Path() / "angles.raw";
    ASSERT_TRUE(test::WriteRecording(path, spec));

    ControllerOptions options;
    options.engines = 3;
    options.maxLines = 200;
    options.maxWaveforms = 200;
    options.pauseMs = 0;
    PtArray points;
    ASSERT_TRUE(points.Build(10'000));
    ImageController controller(options);
    ASSERT_TRUE(controller.StartProcessingEngines(points));
    ASSERT_TRUE(controller.ProcessFile(path, 2.5f, 50.0f));
    ASSERT_TRUE(controller.WaitUntilIdle(120'000));

    std::lock_guard lock(points.Mutex());
    ASSERT_EQ(points.Count(), 63u);
    const Scales scales{spec.azNegScale, spec.azPosScale, spec.elNegScale, spec.elPosScale};
    for (uint32_t k = 0; k < points.Count(); ++k) {
        const ProcessedPoint p = points.Points()[k];
        const int line = k / spec.points;
        const int pulse = k % spec.points;
        // As the recording was written.
        const float e = spec.elStart + (spec.elStop - spec.elStart) * line / (spec.lines - 1);
        const float t = spec.azStart +
                        (spec.azStop - spec.azStart) * static_cast<float>(pulse) / static_cast<float>(spec.points - 1);
        SCOPED_TRACE(testing::Message() << "line " << line << " pulse " << pulse);
        ASSERT_EQ(+p.line, line);
        ExpectAngles({p.refractedAz, p.refractedEl, p.imageAz, p.imageEl},
                     ByTheMirrors(t, e, scales, spec.refractiveIndex), 2e-5);
    }
}

}  // namespace
}  // namespace lumetta
