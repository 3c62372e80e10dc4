// The square-root metric: -sum |D(w) - T(T(w))|^2 over the sample points of
// the test grid, against translations, brute forces with affine and field
// transformations, and the head image's known map.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>

#include "kvrConsole.h"
#include "kvrImageIO.h"
#include "kvrMetricSquareRootTransform.h"
#include "kvrMetricTestImages.h"
#include "kvrTransformFields.h"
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

// The head pair's known map (t1 world -> t1_moved world), 16 values row-major.
bool ReadKnownMap(double* m)
{
    std::ifstream in(kvrtest::HeadImage("t1_moved.truth.txt"));
    std::string comment;
    std::getline(in, comment);
    for (int i = 0; i < 16; ++i)
        if (!(in >> m[i]))
            return false;
    return true;
}

// -sum |D(w) - T(T(w))|^2 over the positions of the 6 x 5 x 4 test grid
// (spacing 1.5, 2, 2.5 mm, origin 0) from 0 by `interval` pixels, in double;
// `count` receives the number of positions.
template <class MapD, class MapT> double BruteMismatch(const float* interval, MapD D, MapT T, int& count)
{
    double sum = 0;
    count = 0;
    for (float z = 0; z <= 3; z += interval[2])
        for (float y = 0; y <= 4; y += interval[1])
            for (float x = 0; x <= 5; x += interval[0])
            {
                const double w[3] = {x * 1.5, y * 2.0, z * 2.5};
                double u[3], m1[3], mm[3];
                D(w, u);
                T(w, m1);
                T(m1, mm);
                for (int i = 0; i < 3; ++i)
                    sum -= (u[i] - mm[i]) * (u[i] - mm[i]);
                ++count;
            }
    return sum;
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
    int count = 0;
    const float interval[3] = {2.0f, 1.5f, 1.2f};
    const double expected = BruteMismatch(
        interval, [&](const double* w, double* u) { Apply(d, w, u); },
        [&](const double* w, double* q) { Apply(t, w, q); }, count);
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
    double m[16];
    ASSERT_TRUE(ReadKnownMap(m));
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
// Trilinear interpolation of a displacement component at a continuous index,
// the index first clamped into the grid (the field's own rule), in double.
double Trilinear(const kvrImageDataT<float>& image, const double* index)
{
    const int* size = image.GetImageSize();
    int i0[3];
    double f[3];
    for (int a = 0; a < 3; ++a)
    {
        const double c = std::min(std::max(index[a], 0.0), static_cast<double>(size[a] - 1));
        i0[a] = std::min(static_cast<int>(c), std::max(size[a] - 2, 0));
        f[a] = c - i0[a];
    }
    double v = 0;
    for (int dz = 0; dz <= 1; ++dz)
        for (int dy = 0; dy <= 1; ++dy)
            for (int dx = 0; dx <= 1; ++dx)
            {
                const int x = std::min(i0[0] + dx, size[0] - 1), y = std::min(i0[1] + dy, size[1] - 1),
                          z = std::min(i0[2] + dz, size[2] - 1);
                const double w = (dx ? f[0] : 1 - f[0]) * (dy ? f[1] : 1 - f[1]) * (dz ? f[2] : 1 - f[2]);
                v += w * image.GetPixelGreyscale(x, y, z, 0);
            }
    return v;
}

// The field's mapping of a world point on an axis-aligned grid with origin 0.
void ApplyField(kvrTransformFields& field, const float* spacing, const double* p, double* q)
{
    const double index[3] = {p[0] / spacing[0], p[1] / spacing[1], p[2] / spacing[2]};
    for (int d = 0; d < 3; ++d)
        q[d] = p[d] + Trilinear(field.GetTransformFieldImages()[d], index);
}

TEST_F(SquareRootMetric, MatchesBruteForceWithRotationAndField)
{
    const double c[3] = {4, 4, 3};
    const double shift[3] = {1.5, -2, 0.5};
    double d[12];
    RotationAbout(20, c, 1.0, shift, d);
    kvrTransformMatrix D = Matrix(d);
    // A field on the test grid with a smooth, non-affine displacement.
    kvrTransformFields T;
    const int size[4] = {6, 5, 4, 1};
    const float spacing[4] = {1.5f, 2.0f, 2.5f, 1.0f};
    ASSERT_TRUE(T.NewTransformImages(3, size, spacing, grid_.GetImageInfo()));
    for (int a = 0; a < 3; ++a)
        for (int z = 0; z < size[2]; ++z)
            for (int y = 0; y < size[1]; ++y)
                for (int x = 0; x < size[0]; ++x)
                    T.GetTransformFieldImages()[a].SetPixelByGreyscale(
                        x, y, z, 0, static_cast<float>(1.5 * std::sin(0.7 * x + 1.1 * y * (a + 1) - 0.4 * z + a)));
    kvrMetricSquareRootTransform m;
    Bind(m, &T, &D, 2.0f);
    long double value = 0;
    const int n = m.GetValue(value);

    // Samples every 2 mm: 1.333, 1 and 0.8 pixels.
    int count = 0;
    const float interval[3] = {2.0f / 1.5f, 1.0f, 0.8f};
    const double expected = BruteMismatch(
        interval, [&](const double* w, double* u) { Apply(d, w, u); },
        [&](const double* w, double* q) { ApplyField(T, spacing, w, q); }, count);
    EXPECT_EQ(n, count);
    EXPECT_EQ(count, 4 * 5 * 4);
    EXPECT_LT(expected, -10);
    EXPECT_NEAR(static_cast<double>(value), expected, 1e-5 * std::fabs(expected));
}

// On the head image's grid with D the known map and T the field of half of
// D's displacement: the metric against a brute force of the same mismatch.
TEST(SquareRootMetricHead, FieldOfHalfTheDisplacement)
{
    kvrImageDataT<short> head;
    ASSERT_TRUE(kvr::OpenImage(&head, kvrtest::HeadImage("t1.nii.gz")));
    double d[16];
    ASSERT_TRUE(ReadKnownMap(d));
    kvrTransformMatrix D = Matrix(d);
    kvrTransformFields T;
    ASSERT_TRUE(T.ConvertTransformToField(&D, head.GetImageInfo()));
    ASSERT_TRUE(T.Multiply(0.5f));

    kvrMetricSquareRootTransform metric;
    metric.SetDimension(3);
    ASSERT_TRUE(metric.SetImage(&head, &head));
    metric.SetDeformationToBeSquareRoot(&D);
    metric.SetTransform(&T);
    metric.SetSamplingPhysical(4, 4, 4, 1);
    long double value = 0;
    const int n = metric.GetValue(value);

    // Half of D's displacement is affine, so the field's linear interpolation
    // reproduces it inside the grid; outside, the position is clamped to the
    // grid first.
    const int* size = head.GetImageSize();
    const auto half = [&](const double* p, double* q) {
        float c[4] = {static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]), 0};
        head.WorldToImage(c);
        for (int i = 0; i < 3; ++i)
            c[i] = std::min(std::max(c[i], 0.0f), static_cast<float>(size[i] - 1));
        head.ImageToWorld(c);
        const double cd[3] = {c[0], c[1], c[2]};
        double dc[3];
        Apply(d, cd, dc);
        for (int i = 0; i < 3; ++i)
            q[i] = p[i] + 0.5 * (dc[i] - cd[i]);
    };
    const float* interval = metric.GetSamplingInterval();
    double expected = 0;
    int count = 0;
    for (float z = 0; z <= size[2] - 1; z += interval[2])
        for (float y = 0; y <= size[1] - 1; y += interval[1])
            for (float x = 0; x <= size[0] - 1; x += interval[0])
            {
                float w[4] = {x, y, z, 0};
                head.ImageToWorld(w);
                const double wd[3] = {w[0], w[1], w[2]};
                double u[3], m1[3], mm[3];
                Apply(d, wd, u);
                half(wd, m1);
                half(m1, mm);
                for (int i = 0; i < 3; ++i)
                    expected -= (u[i] - mm[i]) * (u[i] - mm[i]);
                ++count;
            }
    EXPECT_EQ(n, count);
    EXPECT_GT(count, 100000);
    EXPECT_LT(expected, -100.0);
    EXPECT_NEAR(static_cast<double>(value), expected, 1e-3 * std::fabs(expected));
}

} // namespace
