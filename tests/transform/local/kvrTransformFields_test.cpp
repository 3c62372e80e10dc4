// Displacement fields: mapping, parameters, sampling other transformations,
// the ".FLD" files and the composition of chains into one field.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "image/kvrImageFileTestUtils.h"
#include "kvrImageIO.h"
#include "kvrImageModelingLinearT.h"
#include "kvrLocalTestHelpers.h"
#include "kvrTransformFFDBase.h"
#include "kvrTransformFields.h"
#include "kvrTransformMatrix.h"

namespace
{
using localtest::ReadFile;
using localtest::WriteFile;

using localtest::HeadAffine;
using localtest::HeadImage;

void AffineMap(const kvrTransformMatrix& t, const float* p, double* q)
{
    // out starts as a copy of p so any component the transform leaves unwritten keeps the input
    // value; only x, y and z are widened to double for the reference.
    float out[4] = {p[0], p[1], p[2], p[3]};
    t.TransformWorldToWorld(p, out);
    for (int i = 0; i < 3; ++i)
        q[i] = out[i];
}

// A small oblique 3-D field with irregular displacements.
void MakeField(kvrTransformFields& f, int nx = 6, int ny = 5, int nz = 4, unsigned seed = 3)
{
    // Oblique orientation with unequal spacings (2, 3, 2.5) so that mix-ups of axis order or
    // spacing show up in the mapping tests.
    kvrImageInfo info = localtest::ObliqueInfo(3, 0.1f, -0.15f, 0.2f, -20.0f, 15.0f, 7.0f);
    const int size[4] = {nx, ny, nz, 1};
    const float spacing[4] = {2.0f, 3.0f, 2.5f, 1.0f};
    ASSERT_TRUE(f.NewTransformImages(3, size, spacing, &info));
    // A fixed seed makes each field reproducible; another seed gives other displacements on the
    // same grid, as used for the earlier save further down.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-4.0f, 4.0f);
    for (int i = 0; i < f.GetNoParameters(); ++i)
        f.SetParameterValue(i, u(rng));
}

// A compact fingerprint: the text form, every seventh parameter and the count. Equal snapshots
// agree on those values only, which is enough to notice a load that replaced or partly overwrote a
// field.
std::string Snapshot(const kvrTransformFields& f)
{
    std::string s = f.GetPrintString();
    for (int i = 0; i < f.GetNoParameters(); i += 7)
        s += " " + std::to_string(f.GetParameters(i));
    return s + " n=" + std::to_string(f.GetNoParameters());
}

TEST(FieldMapping, SamplesTheModelsAndLeavesTheOtherComponents)
{
    kvrTransformFields f;
    MakeField(f);
    const kvrImageModelingLinearT<float, float>* models = f.GetTransformFieldModels();
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-40.0f, 40.0f);
    for (int k = 0; k < 2000; ++k)
    {
        const float in[4] = {u(rng), u(rng), u(rng), 0.5f};
        float out[4] = {in[0], in[1], in[2], 77.0f};
        // out[3] is preset to 77 to catch writes to the fourth component, which a 3-D field must
        // leave alone.
        f.TransformWorldToWorld(in, out);
        float g[4] = {in[0], in[1], in[2], in[3]};
        // The world point is converted to image coordinates of the x component; all components
        // share one grid, so the same g serves the three models.
        f.GetTransformFieldImages()[0].WorldToImage(g);
        for (int d = 0; d < 3; ++d)
        {
            const float expect = in[d] + models[d].GetPixelFloatValueWithCheckClosest(g[0], g[1], g[2], g[3]);
            // memcmp compares bits, so the mapping must use exactly this closest-checked sampling
            // plus the input coordinate, not a numerically close alternative.
            ASSERT_EQ(0, std::memcmp(&out[d], &expect, sizeof(float))) << k << " " << d;
        }
        EXPECT_EQ(out[3], 77.0f);
    }
    // Parameters run through image x, then y, then z.
    const int n = 6 * 5 * 4;
    EXPECT_EQ(f.GetNoParameters(), 3 * n);
    EXPECT_TRUE(f.SetParameterValue(n + 7, 42.0f));
    EXPECT_EQ(f.GetTransformFieldImages()[1].GetImageData()[7], 42.0f);
    EXPECT_FALSE(f.SetParameterValue(3 * n, 1.0f));
    EXPECT_FALSE(f.SetParameterValue(-1, 1.0f));
    EXPECT_EQ(f.GetParameters(3 * n), 0.0f);

    // 2-D: only out[0] and out[1] are written.
    kvrTransformFields flat;
    const int size[4] = {4, 4, 1, 1};
    const float spacing[4] = {1, 1, 1, 1};
    kvrImageInfo info;
    info.iDimension = 2;
    info.UpdateOrientationInfo(-2);
    ASSERT_TRUE(flat.NewTransformImages(2, size, spacing, &info));
    // Every parameter becomes 1.5, so the point (1, 1) maps to (2.5, 2.5) while out[2] and out[3]
    // keep their preset values.
    flat.SetTransformPara(1.5f);
    const float in[4] = {1, 1, 9, 9};
    float out[4] = {0, 0, -3, -4};
    flat.TransformWorldToWorld(in, out);
    EXPECT_EQ(out[0], 2.5f);
    EXPECT_EQ(out[1], 2.5f);
    EXPECT_EQ(out[2], -3.0f);
    EXPECT_EQ(out[3], -4.0f);
}

TEST(FieldMapping, NormalisationCopiesAndIdentity)
{
    kvrTransformFields f;
    MakeField(f);
    f.SetTransformIdentity();
    // After SetTransformIdentity every displacement is zero, and normalising an all-zero field
    // returns 0.
    EXPECT_EQ(f.GetMaxLocalMagnitudeAndNormalisation(true), 0.0f);
    EXPECT_EQ(f.GetMaxAbsValueFromParameters(), 0.0f);
    const int n = 6 * 5 * 4;
    f.SetParameterValue(10, 3.0f);
    f.SetParameterValue(n + 10, 4.0f);
    f.SetParameterValue(2 * n + 11, 1.0f);
    // Voxel 10 holds the vector (3, 4, 0) of length 5 and voxel 11 holds (0, 0, 1); the call
    // returns the largest length, 5, and divides each parameter by it: 3 / 5 = 0.6, 1 / 5 = 0.2.
    EXPECT_FLOAT_EQ(f.GetMaxLocalMagnitudeAndNormalisation(true), 5.0f);
    EXPECT_FLOAT_EQ(f.GetParameters(10), 0.6f);
    EXPECT_FLOAT_EQ(f.GetParameters(2 * n + 11), 0.2f);

    kvrTransformBase* copy = nullptr;
    // A null target makes CloneTo allocate a new field, which the caller deletes.
    ASSERT_NE(f.CloneTo(copy), nullptr);
    EXPECT_EQ(copy->GetTransformType(), "FLD");
    EXPECT_EQ(Snapshot(*static_cast<kvrTransformFields*>(copy)), Snapshot(f));
    f.SetParameterValue(10, -1.0f); // the copy owns its images
    EXPECT_FLOAT_EQ(copy->GetParameters(10), 0.6f);
    const float p[4] = {-10.0f, 20.0f, 10.0f, 0.0f};
    float a[4] = {0, 0, 0, 0}, b[4] = {0, 0, 0, 0};
    // The original is set back to 0.6 so both fields hold the same values before their mappings
    // are compared bit for bit.
    f.SetParameterValue(10, 0.6f);
    f.TransformWorldToWorld(p, a);
    copy->TransformWorldToWorld(p, b);
    EXPECT_EQ(0, std::memcmp(a, b, sizeof(a)));
    delete copy;
    kvrTransformMatrix matrix;
    // A target of another transform type is refused and nullptr is returned.
    kvrTransformBase* target = &matrix;
    EXPECT_EQ(f.CloneTo(target), nullptr);
}

TEST(FieldSampling, KnownHeadAffineAndItsSquare)
{
    kvrImageDataT<short> t1;
    ASSERT_TRUE(kvr::OpenImage<short>(&t1, HeadImage("t1.nii.gz")));
    kvrTransformMatrix affine;
    HeadAffine(affine);
    kvrTransformFields field, square;
    // The field samples the affine once; SquareTransformToField samples the affine applied twice.
    ASSERT_TRUE(field.ConvertTransformToField(&affine, t1.GetImageInfo()));
    ASSERT_TRUE(square.SquareTransformToField(&affine, t1.GetImageInfo()));
    EXPECT_EQ(field.GetDimension(), 3);
    EXPECT_TRUE(field.GetTransformFieldImages()[0].ImageNvoxelDimensionSame(
        field.GetTransformFieldImages() + 2));

    std::mt19937 rng(4);
    const int* n = t1.GetImageSize();
    for (int k = 0; k < 3000; ++k)
    {
        // At voxels, between them, and beyond the grid.
        float g[4];
        // Every tenth point lies up to 8 voxels beyond the grid; of the others every third is
        // rounded to a voxel, so exact grid positions and positions between voxels are both
        // tested.
        const bool beyond = k % 10 == 0;
        for (int a = 0; a < 3; ++a)
        {
            std::uniform_real_distribution<float> u(beyond ? -8.0f : 0.0f, beyond ? n[a] + 7.0f : n[a] - 1.0f);
            g[a] = u(rng);
            if (k % 3 == 0 && !beyond)
                g[a] = std::round(g[a]);
        }
        g[3] = 0.0f;
        float p[4] = {g[0], g[1], g[2], 0.0f};
        t1.ImageToWorld(p);
        float out[4] = {p[0], p[1], p[2], p[3]};
        field.TransformWorldToWorld(p, out);
        if (!beyond)
        {
            double e[3];
            AffineMap(affine, p, e);
            for (int i = 0; i < 3; ++i)
                ASSERT_NEAR(out[i], e[i], 2e-3) << "point " << k;
            float s[4] = {p[0], p[1], p[2], p[3]};
            square.TransformWorldToWorld(p, s);
            const float once[4] = {static_cast<float>(e[0]), static_cast<float>(e[1]), static_cast<float>(e[2]), 0};
            double e2[3];
            AffineMap(affine, once, e2);
            for (int i = 0; i < 3; ++i)
                ASSERT_NEAR(s[i], e2[i], 4e-3) << "point " << k;
        }
        else
        {
            // Beyond the grid: the displacement of the nearest border position.
            float c[4] = {g[0], g[1], g[2], 0.0f};
            for (int a = 0; a < 3; ++a)
                c[a] = std::min(std::max(c[a], 0.0f), static_cast<float>(n[a] - 1));
            t1.ImageToWorld(c);
            double e[3];
            AffineMap(affine, c, e);
            for (int i = 0; i < 3; ++i)
                ASSERT_NEAR(out[i] - p[i], e[i] - c[i], 2e-3) << "point " << k;
        }
    }
    EXPECT_FALSE(field.ConvertTransformToField(nullptr, t1.GetImageInfo()));
    EXPECT_FALSE(field.ConvertTransformToField(&affine, nullptr));
    // An info of dimension 5 makes SquareTransformToField fail with an "error: " message, and the
    // field keeps its earlier dimension 3.
    kvrImageInfo bad = *t1.GetImageInfo();
    bad.iDimension = 5;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(field.SquareTransformToField(&affine, &bad));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("error: "), std::string::npos);
    EXPECT_EQ(field.GetDimension(), 3); // unchanged
}

// ---------------------------------------------------------------------------
// Files

class FieldFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Every file test starts from the same seeded 6 x 5 x 4 field.
        MakeField(field_);
    }

    // Checks existence only, relative to the scratch folder.
    bool Exists(const std::string& name) const { return ::access((dir_ + "/" + name).c_str(), F_OK) == 0; }

    // scratch_ is declared before dir_, so it is constructed first and dir_ can read its path.
    const kvrtest::ScratchDir scratch_;
    const std::string dir_ = scratch_.path();
    kvrTransformFields field_;
};

TEST_F(FieldFiles, SaveNamesRoundTripAndNibabel)
{
    struct Case
    {
        const char* save;
        const char* text;
        const char* prefix;
    };
    // Each case gives the name passed to the saver, the text file it writes and its image prefix:
    // "case.FLD" is kept, "plain" gets ".FLD" appended, and lower-case ".fld" is not taken as the
    // extension, so "lower.fld" becomes "lower.fld.FLD" with images "lower.fld_x.nii.gz" and so
    // on.
    const Case cases[] = {{"case.FLD", "case.FLD", "case"}, {"plain", "plain.FLD", "plain"},
                          {"lower.fld", "lower.fld.FLD", "lower.fld"}};
    for (const Case& c : cases)
    {
        ASSERT_TRUE(field_.SaveTransform2Disc(dir_ + "/" + c.save)) << c.save;
        const std::string prefix = dir_ + "/" + c.prefix;
        // The text holds the dimension, the one-to-one flag and one absolute image path per
        // component, each under its own header.
        EXPECT_EQ(ReadFile(dir_ + "/" + c.text),
                  "#dimension#\n3\n#one to one#\n1\n\n#transformation fields in dimension x#\n" + prefix +
                      "_x.nii.gz\n\n#transformation fields in dimension y#\n" + prefix +
                      "_y.nii.gz\n\n#transformation fields in dimension z#\n" + prefix + "_z.nii.gz\n");
        kvrTransformFields back;
        ASSERT_TRUE(back.SetTransformFromFile((dir_ + "/" + c.text).c_str())) << c.save;
        EXPECT_EQ(back.GetTransformFileName(), dir_ + "/" + c.text);
        ASSERT_EQ(back.GetNoParameters(), field_.GetNoParameters());
        for (int i = 0; i < field_.GetNoParameters(); ++i)
            ASSERT_EQ(back.GetParameters(i), field_.GetParameters(i));
        const float p[4] = {-10.0f, 20.0f, 10.0f, 0.0f};
        float a[4] = {0, 0, 0, 0}, b[4] = {0, 0, 0, 0};
        field_.TransformWorldToWorld(p, a);
        back.TransformWorldToWorld(p, b);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(a[i], b[i], 1e-4f);
    }

    // An independent reader sees float32 images with the grid's affine.
    bool ok = false;
    // The script reads the y image with nibabel and prints its data type, its shape, the top three
    // rows of its affine and voxel (1, 2, 3); ok reports whether the script ran.
    const std::string out = kvrtest::RunPython(
        dir_, "import nibabel as nib, numpy as np\n"
              "im = nib.load('" + dir_ + "/case_y.nii.gz')\n"
              "print('dtype:', im.get_data_dtype())\n"
              "print('shape:', *im.shape)\n"
              "print('affine:', *np.asarray(im.affine[:3, :]).ravel())\n"
              "d = np.asarray(im.dataobj)\n"
              "print('voxel:', d[1, 2, 3])\n",
        ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(kvrtest::WordAfter(out, "dtype"), "float32");
    const std::vector<double> shape = kvrtest::ValuesAfter(out, "shape");
    ASSERT_EQ(shape.size(), 3u);
    EXPECT_EQ(shape[0], 6);
    EXPECT_EQ(shape[2], 4);
    const std::vector<double> affine = kvrtest::ValuesAfter(out, "affine");
    ASSERT_EQ(affine.size(), 12u);
    const kvrImageInfo* info = field_.GetTransformFieldImages()[1].GetImageInfo();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(affine[r * 4 + c], info->fImageToWorldMatrix[r][c], 1e-4) << r << "," << c;
    const std::vector<double> voxel = kvrtest::ValuesAfter(out, "voxel");
    ASSERT_EQ(voxel.size(), 1u);
    // d[1, 2, 3] is indexed x, y, z, the same voxel as GetPixelGreyscale(1, 2, 3, 0).
    EXPECT_EQ(static_cast<float>(voxel[0]), field_.GetTransformFieldImages()[1].GetPixelGreyscale(1, 2, 3, 0));
}

TEST_F(FieldFiles, ImagesAreFoundAsNamedBesideTheTextOrByTheSaversNames)
{
    ::testing::internal::CaptureStderr();
    // The parent folder does not exist yet, so the save fails; the captured message is discarded.
    EXPECT_FALSE(field_.SaveTransform2Disc(dir_ + "/a/case")); // no such folder
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(::mkdir((dir_ + "/a").c_str(), 0700), 0);
    ASSERT_TRUE(field_.SaveTransform2Disc(dir_ + "/a/case"));
    const std::string text = ReadFile(dir_ + "/a/case.FLD");

    // Second candidate: the text and its images moved to another folder.
    ASSERT_EQ(::mkdir((dir_ + "/b").c_str(), 0700), 0);
    // After the move the text still lists paths in a/, which no longer hold the images.
    for (const char* f : {"case.FLD", "case_x.nii.gz", "case_y.nii.gz", "case_z.nii.gz"})
        ASSERT_EQ(std::rename((dir_ + "/a/" + f).c_str(), (dir_ + "/b/" + f).c_str()), 0);
    kvrTransformFields moved;
    ASSERT_TRUE(moved.SetTransformFromFile((dir_ + "/b/case.FLD").c_str()));
    // The names printed after loading are the ones found beside the text in b/, not the stale
    // names written in it.
    EXPECT_EQ(moved.GetPrintString(), "#dimension#\n3\n#one to one#\n1\n\n#transformation fields in dimension x#\n" +
                                          dir_ + "/b/case_x.nii.gz\n\n#transformation fields in dimension y#\n" + dir_ +
                                          "/b/case_y.nii.gz\n\n#transformation fields in dimension z#\n" + dir_ +
                                          "/b/case_z.nii.gz\n");

    // Third candidate: a text of another name with unusable name lines (or
    // none) finds the images the saver gives that name.
    ASSERT_TRUE(field_.SaveTransform2Disc(dir_ + "/b/other"));
    // Only two name lines, both pointing nowhere; the images the saver wrote as other_x, other_y
    // and other_z beside the text are used instead.
    WriteFile(dir_ + "/b/other.FLD", "#dimension#\n3\n#one to one#\n1\n/nowhere/x.nii.gz\n/nowhere/y.nii.gz\n");
    kvrTransformFields third;
    ASSERT_TRUE(third.SetTransformFromFile((dir_ + "/b/other.FLD").c_str()));
    EXPECT_EQ(third.GetParameters(5), field_.GetParameters(5));
    EXPECT_NE(third.GetPrintString().find(dir_ + "/b/other_z.nii.gz"), std::string::npos);

    // A text named without a folder looks beside itself in the current
    // folder, never at the filesystem root.
    kvrTransformFields here;
    bool found = false;
    {
        // CurrentFolder switches the working folder for this block only, so the relative text name
        // is resolved in b/ and the folder is restored before the names are checked.
        const kvrtest::CurrentFolder inB(dir_ + "/b");
        WriteFile("here.FLD", "#dimension#\n3\n#one to one#\n1\n/gone/case_x.nii.gz\n/gone/case_y.nii.gz\n"
                              "/gone/case_z.nii.gz\n");
        found = here.SetTransformFromFile("here.FLD");
    }
    const std::string names = here.GetPrintString();
    ASSERT_TRUE(found);
    // The kept name is relative, as found beside a text named without a folder.
    EXPECT_NE(names.find("\ncase_x.nii.gz\n"), std::string::npos) << names;
    (void)text;
}

TEST_F(FieldFiles, BadFilesAreRefusedAndNothingIsLost)
{
    ASSERT_TRUE(field_.SaveTransform2Disc(dir_ + "/good"));
    kvrTransformFields keep;
    ASSERT_TRUE(keep.SetTransformFromFile((dir_ + "/good.FLD").c_str()));
    // Every refused load below must leave this snapshot and the recorded file name untouched.
    const std::string before = Snapshot(keep);

    // A y image on another grid.
    kvrTransformFields smaller;
    // Same size in x and y but 3 slices in z instead of 4.
    MakeField(smaller, 6, 5, 3);
    ASSERT_TRUE(kvr::SaveImage<float>(smaller.GetTransformFieldImages() + 1, KVR_TYPE_FLOAT, dir_ + "/small_y.nii.gz"));

    // y images on the same grid placed elsewhere: moved origin, turned axes,
    // and one holding a NaN displacement.
    const struct
    {
        const char* file;
        kvrImageInfo info;
    } moved[] = {{"/moved_y.nii.gz", localtest::ObliqueInfo(3, 0.1f, -0.15f, 0.2f, -15.0f, 15.0f, 7.0f)},
                 {"/turned_y.nii.gz", localtest::ObliqueInfo(3, 0.2f, -0.15f, 0.2f, -20.0f, 15.0f, 7.0f)},
                 {"/nan_y.nii.gz", localtest::ObliqueInfo(3, 0.1f, -0.15f, 0.2f, -20.0f, 15.0f, 7.0f)}};
    // The three y images share the 6 x 5 x 4 size and spacings; the first differs from the good
    // grid in the fifth ObliqueInfo argument (-15 for -20), the second in the second argument (0.2
    // for 0.1), and the third keeps the grid but gets a NaN at pixel 7.
    for (const auto& m : moved)
    {
        kvrTransformFields other;
        const int size[4] = {6, 5, 4, 1};
        const float spacing[4] = {2.0f, 3.0f, 2.5f, 1.0f};
        ASSERT_TRUE(other.NewTransformImages(3, size, spacing, &m.info));
        kvrImageDataT<float> y = other.GetTransformFieldImages()[1];
        if (std::string(m.file) == "/nan_y.nii.gz")
            y.SetImageData(7, std::nanf(""));
        ASSERT_TRUE(kvr::SaveImage<float>(&y, KVR_TYPE_FLOAT, dir_ + m.file));
    }

    kvrTransformFields big;
    MakeField(big);
    // 5e6 mm lies beyond the 1e6 mm limit the reader enforces, so this otherwise valid save must
    // be refused on reading.
    big.SetParameterValue(3, 5e6f);
    ASSERT_TRUE(big.SaveTransform2Disc(dir_ + "/big"));
    struct Case
    {
        const char* label;
        std::string text;
        std::string message;
    };
    const std::string header = "#dimension#\n3\n#one to one#\n1\n";
    // Each case writes its text to the same bad.FLD and names a fragment that the captured error
    // output must contain.
    const Case cases[] = {
        {"dimension 0", "#dimension#\n0\n#one to one#\n1\n",
         "error: open Transformation Field type Transformation Failed in reading base stream!\n"},
        {"dimension 5", "#dimension#\n5\n#one to one#\n1\n",
         "error: open Transformation Field type Transformation Failed in reading base stream!\n"},
        {"no header", "", "error: open Transformation Field type Transformation Failed in reading base stream!\n"},
        {"missing image", header + dir_ + "/good_x.nii.gz\n" + dir_ + "/none_y.nii.gz\n" + dir_ + "/good_z.nii.gz\n",
         "no image of dimension y"},
        {"grids differ", header + dir_ + "/good_x.nii.gz\n" + dir_ + "/small_y.nii.gz\n" + dir_ + "/good_z.nii.gz\n",
         "error: transformation field images should have same orientation, dimension, size, spacing " + dir_ +
             "/small_y.nii.gz\n"},
        {"origins differ", header + dir_ + "/good_x.nii.gz\n" + dir_ + "/moved_y.nii.gz\n" + dir_ + "/good_z.nii.gz\n",
         "error: transformation field images should have same orientation, dimension, size, spacing " + dir_ +
             "/moved_y.nii.gz\n"},
        {"axis directions differ",
         header + dir_ + "/good_x.nii.gz\n" + dir_ + "/turned_y.nii.gz\n" + dir_ + "/good_z.nii.gz\n",
         "error: transformation field images should have same orientation, dimension, size, spacing " + dir_ +
             "/turned_y.nii.gz\n"},
        {"a NaN displacement", header + dir_ + "/good_x.nii.gz\n" + dir_ + "/nan_y.nii.gz\n" + dir_ + "/good_z.nii.gz\n",
         "error: transformation image " + dir_ + "/nan_y.nii.gz: pixel 7 is not a finite number\n"
         "error: open Transformation Field: no image of dimension y found for \"" + dir_ + "/nan_y.nii.gz\"\n"},
        {"a name holding a NUL byte",
         header + dir_ + "/good_x.nii.gz\n" + dir_ + "/good_y.nii.gz" + std::string(1, '\0') + "/x.nii.gz\n" + dir_ +
             "/good_z.nii.gz\n",
         "no image of dimension y"},
        {"a dimension line of 3,0", "#dimension#\n3,0\n#one to one#\n1\n",
         "error: " + dir_ + "/bad.FLD: dimension: \"3,0\" is not one whole number\n"},
        // The first field of the dimension line is the dimension: 3, then no
        // names follow.
        {"a dimension line of two numbers and no names", "#dimension#\n3 3\n#one to one#\n1\n",
         "error: open Transformation Field: no image of dimension x found for \"\"\n"},
        {"displacements beyond a kilometre", header + dir_ + "/big_x.nii.gz\n" + dir_ + "/big_y.nii.gz\n" + dir_ +
             "/big_z.nii.gz\n", "holds displacements beyond 1e+06 mm"},
        {"a folder as a name", header + dir_ + "\n" + dir_ + "\n" + dir_ + "\n", "no image of dimension x"},
        {"a long name line", header + std::string(5000, 'n') + "\n", "no image of dimension x"},
    };
    for (const Case& c : cases)
    {
        const std::string name = dir_ + "/bad.FLD";
        WriteFile(name, c.text);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(keep.SetTransformFromFile(name.c_str())) << c.label;
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << c.label << ": " << err;
        // keep must still hold the good field after each failed load.
        EXPECT_EQ(Snapshot(keep), before) << c.label;
        EXPECT_EQ(keep.GetTransformFileName(), dir_ + "/good.FLD") << c.label;
    }

    // Saving: grids that differ, and an image that cannot be written, give
    // false before any text is written.
    kvrTransformFields mixed;
    MakeField(mixed);
    ::testing::internal::CaptureStderr();
    // The y image of the 6 x 5 x 3 field does not share the others' grid, so the clone is refused.
    EXPECT_FALSE(mixed.CloneTransformFieldsFromImages(mixed.GetTransformFieldImages(),
                                                      smaller.GetTransformFieldImages() + 1,
                                                      mixed.GetTransformFieldImages() + 2));
    // The save then fails as well and writes neither the text nor the x image.
    EXPECT_FALSE(mixed.SaveTransform2Disc(dir_ + "/mixed"));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "error: transformation field images should have same orientation, dimension, size, spacing"),
              std::string::npos);
    EXPECT_FALSE(Exists("mixed.FLD"));
    EXPECT_FALSE(Exists("mixed_x.nii.gz"));

    // A folder occupying the y image's name makes that image unwritable, and the text is not
    // written either.
    ASSERT_EQ(::mkdir((dir_ + "/blocked_y.nii.gz").c_str(), 0700), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(field_.SaveTransform2Disc(dir_ + "/blocked.FLD"));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("error: "), std::string::npos);
    EXPECT_FALSE(Exists("blocked.FLD"));

    // Null images and dimensions outside 2..4 are refused.
    kvrTransformFields empty;
    // A null image for any component is refused, including a null z beside valid x and y.
    EXPECT_FALSE(empty.CloneTransformFieldsFromImages(nullptr, nullptr, nullptr));
    EXPECT_FALSE(empty.CloneTransformFieldsFromImages(field_.GetTransformFieldImages(),
                                                      field_.GetTransformFieldImages() + 1, nullptr));
    const int size[4] = {2, 2, 2, 1};
    const float spacing[4] = {1, 1, 1, 1};
    kvrImageInfo info;
    ::testing::internal::CaptureStderr();
    // Dimensions 5 and 1 lie outside 2..4; their messages are captured and dropped.
    EXPECT_FALSE(empty.NewTransformImages(5, size, spacing, &info));
    EXPECT_FALSE(empty.NewTransformImages(1, size, spacing, &info));
    ::testing::internal::GetCapturedStderr();
    // An empty field has no images to orient or save, so both calls fail and no text appears.
    EXPECT_FALSE(empty.SetTransformFieldsOrientationInfo(&info));
    EXPECT_FALSE(empty.SaveTransform2Disc(dir_ + "/empty"));
    EXPECT_FALSE(Exists("empty.FLD"));
}

// A save that fails at any of its files (the text or one image) puts none of
// them in place: the folder stays as it was, byte for byte.
TEST_F(FieldFiles, AFailedSaveLeavesNoComponent)
{
    kvrTransformFields earlier;
    MakeField(earlier, 6, 5, 4, 4);
    // Maps each entry of the folder to its contents, or to "folder" for a subfolder, so equal
    // states mean no file was added, removed or changed.
    const auto state = [](const std::string& folder) {
        std::map<std::string, std::string> s;
        for (const auto& e : std::filesystem::directory_iterator(folder))
            s[e.path().filename().string()] = e.is_directory() ? "folder" : ReadFile(e.path().string());
        return s;
    };
    struct Case
    {
        const char* name;
        bool earlierSave;     // the folder holds an earlier save under the same name
        const char* blocked;  // a folder where this file belongs
    };
    // Where an earlier save is wanted, the file at the blocked name is removed and replaced by a
    // folder, so the earlier text or images must survive the failed save unchanged.
    const Case cases[] = {
        {"the text's name is a folder", false, "f.FLD"},
        {"the text's name is a folder beside earlier images", true, "f.FLD"},
        {"the last image's name is a folder", true, "f_z.nii.gz"},
        {"the first image's name is a folder", false, "f_x.nii.gz"},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string folder = dir_ + "/case" + std::to_string(n++);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        if (c.earlierSave)
        {
            ASSERT_TRUE(earlier.SaveTransform2Disc(folder + "/f"));
            ASSERT_EQ(std::remove((folder + "/" + c.blocked).c_str()), 0);
        }
        ASSERT_EQ(::mkdir((folder + "/" + c.blocked).c_str(), 0700), 0);
        const auto before = state(folder);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(field_.SaveTransform2Disc(folder + "/f"));
        // The only error output names the blocked path as not a regular file.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "error: " + folder + "/" + c.blocked + " is not a regular file\n");
        EXPECT_EQ(state(folder), before);
    }
}

TEST_F(FieldFiles, NamesWithCommentMarkersReadBackWhole)
{
    // Component names holding '%' or '?' (comment markers when no '#' comes
    // first): the text written reads back under another file name.
    for (const char* stem : {"/a%b", "/c?d"})
    {
        SCOPED_TRACE(stem);
        ASSERT_TRUE(field_.SaveTransform2Disc(dir_ + stem));
        kvrTransformFields first;
        ASSERT_TRUE(first.SetTransformFromFile((dir_ + stem + ".FLD").c_str()));
        // Rewritten under copy.FLD, so the names must be read back from the text itself rather
        // than rebuilt from the file name.
        WriteFile(dir_ + "/copy.FLD", first.GetPrintString());
        kvrTransformFields again;
        ASSERT_TRUE(again.SetTransformFromFile((dir_ + "/copy.FLD").c_str()));
        EXPECT_EQ(Snapshot(again), Snapshot(first));
    }
}

TEST_F(FieldFiles, OpeningComponentImagesByName)
{
    ASSERT_TRUE(field_.SaveTransform2Disc(dir_ + "/f"));
    kvrTransformFields a;
    // The three-name form sets the dimension from the number of names given.
    ASSERT_TRUE(a.SetTransformFieldsFromFiles(dir_ + "/f_x.nii.gz", dir_ + "/f_y.nii.gz", dir_ + "/f_z.nii.gz"));
    EXPECT_EQ(a.GetDimension(), 3);
    ASSERT_EQ(a.GetNoParameters(), field_.GetNoParameters());
    for (int i = 0; i < a.GetNoParameters(); ++i)
        ASSERT_EQ(a.GetParameters(i), field_.GetParameters(i));

    kvrTransformFields b;
    const std::string names[3] = {dir_ + "/f_x.nii.gz", dir_ + "/f_y.nii.gz", dir_ + "/f_z.nii.gz"};
    EXPECT_FALSE(b.SetTransformFieldsFromFiles(names)); // no dimension yet
    b.SetDimension(3);
    ASSERT_TRUE(b.SetTransformFieldsFromFiles(names));
    EXPECT_EQ(b.GetParameters(11), field_.GetParameters(11));
    const std::string before = Snapshot(b);
    const std::string wrong[3] = {dir_ + "/f_x.nii.gz", dir_ + "/missing.nii.gz", dir_ + "/f_z.nii.gz"};
    ::testing::internal::CaptureStderr();
    // A missing y file makes the load fail, and b keeps its previous field.
    EXPECT_FALSE(b.SetTransformFieldsFromFiles(wrong));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Snapshot(b), before);
}

// ---------------------------------------------------------------------------
// Composition

void Extent(const kvrImageDataT<float>& image, float* e) { image.GetImageExtent(e); }

TEST(FieldComposition, EmptyChainOwnGridAndOrder)
{
    kvrTransformFields f;
    MakeField(f);
    const kvrImageDataT<float>& x = f.GetTransformFieldImages()[0];
    float extent[4];
    Extent(x, extent);
    const float* spacing = x.GetImageSpacing();
    // from and to span the whole field and more.
    const float from[4] = {-100, -100, -100, 0}, to[4] = {100, 100, 100, 0};

    // Empty chain: zero everywhere, whatever the region.
    for (const kvrTransformBase* const* list : {static_cast<const kvrTransformBase* const*>(nullptr)})
    {
        // The grid is derived from spacing and extent, here those of f, so the zero field has f's
        // parameter count.
        std::unique_ptr<kvrTransformFields> zero(
            kvrTransformFields::ConcatenateTransforms(list, 0, 3, spacing, extent, from, to, x.GetImageInfo()));
        ASSERT_NE(zero, nullptr);
        EXPECT_EQ(zero->GetNoParameters(), f.GetNoParameters());
        EXPECT_EQ(zero->GetMaxAbsValueFromParameters(), 0.0f);
    }

    // One field on its own grid reproduces it.
    const kvrTransformBase* one[1] = {&f};
    std::unique_ptr<kvrTransformFields> same(
        kvrTransformFields::ConcatenateTransforms(one, 1, 3, spacing, extent, nullptr, nullptr, x.GetImageInfo()));
    ASSERT_NE(same, nullptr);
    ASSERT_EQ(same->GetNoParameters(), f.GetNoParameters());
    for (int i = 0; i < f.GetNoParameters(); ++i)
        ASSERT_NEAR(same->GetParameters(i), f.GetParameters(i), 2e-4f) << i;
    // The composed field has not been saved, so its text lists empty image names.
    EXPECT_EQ(same->GetPrintString(), "#dimension#\n3\n#one to one#\n1\n\n#transformation fields in dimension x#\n"
                                      "\n\n#transformation fields in dimension y#\n\n\n"
                                      "#transformation fields in dimension z#\n\n");

    // A then B is B.A.
    kvrTransformMatrix a, b;
    const float ma[16] = {1, 0, 0, 5, 0, 1, 0, -2, 0, 0, 1, 1, 0, 0, 0, 1};
    const float mb[16] = {0.9f, -0.2f, 0, 3, 0.2f, 0.9f, 0, 0, 0, 0, 1.1f, -4, 0, 0, 0, 1};
    ASSERT_TRUE(a.SetTransformFromMatrix(ma, nullptr, 1e-7f));
    ASSERT_TRUE(b.SetTransformFromMatrix(mb, nullptr, 1e-7f));
    // The null entry is skipped; a is applied first, then b.
    const kvrTransformBase* chain[3] = {&a, nullptr, &b};
    std::unique_ptr<kvrTransformFields> ab(
        kvrTransformFields::ConcatenateTransforms(chain, 3, 3, spacing, extent, nullptr, nullptr, x.GetImageInfo()));
    ASSERT_NE(ab, nullptr);
    const int* n = x.GetImageSize();
    for (int k = 0; k < n[0] * n[1] * n[2]; k += 5)
    {
        // Voxel index k splits into x = k % n0, y = (k / n0) % n1 and z = k / (n0 n1), matching
        // the index into GetImageData.
        float p[4] = {static_cast<float>(k % n[0]), static_cast<float>((k / n[0]) % n[1]),
                      static_cast<float>(k / (n[0] * n[1])), 0};
        x.ImageToWorld(p);
        double e[3];
        for (int r = 0; r < 3; ++r)
        {
            const double q0 = ma[0] * p[0] + ma[1] * p[1] + ma[2] * p[2] + ma[3];
            const double q1 = ma[4] * p[0] + ma[5] * p[1] + ma[6] * p[2] + ma[7];
            const double q2 = ma[8] * p[0] + ma[9] * p[1] + ma[10] * p[2] + ma[11];
            // Expected displacement B(A p) - p: the composed field stores displacements, not
            // positions.
            e[r] = mb[4 * r] * q0 + mb[4 * r + 1] * q1 + mb[4 * r + 2] * q2 + mb[4 * r + 3] - p[r];
        }
        for (int r = 0; r < 3; ++r)
            EXPECT_NEAR(ab->GetTransformFieldImages()[r].GetImageData()[k], e[r], 1e-3) << k;
    }
}

TEST(FieldComposition, RegionOfInterestBounds)
{
    kvrImageInfo info;
    info.iDimension = 3;
    info.UpdateOrientationInfo(-2);
    // Spacing 2 with extents 18, 18, 8 gives a 10 x 10 x 5 grid (18 / 2 + 1 = 10, 8 / 2 + 1 = 5).
    const float spacing[3] = {2, 2, 2}, extent[3] = {18, 18, 8};
    kvrTransformMatrix shift;
    const float m[16] = {1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1};
    ASSERT_TRUE(shift.SetTransformFromMatrix(m, nullptr, 1e-7f));
    const kvrTransformBase* list[1] = {&shift};
    // Corners at voxels (2.4 -> 2, 3.6 -> 4) on x, (1 .. 5) on y, (0 .. 2.5 -> 3) on z.
    const float from[4] = {4.8f, 2.0f, 0.0f, 0}, to[4] = {7.2f, 10.0f, 5.0f, 0};
    std::unique_ptr<kvrTransformFields> f(
        kvrTransformFields::ConcatenateTransforms(list, 1, 3, spacing, extent, from, to, &info));
    ASSERT_NE(f, nullptr);
    const kvrImageDataT<float>& x = f->GetTransformFieldImages()[0];
    EXPECT_EQ(x.GetImageSize()[0], 10);
    EXPECT_EQ(x.GetImageSize()[2], 5);
    for (int z = 0; z < 5; ++z)
        for (int y = 0; y < 10; ++y)
            for (int i = 0; i < 10; ++i)
            {
                // Inside the region the field holds the shift (1, 2, 3); everywhere else it stays
                // 0.
                const bool inside = i >= 2 && i <= 4 && y >= 1 && y <= 5 && z <= 3;
                EXPECT_EQ(x.GetPixelGreyscale(i, y, z, 0), inside ? 1.0f : 0.0f) << i << "," << y << "," << z;
                EXPECT_EQ(f->GetTransformFieldImages()[2].GetPixelGreyscale(i, y, z, 0), inside ? 3.0f : 0.0f);
            }
    // worldTo[0] not above worldFrom[0]: the whole grid.
    const float to2[4] = {4.8f, 10.0f, 5.0f, 0};
    std::unique_ptr<kvrTransformFields> all(
        kvrTransformFields::ConcatenateTransforms(list, 1, 3, spacing, extent, from, to2, &info));
    // With the whole grid composed, even the far corner voxel (9, 9, 4) carries the y shift of 2.
    EXPECT_EQ(all->GetTransformFieldImages()[1].GetPixelGreyscale(9, 9, 4, 0), 2.0f);
}

TEST(FieldComposition, GridSizesAndRefusedGrids)
{
    kvrImageInfo info;
    info.iDimension = 2;
    info.UpdateOrientationInfo(-2);
    for (int n = 2; n <= 512; ++n)
    {
        const float spacing[2] = {0.7f, 0.7f};
        // An extent of (n - 1) * 0.7 must give exactly n voxels for every n up to 512 despite
        // float rounding of the product; the y extent of 0 gives size 1.
        const float extent[2] = {static_cast<float>(n - 1) * 0.7f, 0.0f};
        std::unique_ptr<kvrTransformFields> f(
            kvrTransformFields::ConcatenateTransforms(nullptr, 0, 2, spacing, extent, nullptr, nullptr, &info));
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->GetTransformFieldImages()[0].GetImageSize()[0], n);
        ASSERT_EQ(f->GetTransformFieldImages()[1].GetImageSize()[1], 1);
    }
    const float three[2] = {3, 3}, ten[2] = {10, 10};
    std::unique_ptr<kvrTransformFields> f(
        kvrTransformFields::ConcatenateTransforms(nullptr, 0, 2, three, ten, nullptr, nullptr, &info));
    // 10 mm at 3 mm spacing is 3.33 spacings, which gives 4 voxels.
    EXPECT_EQ(f->GetTransformFieldImages()[0].GetImageSize()[0], 4);

    struct Bad
    {
        const char* label;
        int dimension;
        float spacing, extent;
        bool geometry;
    };
    // "too many voxels": 1e5 / 1e-3 = 1e8 voxels per axis, about 1e16 in 2-D.
    const Bad bad[] = {{"zero spacing", 2, 0.0f, 10.0f, true},     {"nan spacing", 2, std::nanf(""), 10.0f, true},
                       {"negative extent", 2, 1.0f, -1.0f, true},  {"infinite extent", 2, 1.0f, INFINITY, true},
                       {"no geometry", 2, 1.0f, 10.0f, false},     {"dimension 1", 1, 1.0f, 10.0f, true},
                       {"dimension 5", 5, 1.0f, 10.0f, true},      {"too many voxels", 2, 1e-3f, 1e5f, true}};
    for (const Bad& c : bad)
    {
        const float s[4] = {c.spacing, c.spacing, c.spacing, c.spacing};
        const float e[4] = {c.extent, c.extent, c.extent, c.extent};
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(kvrTransformFields::ConcatenateTransforms(nullptr, 0, c.dimension, s, e, nullptr, nullptr,
                                                            c.geometry ? &info : nullptr),
                  nullptr)
            << c.label;
        // rfind starting at 0 checks that the captured output begins with "error: ".
        EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("error: ", 0), 0u) << c.label;
    }

    // Dimension 4: all four components, one grid, no error.
    kvrImageInfo info4;
    info4.iDimension = 4;
    info4.UpdateOrientationInfo(-2);
    // Extents 2, 2, 2, 1 at spacing 1 give 3 x 3 x 3 x 2 = 54 voxels, times 4 components = 216
    // parameters.
    const float s4[4] = {1, 1, 1, 1}, e4[4] = {2, 2, 2, 1};
    kvrTransformMatrix shift;
    const kvrTransformBase* list[1] = {&shift};
    ::testing::internal::CaptureStderr();
    std::unique_ptr<kvrTransformFields> f4(
        kvrTransformFields::ConcatenateTransforms(list, 1, 4, s4, e4, nullptr, nullptr, &info4));
    // The default-constructed matrix composes on a 4-D grid without printing anything.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(f4, nullptr);
    EXPECT_EQ(f4->GetNoParameters(), 4 * 27 * 2);
    EXPECT_TRUE(f4->CheckTranformFieldSameDimSizeSpacing());
}

TEST(FieldComposition, HeadResampledThroughTheComposedFieldMatchesTheChain)
{
    kvrImageDataT<short> t1;
    ASSERT_TRUE(kvr::OpenImage<short>(&t1, HeadImage("t1.nii.gz")));
    kvrTransformMatrix affine;
    HeadAffine(affine);
    // A smooth deformation on a 20 mm grid over the head.
    kvrTransformFFDBase ffd;
    ffd.SetDimension(3);
    ASSERT_TRUE(ffd.SetImage(&t1, &t1));
    // Control points 20 mm apart along x, y and z over the head image.
    ASSERT_TRUE(ffd.MallocForControlPoints(20.0f, 20.0f, 20.0f, 1.0f));
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    for (int i = 0; i < ffd.GetNoParameters(); ++i)
        ffd.SetParameterValue(i, u(rng));

    // The FFD is applied first, then the affine.
    const kvrTransformBase* chain[2] = {&ffd, &affine};
    float extent[4];
    t1.GetImageExtent(extent);
    const float spacing[3] = {2.0f, 2.0f, 2.0f};
    // The chain is sampled on a 2 mm grid over the head's extent, so resampling through the field
    // interpolates the chain's displacements.
    std::unique_ptr<kvrTransformFields> field(
        kvrTransformFields::ConcatenateTransforms(chain, 2, 3, spacing, extent, nullptr, nullptr, t1.GetImageInfo()));
    ASSERT_NE(field, nullptr);

    kvrImageModelingLinearT<short, float> model;
    model.SetImage(&t1);
    kvrImageDataT<short> byChain, byField;
    byChain.NewImage(t1.GetImageInfo());
    byField.NewImage(t1.GetImageInfo());
    // Both outputs are resampled backwards with the same settings, once through the two-step chain
    // and once through the single composed field.
    ASSERT_TRUE(model.BackwardTransformImageByList(&byChain, chain, 2, true, 0));
    const kvrTransformBase* one[1] = {field.get()};
    ASSERT_TRUE(model.BackwardTransformImageByList(&byField, one, 1, true, 0));
    double sum = 0.0;
    int count = 0, large = 0;
    const std::int64_t n = t1.GetNumberOfPixels();
    for (std::int64_t i = 0; i < n; ++i)
    {
        const int a = byChain.GetImageData(i), b = byField.GetImageData(i);
        // Voxels that are zero in both results are left out of the statistics.
        if (a == 0 && b == 0)
            continue;
        sum += std::abs(a - b);
        ++count;
        if (std::abs(a - b) > 40)
            ++large;
    }
    // At least a fifth of the voxels must be compared; the mean difference must stay under 0.2,
    // and differences above 40 must be rarer than one in 10000 (plus one).
    ASSERT_GT(count, n / 5);
    EXPECT_LT(sum / count, 0.2);
    EXPECT_LT(large, count / 10000 + 1);
}
} // namespace
