// The square-root metric: -sum |D(w) - T(T(w))|^2 over the sample points of
// the test grid, against translations, a brute force and the head image's
// known map.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>

#include "kvrConsole.h"
#include "kvrImageIO.h"
#include "kvrMetricSquareRootTransform.h"
#include "kvrMetricTestImages.h"
#include "kvrTransformMatrix.h"

namespace
{
kvrTransformMatrix Matrix(const double* m)
{
    kvrTransformMatrix t;
    t.SetTransformIdentity();
    for (int i = 0; i < 12; ++i)
        t.SetParameterValue(i, static_cast<float>(m[i]));
    return t;
}

kvrTransformMatrix Translation(float x, float y = 0, float z = 0)
{
    const double m[12] = {1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z};
    return Matrix(m);
}

// Rotation by `degrees` about z through `c`, then scaled by `s` about `c`,
// then translated by `shift`: the top three rows of its matrix.
void RotationAbout(double degrees, const double* c, double s, const double* shift, double* m)
{
    const double a = degrees * M_PI / 180.0;
    const double R[3][3] = {{s * std::cos(a), -s * std::sin(a), 0}, {s * std::sin(a), s * std::cos(a), 0}, {0, 0, s}};
    for (int r = 0; r < 3; ++r)
    {
        double t = c[r] + shift[r];
        for (int k = 0; k < 3; ++k)
        {
            m[4 * r + k] = R[r][k];
            t -= R[r][k] * c[k];
        }
        m[4 * r + 3] = t;
    }
}

void Apply(const double* m, const double* p, double* q)
{
    for (int r = 0; r < 3; ++r)
        q[r] = m[4 * r] * p[0] + m[4 * r + 1] * p[1] + m[4 * r + 2] * p[2] + m[4 * r + 3];
}

class SquareRootMetric : public ::testing::Test
{
protected:
    void SetUp() override
    {
        saved_ = glbVerboseOutput;
        glbVerboseOutput = 0;
        const int size[3] = {6, 5, 4};
        const float spacing[3] = {1.5f, 2.0f, 2.5f};
        kvrtest::MakeImage(grid_, 3, size, spacing, [](int, int, int, int) { return short(0); });
    }
    void TearDown() override { glbVerboseOutput = saved_; }

    void Bind(kvrMetricSquareRootTransform& m, kvrTransformBase* T, kvrTransformBase* D, float sampling)
    {
        m.SetDimension(3);
        ASSERT_TRUE(m.SetImage(&grid_, &grid_));
        m.SetTransform(T);
        m.SetDeformationToBeSquareRoot(D);
        m.SetSamplingPhysical(sampling, sampling, sampling, 1);
    }

    kvrImageDataT<short> grid_;
    int saved_ = 1;
};

TEST_F(SquareRootMetric, TranslationExamples)
{
    struct Case
    {
        float d, t;
        double perSample;
    };
    const Case cases[] = {{0, 0, 0}, {2, 1, 0}, {2, 0, -4}, {2, 2, -4}, {-3, 1, -25}};
    for (const Case& c : cases)
    {
        kvrTransformMatrix D = Translation(c.d), T = Translation(c.t);
        kvrMetricSquareRootTransform m;
        Bind(m, &T, &D, 1.5f);
        long double value = 1;
        const int n = m.GetValue(value);
        // Samples every 1.5 mm: x 0..7.5 (6), y 0..8 at 0.75 pixel (6), z 0..7.5 at 0.6 pixel (6).
        EXPECT_EQ(n, 6 * 6 * 6);
        EXPECT_NEAR(static_cast<double>(value), c.perSample * n, 1e-3) << c.d << " " << c.t;
    }
}

TEST_F(SquareRootMetric, MatchesBruteForceWithRotations)
{
    const double c[3] = {4, 4, 3};
    const double none[3] = {0, 0, 0};
    const double shift[3] = {1.5, -2, 0.5};
    double d[12], t[12];
    RotationAbout(20, c, 1.0, shift, d);
    RotationAbout(8, c, 1.05, none, t);
    kvrTransformMatrix D = Matrix(d), T = Matrix(t);
    kvrMetricSquareRootTransform m;
    Bind(m, &T, &D, 3.0f);
    long double value = 0;
    const int n = m.GetValue(value);

    // Sample positions every 3 mm: 2, 1.5 and 1.2 pixels.
    double expected = 0;
    int count = 0;
    const float interval[3] = {2.0f, 1.5f, 1.2f};
    for (float z = 0; z <= 3; z += interval[2])
        for (float y = 0; y <= 4; y += interval[1])
            for (float x = 0; x <= 5; x += interval[0])
            {
                const double w[3] = {x * 1.5, y * 2.0, z * 2.5};
                double u[3], m1[3], mm[3];
                Apply(d, w, u);
                Apply(t, w, m1);
                Apply(t, m1, mm);
                for (int i = 0; i < 3; ++i)
                    expected -= (u[i] - mm[i]) * (u[i] - mm[i]);
                ++count;
            }
    EXPECT_EQ(n, count);
    EXPECT_EQ(count, 3 * 3 * 3);
    EXPECT_LT(expected, -10);
    EXPECT_NEAR(static_cast<double>(value), expected, 1e-5 * std::fabs(expected));
}

TEST_F(SquareRootMetric, MissingPartsAndUnwalkableRegionsGiveZero)
{
    kvrTransformMatrix D = Translation(2), T = Translation(0);
    {
        kvrMetricSquareRootTransform m;
        Bind(m, &T, nullptr, 1);
        long double value = 5;
        EXPECT_EQ(m.GetValue(value), 0);
        EXPECT_EQ(value, 0);
        m.SetDeformationToBeSquareRoot(&D);
        m.SetTransform(nullptr);
        value = 5;
        EXPECT_EQ(m.GetValue(value), 0);
        EXPECT_EQ(value, 0);
    }
    {
        kvrMetricSquareRootTransform m;
        m.SetTransform(&T);
        m.SetDeformationToBeSquareRoot(&D);
        long double value = 5;
        EXPECT_EQ(m.GetValue(value), 0);
        EXPECT_EQ(value, 0);
    }
    for (float bad : {std::numeric_limits<float>::infinity(), 3.0e9f})
    {
        kvrMetricSquareRootTransform m;
        Bind(m, &T, &D, 1);
        m.SetWorldRoi(0, bad, 0, 8, 0, 7.5f, 0, 0);
        long double value = 5;
        testing::internal::CaptureStderr();
        EXPECT_EQ(m.GetValue(value), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(value, 0);
        EXPECT_EQ(err.rfind("error: ", 0), 0u) << err;
    }
}

TEST_F(SquareRootMetric, TypeAndCopy)
{
    kvrTransformMatrix D = Translation(2);
    kvrMetricSquareRootTransform m;
    EXPECT_EQ(m.GetMetricType(), "_SquareRootTRANSFORM_");
    m.SetDeformationToBeSquareRoot(&D);
    kvrMetricBase* copy = nullptr;
    m.CloneTo(copy);
    auto* c = dynamic_cast<kvrMetricSquareRootTransform*>(copy);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->GetDeformationToBeSquareRoot(), &D);
    EXPECT_TRUE(c->IsThisMetricType("_SquareRootTRANSFORM_"));
    delete copy;
}

// On the grid of the head image with D its known map: D's matrix square root
// leaves a tiny fraction of the mismatch of the identity.
TEST(SquareRootMetricHead, MatrixSquareRootOfTheKnownMap)
{
    kvrImageDataT<short> head;
    ASSERT_TRUE(kvr::OpenImage(&head, kvrtest::HeadImage("t1.nii.gz")));
    std::ifstream in(kvrtest::HeadImage("t1_moved.truth.txt"));
    std::string comment;
    std::getline(in, comment);
    double m[16];
    for (double& v : m)
        ASSERT_TRUE(static_cast<bool>(in >> v));
    kvrTransformMatrix D = Matrix(m);
    kvrTransformMatrix T = Matrix(m);
    ASSERT_TRUE(T.SquareRootAffineTransform());
    kvrTransformMatrix identity = Translation(0);

    kvrMetricSquareRootTransform metric;
    metric.SetDimension(3);
    ASSERT_TRUE(metric.SetImage(&head, &head));
    metric.SetDeformationToBeSquareRoot(&D);
    metric.SetSamplingPhysical(4, 4, 4, 1);
    long double atRoot = 0, atIdentity = 0;
    metric.SetTransform(&T);
    const int n = metric.GetValue(atRoot);
    metric.SetTransform(&identity);
    EXPECT_EQ(metric.GetValue(atIdentity), n);
    EXPECT_GT(n, 10000);
    EXPECT_LT(atIdentity, -100.0 * n); // D moves points by well over 10 mm
    EXPECT_LE(atRoot, 0);
    EXPECT_LT(-atRoot, -atIdentity * 1e-6);
}
} // namespace
