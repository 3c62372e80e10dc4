// Pre-alignment by image-grid centres and by intensity centres.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "kvrImageIO.h"
#include "kvrTransformAffine.h"
#include "kvrTransformMatrix.h"
#include "transform/affine/kvrAffineTestHelpers.h"

namespace
{
std::string Data(const char* name) { return std::string(KVR_DATA_DIR) + "/" + name; }

// The 4x4 map of head3d/t1_moved.truth.txt (t1 world -> t1_moved world).
bool ReadTruth(double* A) { return affinetest::ReadHeadTruth(A); }
} // namespace

TEST(AlignByCentre, SyntheticGridCentres)
{
    kvrImageDataT<short> target, source;
    const int small[3] = {11, 11, 11}, large[3] = {21, 21, 21};
    const float sp[3] = {1, 1, 1}, zero[3] = {0, 0, 0};
    affinetest::MakeImage(target, 3, small, sp, zero);
    affinetest::MakeImage(source, 3, large, sp, zero);

    kvrTransformAffine t;
    EXPECT_FALSE(t.SetTransformAlignByCentre(2)); // no images yet
    ASSERT_TRUE(t.SetImage(&target, &source));
    const float rot[3] = {0, 0, 20};
    t.SetRotation(rot);

    struct Case
    {
        const char* mode;
        bool ok;
    } cases[] = {{"centre", true}, {"center", true}, {"Centre", false}, {"middle", false}, {"", false}};
    for (const Case& c : cases)
    {
        const float reset[3] = {-1, -1, -1};
        t.SetTranslation(reset);
        EXPECT_EQ(t.SetTransformAlignByCentre(std::string(c.mode)), c.ok) << c.mode;
        float v[4];
        t.GetTranslationValue(v);
        for (int i = 0; i < 3; ++i)
            EXPECT_FLOAT_EQ(v[i], c.ok ? 5.0f : -1.0f) << c.mode;
        t.GetRotationValue(v);
        EXPECT_FLOAT_EQ(v[2], 20) << c.mode; // the rest is left alone
    }
    EXPECT_FALSE(t.SetTransformAlignByCentre(1));
    EXPECT_FALSE(t.SetTransformAlignByCentre(4));

    // Intensity centres: one bright voxel in each image.
    target.SetPixelByGreyscale(2, 3, 4, 0, 100);
    source.SetPixelByGreyscale(10, 1, 7, 0, 50);
    kvrTransformMatrix m;
    ASSERT_TRUE(m.SetImage(&target, &source));
    ASSERT_TRUE(m.SetTransformAlignByCentre(std::string("gcenter")));
    const float p[4] = {2, 3, 4, 0};
    float q[4];
    m.TransformWorldToWorld(p, q);
    EXPECT_FLOAT_EQ(q[0], 10);
    EXPECT_FLOAT_EQ(q[1], 1);
    EXPECT_FLOAT_EQ(q[2], 7);
    EXPECT_FLOAT_EQ(m.GetParameters(3), 8); // the matrix's translation column
}

TEST(AlignByCentre, HeadImages)
{
    kvrImageDataT<short> t1, moved, other;
    ASSERT_TRUE(kvr::OpenImage<short>(&t1, Data("head3d/t1.nii.gz")));
    ASSERT_TRUE(kvr::OpenImage<short>(&moved, Data("head3d/t1_moved.nii.gz")));
    ASSERT_TRUE(kvr::OpenImage<short>(&other, Data("formats/anatomical_bigendian.nii")));

    // Grid centres. t1 (128 x 128 x 62, 2 x 2 x 3 mm) has its grid centre at
    // world (-127, -162.5, 127); t1_moved shares its grid.
    kvrTransformMatrix grid;
    ASSERT_TRUE(grid.SetImage(&t1, &moved));
    ASSERT_TRUE(grid.SetTransformAlignByCentre(2));
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(grid.GetParameters(4 * i + 3), 0.0f, 1e-4);
    // The 33 x 41 x 25 image (2 mm, voxel 0 at (32, -40, -16), x flipped) has its
    // grid centre at (0, 0, 8).
    kvrTransformAffine toOther;
    ASSERT_TRUE(toOther.SetImage(&t1, &other));
    ASSERT_TRUE(toOther.SetTransformAlignByCentre(std::string("centre")));
    float v[4];
    toOther.GetTranslationValue(v);
    EXPECT_NEAR(v[0], 127.0f, 1e-3);
    EXPECT_NEAR(v[1], 162.5f, 1e-3);
    EXPECT_NEAR(v[2], -119.0f, 1e-3);

    // Intensity centres: t1_moved is t1 moved by a known affine map A. The
    // alignment maps t1's intensity centre onto t1_moved's, and its translation
    // agrees with the displacement A c - c of t1's centre c.
    double A[16];
    ASSERT_TRUE(ReadTruth(A));
    kvrTransformMatrix grey;
    ASSERT_TRUE(grey.SetImage(&t1, &moved));
    grey.SetTransformIdentity();
    ASSERT_TRUE(grey.SetTransformAlignByCentre(3));
    float c[4];
    t1.GetGreyCentre(c[0], c[1], c[2], c[3]);
    t1.ImageToWorld(c);
    float cm[4];
    moved.GetGreyCentre(cm[0], cm[1], cm[2], cm[3]);
    moved.ImageToWorld(cm);
    float mapped[4];
    grey.TransformWorldToWorld(c, mapped);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_NEAR(mapped[i], cm[i], 1e-3) << i;
        const double displacement = A[4 * i] * c[0] + A[4 * i + 1] * c[1] + A[4 * i + 2] * c[2] + A[4 * i + 3] - c[i];
        EXPECT_NEAR(grey.GetParameters(4 * i + 3), displacement, 0.3) << i;
    }
    // Only the translation changed.
    const float identityPart[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(grey.GetParameters(4 * r + k), identityPart[3 * r + k]);
}
