// Affine text files and plain matrix files: exact layout, save names, and
// reading back every form, including malformed and truncated files.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kvrConsole.h"
#include "kvrTransformAffine.h"
#include "kvrTransformMatrix.h"
#include "transform/affine/kvrAffineTestHelpers.h"

namespace
{
// The exact text of a default 3-D affine: six-decimal values, a tab after each block value, skews
// one per line, then the four matrix rows.
const char* kDefault3D = "#dimension#\n3\n#one to one#\n1\n"
                         "#rotation center#\n0.000000\t0.000000\t0.000000\t\n"
                         "#rotation angle#\n0.000000\t0.000000\t0.000000\t\n"
                         "#scaling#\n1.000000\t1.000000\t1.000000\t\n"
                         "#translation#\n0.000000\t0.000000\t0.000000\t\n"
                         "#skew in x-y and y-x plane#\n0.000000\n0.000000\n"
                         "#skew in y-z and z-y plane#\n0.000000\n0.000000\n"
                         "#skew in z-x and x-z plane#\n0.000000\n0.000000\n"
                         "#matrix#\n"
                         "1.000000\t0.000000\t0.000000\t0.000000\t\n"
                         "0.000000\t1.000000\t0.000000\t0.000000\t\n"
                         "0.000000\t0.000000\t1.000000\t0.000000\t\n"
                         "0.000000\t0.000000\t0.000000\t1.000000\t\n";

// Header and parameter blocks of a 3-D file, up to and including the translation.
std::string Blocks3D(const char* centre, const char* rotation, const char* scaling, const char* translation)
{
    // No line feed follows the translation. Cases append kSkews (which starts with one), a bare
    // "\n", or nothing, to test files that end on that line.
    return std::string("#dimension#\n3\n#one to one#\n1\n#rotation center#\n") + centre + "\n#rotation angle#\n" +
           rotation + "\n#scaling#\n" + scaling + "\n#translation#\n" + translation;
}

const char* kSkews = "\n#skew in x-y and y-x plane#\n0\n0\n#skew in y-z and z-y plane#\n0\n0\n"
                     "#skew in z-x and x-z plane#\n0\n0\n";
// The rows are separated by spaces rather than the tabs the writer uses, so each case that reads
// them also checks that the reader takes either.
const char* kIdentityRows = "#matrix#\n1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n";

} // namespace

TEST(AffineText, LayoutOfTheDefault3DTransformation)
{
    kvrTransformAffine t(3);
    // The print string and the saved file are byte-for-byte the same text.
    EXPECT_EQ(t.GetPrintString(), kDefault3D);

    const kvrtest::ScratchDir scratch;
    const std::string dir = scratch.path();
    const std::string name = dir + "/default";
    // A name with no extension is saved with ".AFF" appended.
    ASSERT_TRUE(t.SaveTransform2Disc(name));
    EXPECT_EQ(affinetest::ReadFile(name + ".AFF"), kDefault3D);

    kvrTransformAffine r(3);
    // The centre and rotation start away from the file's values, so equality afterwards proves the
    // read overwrote them.
    const float junk[3] = {5, 6, 7};
    r.SetCenter(junk);
    r.SetRotation(junk);
    ASSERT_TRUE(r.SetTransformFromFile((name + ".AFF").c_str()));
    for (int i = 0; i < 22; ++i)
        EXPECT_EQ(r.GetParameters(i), t.GetParameters(i)) << i;
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(r.GetMatrixPointer()[i], t.GetMatrixPointer()[i]);
}

TEST(AffineText, LayoutOfA2DTransformation)
{
    kvrTransformAffine t(2);
    // The 2-D form prints two values per block and a single rotation angle, taken from the third
    // (z) slot.
    const float centre[2] = {1.5f, -2}, rotation[3] = {0, 0, 30}, translation[2] = {3, 4};
    t.SetCenter(centre);
    t.SetRotation(rotation);
    t.SetTranslation(translation);
    // The matrix entries are not rounded to six decimals, for example 0.49999964. The translation
    // column is t + c - R c. For x that is 1.5 - (0.866 * 1.5 + 0.5 * -2) + 3 = 4.201, and for y
    // it is -2 - (-0.5 * 1.5 + 0.866 * -2) + 4 = 4.482.
    const std::string expected = "#dimension#\n2\n#one to one#\n1\n"
                                 "#rotation center#\n1.500000\t-2.000000\t\n"
                                 "#rotation angle#\n30.000000\t\n"
                                 "#scaling#\n1.000000\t1.000000\t\n"
                                 "#translation#\n3.000000\t4.000000\t\n"
                                 "#skew in x-y and y-x plane#\n0.000000\n0.000000\n"
                                 "#skew in y-z and z-y plane#\n0.000000\n0.000000\n"
                                 "#skew in z-x and x-z plane#\n0.000000\n0.000000\n"
                                 "#matrix#\n"
                                 "0.8660256\t0.49999964\t0.000000\t4.200961\t\n"
                                 "-0.49999964\t0.8660256\t0.000000\t4.482051\t\n"
                                 "0.000000\t0.000000\t1.000000\t0.000000\t\n"
                                 "0.000000\t0.000000\t0.000000\t1.000000\t\n";
    EXPECT_EQ(t.GetPrintString(), expected);

    const kvrtest::ScratchDir scratch;
    const std::string dir = scratch.path();
    // A name that already ends in ".AFF" is kept as given.
    ASSERT_TRUE(t.SaveTransform2Disc(dir + "/two.AFF"));
    EXPECT_EQ(affinetest::ReadFile(dir + "/two.AFF"), expected);
    // A default-constructed object takes its dimension, here 2, from the file.
    kvrTransformAffine r;
    ASSERT_TRUE(r.SetTransformFromFile((dir + "/two.AFF").c_str()));
    EXPECT_EQ(r.GetDimension(), 2);
    float v[4];
    r.GetRotationValue(v);
    // A 2-D angle is read back into the z slot, and the other angles stay 0.
    EXPECT_EQ(v[0], 0.0f);
    EXPECT_EQ(v[2], 30.0f);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(r.GetMatrixPointer()[i], t.GetMatrixPointer()[i]);
}

TEST(AffineText, PlainMatrixLayout)
{
    kvrTransformMatrix identity;
    EXPECT_EQ(identity.GetMatrixString(), "1.000000\t0.000000\t0.000000\t0.000000\t\n"
                                          "0.000000\t1.000000\t0.000000\t0.000000\t\n"
                                          "0.000000\t0.000000\t1.000000\t0.000000\t\n"
                                          "0.000000\t0.000000\t0.000000\t1.000000\t\n");
    // A 2-D in-plane map and a 3-D map: the layout is the same four rows.
    kvrTransformMatrix flat;
    // The dimension is set before the entries. The plain matrix layout is still four rows, and the
    // third row is the identity row.
    flat.SetDimension(2);
    const float m2[12] = {0.5f, -0.25f, 0, 12.125f, 0.25f, 0.5f, 0, -3, 0, 0, 1, 0};
    for (int i = 0; i < 12; ++i)
        flat.SetParameterValueWithoutUpdate(i, m2[i]);
    EXPECT_EQ(flat.GetMatrixString(), "0.500000\t-0.250000\t0.000000\t12.125000\t\n"
                                      "0.250000\t0.500000\t0.000000\t-3.000000\t\n"
                                      "0.000000\t0.000000\t1.000000\t0.000000\t\n"
                                      "0.000000\t0.000000\t0.000000\t1.000000\t\n");
    kvrTransformMatrix vol;
    const float m3[12] = {2, 0, 0, 1, 0, 2, 0, 2, 0, 0, 2, 3};
    for (int i = 0; i < 12; ++i)
        vol.SetParameterValueWithoutUpdate(i, m3[i]);
    vol.UpdateAffineParameterAndMatrix();
    const kvrtest::ScratchDir scratch;
    const std::string dir = scratch.path();
    // A ".mat" name makes the save write only the matrix rows.
    ASSERT_TRUE(vol.SaveTransform2Disc(dir + "/m.mat"));
    EXPECT_EQ(affinetest::ReadFile(dir + "/m.mat"), "2.000000\t0.000000\t0.000000\t1.000000\t\n"
                                                    "0.000000\t2.000000\t0.000000\t2.000000\t\n"
                                                    "0.000000\t0.000000\t2.000000\t3.000000\t\n"
                                                    "0.000000\t0.000000\t0.000000\t1.000000\t\n");
    // The saved file reads back as the same map.
    kvrTransformMatrix back;
    ASSERT_TRUE(back.SetTransformFromFile((dir + "/m.mat").c_str()));
    for (int i = 0; i < 16; ++i)
        EXPECT_FLOAT_EQ(back.GetMatrixPointer()[i], vol.GetMatrixPointer()[i]) << i;
}

TEST(AffineText, MatrixSaveNamesChooseFileAndForm)
{
    // file is the single file the save creates. plainMatrix says whether it holds only matrix
    // rows. readableBySaveName says whether reading the save name itself is also checked. The aff
    // and mtx extensions are saved upper-cased as affine text in any case, while mat and matrix
    // names are kept and written as rows. Any other name gets ".AFF" appended.
    struct Case
    {
        const char* name;
        const char* file;
        bool plainMatrix;
        bool readableBySaveName;
    } cases[] = {
        {"res", "res.AFF", false, true},          {"res.aff", "res.AFF", false, true},
        {"res.Aff", "res.AFF", false, true},      {"res.AFF", "res.AFF", false, true},
        {"res.Mtx", "res.MTX", false, true},      {"res.MTX", "res.MTX", false, true},
        {"res.mat", "res.mat", true, true},       {"res.MAT", "res.MAT", true, true},
        {"res.Matrix", "res.Matrix", true, true}, {"res.txt", "res.txt.AFF", false, false},
        {"res.", "res..AFF", false, false},
    };
    kvrTransformMatrix t;
    const float m[12] = {1.1f, 0.2f, -0.1f, 5.123456f, -0.15f, 0.95f, 0.05f, -7.5f, 0.1f, -0.05f, 1.05f, 2.25f};
    for (int i = 0; i < 12; ++i)
        t.SetParameterValueWithoutUpdate(i, m[i]);
    const float centre[3] = {10, -20, 30};
    t.SetDimension(3);
    t.SetCenter(centre); // composes from the (identity) parameters...
    for (int i = 0; i < 12; ++i)
        t.SetParameterValueWithoutUpdate(i, m[i]);
    ASSERT_TRUE(t.UpdateAffineParameterAndMatrix()); // ...so set the entries again

    for (const Case& c : cases)
    {
        const kvrtest::ScratchDir scratch;
        const std::string dir = scratch.path();
        ASSERT_TRUE(t.SaveTransform2Disc(dir + "/" + c.name)) << c.name;
        // Each save leaves exactly one file in its fresh folder.
        EXPECT_EQ(affinetest::ListDir(dir), std::set<std::string>{c.file}) << c.name;
        const std::string path = dir + "/" + c.file;
        const std::string text = affinetest::ReadFile(path);
        EXPECT_EQ(text, c.plainMatrix ? t.GetMatrixString() : t.GetPrintString()) << c.name;

        // Reading the written file back.
        kvrTransformMatrix back;
        // The read dispatches on the extension of the file actually written.
        ASSERT_TRUE(back.SetTransformFromFile(path.c_str())) << c.name;
        if (c.plainMatrix)
        {
            // The printed rows, exactly.
            std::istringstream rows(text);
            for (int i = 0; i < 12; ++i)
            {
                float v;
                rows >> v;
                // Plain rows are read back exactly as printed, entry by entry in row order.
                EXPECT_EQ(back.GetParameters(i), v) << c.name << " entry " << i;
            }
        }
        else
        {
            // Recomposed from the printed parameter blocks: close to the matrix.
            for (int i = 0; i < 12; ++i)
                EXPECT_NEAR(back.GetParameters(i), m[i], 2e-5 * (1 + std::fabs(m[i]))) << c.name << " entry " << i;
            // The rotation centre survives the affine text round trip.
            EXPECT_FLOAT_EQ(back.GetCenter()[1], -20);
        }
        if (c.readableBySaveName)
        {
            kvrTransformMatrix again;
            // Where checked, the reader finds the written file from the save name, for example
            // "res" or "res.aff" to "res.AFF". It yields the same parameters as reading the file
            // directly.
            ASSERT_TRUE(again.SetTransformFromFile((dir + "/" + c.name).c_str())) << c.name;
            for (int i = 0; i < 12; ++i)
                EXPECT_EQ(again.GetParameters(i), back.GetParameters(i)) << c.name;
        }
    }

    const kvrtest::ScratchDir elsewhere;
    // The folder "missing" is never created, so the save must fail. Its message ends without a
    // line feed.
    const std::string bad = elsewhere.File("missing/res.mat");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(t.SaveTransform2Disc(bad));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error: save to file name " + bad + " fail! ");
}

TEST(AffineText, ReadingAffineTextVariants)
{
    const std::string full3D = Blocks3D("1 2 3", "0 0 10", "1 1 1", "4 5 6") + kSkews + kIdentityRows;
    struct Case
    {
        const char* what;
        std::string text;
        bool ok;
        bool warnsAboutSkews;
        // The parameter layout used here: translation at 0 to 2, rotation at 4 to 6, scaling at 8
        // to 10, centre at 12 to 14, and the six skews at 16 to 21. Slots 3, 7, 11 and 15 are
        // always marked keep.
        float expected[22]; // parameters after the read (when ok)
        std::string error = {};  // when not empty: the error line, after "error: <file>: "
    };
    // The object is preset to -99 everywhere, so keep means that slot must hold what it held
    // before the read.
    const float keep = -99; // marks "value the object held before"
    // Block lines must hold exactly their count of finite decimal numbers, and NaN, infinity,
    // commas, hex and out-of-range values are refused. A skew line's first field is its value and
    // the rest is ignored. The dimension and flag accept a trailing word and a ".0", but not 3.5
    // or 3e0. A file may end after the translation (skews kept, with a warning) or after the
    // skews. A truncated matrix, missing blocks, zero scaling or a dimension of 0, 5 or below zero
    // fails.
    const Case cases[] = {
        {"full file; parameter blocks decide over matrix rows", full3D, true, false,
         {4, 5, 6, keep, 0, 0, 10, keep, 1, 1, 1, keep, 1, 2, 3, keep, 0, 0, 0, 0, 0, 0}},
        {"ends after the translation line", Blocks3D("1 2 3", "0 0 10", "1 1 1", "4 5 6") + "\n", true, true,
         {4, 5, 6, keep, 0, 0, 10, keep, 1, 1, 1, keep, 1, 2, 3, keep, keep, keep, keep, keep, keep, keep}},
        {"ends after the translation line, no final line feed", Blocks3D("1 2 3", "0 0 10", "1 1 1", "4 5 6"),
         true, true, {4, 5, 6, keep, 0, 0, 10, keep, 1, 1, 1, keep, 1, 2, 3, keep, keep, keep, keep, keep, keep, keep}},
        // Values are found by position and a skew line's first field is its
        // value: matrix rows where the skews belong give four skews.
        {"no skew blocks before the matrix rows: each row's first field is a skew",
         Blocks3D("0 0 0", "0 0 0", "1 1 1", "0 0 0") + "\n" + kIdentityRows, true, true,
         {0, 0, 0, keep, 0, 0, 0, keep, 1, 1, 1, keep, 0, 0, 0, keep, 1, 0, 0, 0, keep, keep}},
        {"ends after the skews", Blocks3D("0 0 0", "0 0 0", "2 2 2", "0 0 0") + kSkews, true, false,
         {0, 0, 0, keep, 0, 0, 0, keep, 2, 2, 2, keep, 0, 0, 0, keep, 0, 0, 0, 0, 0, 0}},
        {"no final line feed after the matrix", full3D.substr(0, full3D.size() - 1), true, false,
         {4, 5, 6, keep, 0, 0, 10, keep, 1, 1, 1, keep, 1, 2, 3, keep, 0, 0, 0, 0, 0, 0}},
        {"a field that is not a number", Blocks3D("abc 2 3", "0 0 0", "1 1 1", "4 5 6") + kSkews + kIdentityRows,
         false, false, {}, "rotation center: \"abc 2 3\" is not 3 finite numbers"},
        {"fewer values", Blocks3D("1 2 3", "0 0 0", "1 1", "4 5 6") + kSkews + kIdentityRows, false, false, {},
         "scaling: \"1 1\" is not 3 finite numbers"},
        {"more values", Blocks3D("1 2 3", "0 0 10 0", "1 1 1", "4 5 6") + kSkews + kIdentityRows, false, false, {},
         "rotation angle: \"0 0 10 0\" is not 3 finite numbers"},
        {"a line of words", Blocks3D("1 2 3", "0 0 10", "one one one", "4 5 6") + kSkews + kIdentityRows, false,
         false, {}, "scaling: \"one one one\" is not 3 finite numbers"},
        {"nan", Blocks3D("1 2 3", "0 0 10", "1 1 1", "4 nan 6") + kSkews + kIdentityRows, false, false, {},
         "translation: \"4 nan 6\" is not 3 finite numbers"},
        {"inf", Blocks3D("1 2 3", "0 0 10", "1 1 1", "4 -inf 6") + kSkews + kIdentityRows, false, false, {},
         "translation: \"4 -inf 6\" is not 3 finite numbers"},
        {"a decimal comma", Blocks3D("1 2,5 3", "0 0 10", "1 1 1", "4 5 6") + kSkews + kIdentityRows, false, false,
         {}, "rotation center: \"1 2,5 3\" is not 3 finite numbers"},
        {"a hexadecimal number", Blocks3D("1 2 3", "0 0 0x1p3", "1 1 1", "4 5 6") + kSkews + kIdentityRows, false,
         false, {}, "rotation angle: \"0 0 0x1p3\" is not 3 finite numbers"},
        {"beyond the float range", Blocks3D("1 2 3", "0 0 10", "1 1 1", "1e999 5 6") + kSkews + kIdentityRows,
         false, false, {}, "translation: \"1e999 5 6\" is not 3 finite numbers"},
        {"a skew line of two numbers: the first is the skew",
         Blocks3D("1 2 3", "0 0 10", "1 1 1", "4 5 6") + "\n0\n0.5 7\n0\n0\n0\n0\n" + kIdentityRows, true, false,
         {4, 5, 6, keep, 0, 0, 10, keep, 1, 1, 1, keep, 1, 2, 3, keep, 0, 0.5f, 0, 0, 0, 0}},
        {"a skew followed by words",
         Blocks3D("1 2 3", "0 0 10", "1 1 1", "4 5 6") + "\n0\n0\n2 degrees\n0\n0\n0\n" + kIdentityRows, true,
         false, {4, 5, 6, keep, 0, 0, 10, keep, 1, 1, 1, keep, 1, 2, 3, keep, 0, 0, 2, 0, 0, 0}},
        {"a skew with a decimal comma",
         Blocks3D("1 2 3", "0 0 10", "1 1 1", "4 5 6") + "\n0\n0,5 7\n0\n0\n0\n0\n" + kIdentityRows, false, false,
         {}, "skew: \"0,5 7\" is not one finite number"},
        {"a skew that is a word", Blocks3D("1 2 3", "0 0 10", "1 1 1", "4 5 6") + "\n0\nzero\n0\n0\n0\n0\n" +
                                      kIdentityRows,
         false, false, {}, "skew: \"zero\" is not one finite number"},
        {"a skew that is nan", Blocks3D("1 2 3", "0 0 10", "1 1 1", "4 5 6") + "\n0\n0\nnan\n0\n0\n0\n" + kIdentityRows,
         false, false, {}, "skew: \"nan\" is not one finite number"},
        {"a matrix row that is nan", Blocks3D("1 2 3", "0 0 10", "1 1 1", "4 5 6") + kSkews +
                                         "1 0 0 0\nnan nan nan nan\n0 0 1 0\n0 0 0 1\n",
         false, false, {}, "matrix: \"nan nan nan nan\" is not 4 finite numbers"},
        {"a matrix row of five numbers", Blocks3D("1 2 3", "0 0 10", "1 1 1", "4 5 6") + kSkews +
                                             "1 0 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n",
         false, false, {}, "matrix: \"1 0 0 0 0\" is not 4 finite numbers"},
        {"a dimension followed by a word", "3 x\n1\n1 2 3\n0 0 10\n1 1 1\n4 5 6\n" + std::string(kSkews), true, false,
         {4, 5, 6, keep, 0, 0, 10, keep, 1, 1, 1, keep, 1, 2, 3, keep, 0, 0, 0, 0, 0, 0}},
        {"a dimension of 3.0 and a flag of 1.0", "3.0\n1.0\n1 2 3\n0 0 10\n1 1 1\n4 5 6\n" + std::string(kSkews), true,
         false, {4, 5, 6, keep, 0, 0, 10, keep, 1, 1, 1, keep, 1, 2, 3, keep, 0, 0, 0, 0, 0, 0}},
        {"a dimension of 3.5", "3.5\n1\n1 2 3\n0 0 10\n1 1 1\n4 5 6\n" + std::string(kSkews), false, false, {},
         "dimension: \"3.5\" is not one whole number"},
        {"a dimension of 3e0", "3e0\n1\n1 2 3\n0 0 10\n1 1 1\n4 5 6\n" + std::string(kSkews), false, false, {},
         "dimension: \"3e0\" is not one whole number"},
        // Block lines hold exactly their count, the one value of a 2-D
        // rotation line included.
        {"a 2-D rotation line of two values", "2\n1\n5 6\n0 30\n2 3\n7 8\n", false, false, {},
         "rotation angle: \"0 30\" is not one finite number"},
        {"a one-to-one flag of 2,5", "3\n2,5\n1 2 3\n0 0 10\n1 1 1\n4 5 6\n" + std::string(kSkews), false, false,
         {}, "one to one: \"2,5\" is not one whole number"},
        {"matrix block of three rows", Blocks3D("1 2 3", "0 0 10", "1 1 1", "4 5 6") + kSkews + "1 0 0 0\n0 1 0 0\n0 0 1 0\n",
         false, false, {}},
        {"header only", "#dimension#\n3\n#one to one#\n1\n", false, false, {}},
        {"missing scaling and translation", Blocks3D("1 2 3", "0 0 10", "", ""), false, false, {}},
        {"a line longer than the line buffer", Blocks3D("1 2 3", std::string(2000, '7').c_str(), "1 1 1", "4 5 6") +
                                                   kSkews,
         false, false, {}},
        {"zero scaling", Blocks3D("0 0 0", "0 0 0", "1 0 1", "0 0 0") + kSkews, false, false, {}},
        // A header that is no image dimension: text (read as 0), none, too many.
        {"a dimension line that is not a number", "GIF89a\x01\x02\n\x7f\x10\n\x03\n\x04\n\x05\n\x06\n", false,
         false, {}},
        {"dimension 0", "0\n1\n1 2 3\n0 0 10\n1 1 1\n4 5 6\n" + std::string(kSkews), false, false, {}},
        {"dimension 5", "5\n1\n1 2 3 4 5\n0 0 10 0 0\n1 1 1 1 1\n4 5 6 7 8\n" + std::string(kSkews), false, false,
         {}},
        {"negative dimension", "-3\n1\n1 2 3\n0 0 10\n1 1 1\n4 5 6\n" + std::string(kSkews), false, false, {}},
    };
    const kvrtest::ScratchDir scratch;
    const std::string dir = scratch.path();
    int k = 0;
    for (const Case& c : cases)
    {
        // Each case gets its own file, v0.AFF, v1.AFF and so on, in one scratch folder.
        const std::string name = dir + "/v" + std::to_string(k++) + ".AFF";
        affinetest::WriteFile(name, c.text);
        kvrTransformAffine t(3);
        for (int i = 0; i < 22; ++i)
            t.SetParameterValueWithoutUpdate(i, -99);
        // The matrix is composed from the -99 preset so the before snapshot includes it. Failure
        // can then be checked as no change to either parameters or matrix.
        t.UpdateAffineParameterAndMatrix();
        float before[22], beforeMatrix[16];
        for (int i = 0; i < 22; ++i)
            before[i] = t.GetParameters(i);
        t.GetMatrix(beforeMatrix);

        const int verbosity = glbVerboseOutput;
        // The skew warning goes to standard output only at verbosity 1 or above. The old level is
        // restored right after the read so later tests keep it.
        glbVerboseOutput = 1;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const bool ok = t.SetTransformFromFile(name.c_str());
        const std::string err = ::testing::internal::GetCapturedStderr();
        const std::string out = ::testing::internal::GetCapturedStdout();
        glbVerboseOutput = verbosity;

        EXPECT_EQ(ok, c.ok) << c.what;
        // The warning text has a space before its line feed.
        EXPECT_EQ(out.find("success: warning affine transformation without skew degree \n") != std::string::npos,
                  c.warnsAboutSkews)
            << c.what;
        if (ok)
        {
            EXPECT_EQ(err, "") << c.what;
            for (int i = 0; i < 22; ++i)
                EXPECT_EQ(t.GetParameters(i), c.expected[i] == keep ? before[i] : c.expected[i])
                    << c.what << " parameter " << i;
            // The matrix is recomposed from the parameters.
            kvrTransformAffine fresh(3);
            for (int i = 0; i < 22; ++i)
                fresh.SetParameterValueWithoutUpdate(i, t.GetParameters(i));
            fresh.UpdateAffineParameterAndMatrix();
            for (int i = 0; i < 16; ++i)
                EXPECT_EQ(t.GetMatrixPointer()[i], fresh.GetMatrixPointer()[i]) << c.what;
        }
        else
        {
            // Every failure writes a message starting with "error: ". Where the case gives one,
            // the message must name the file and the bad line.
            EXPECT_EQ(err.rfind("error: ", 0), 0u) << c.what << ": " << err;
            if (!c.error.empty())
            {
                EXPECT_NE(err.find("error: " + name + ": " + c.error + "\n"), std::string::npos)
                    << c.what << ": " << err;
            }
            // A failed read is all-or-nothing: no parameter and no matrix entry may change, even
            // when earlier blocks were valid.
            for (int i = 0; i < 22; ++i)
                EXPECT_EQ(t.GetParameters(i), before[i]) << c.what << " parameter " << i;
            for (int i = 0; i < 16; ++i)
                EXPECT_EQ(t.GetMatrixPointer()[i], beforeMatrix[i]) << c.what;
        }
        // The file name is recorded whether the read succeeded or failed.
        EXPECT_EQ(t.GetTransformFileName(), name);
    }
}

TEST(AffineText, TwoDimensionalFilesReadOneRotation)
{
    const kvrtest::ScratchDir scratch;
    const std::string dir = scratch.path();
    const std::string name = dir + "/two.aff";
    // A file without block headers is read by line position: dimension, flag, centre, one rotation
    // angle, scaling, translation. The missing skews are tolerated.
    affinetest::WriteFile(name, "2\n1\n5 6\n30\n2 3\n7 8\n");
    kvrTransformAffine t(2);
    ASSERT_TRUE(t.SetTransformFromFile(name.c_str()));
    float v[4];
    t.GetRotationValue(v);
    EXPECT_EQ(v[0], 0.0f);
    EXPECT_EQ(v[1], 0.0f);
    EXPECT_EQ(v[2], 30.0f);
    t.GetScalingValue(v);
    EXPECT_EQ(v[1], 3.0f);
    t.GetTranslationValue(v);
    EXPECT_EQ(v[1], 8.0f);
}

TEST(AffineText, NameFallbackAndExtensionDispatch)
{
    const kvrtest::ScratchDir scratch;
    // A dot in the folder's name is not an extension: the fallback looks beside
    // the name, never at "<scratch>/j.MTX".
    const std::string dir = scratch.File("j.smith");
    // The folder name contains a dot. The fallback must swap only the extension of the file name,
    // not cut at the folder's dot.
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    kvrTransformAffine source(3);
    const float tr[3] = {1, 2, 3};
    source.SetTranslation(tr);

    // result.aff is missing but result.MTX exists: it is read as affine text.
    affinetest::WriteFile(dir + "/result.MTX", source.GetPrintString());
    kvrTransformAffine t(3);
    const std::string wanted = dir + "/result.aff";
    // The wanted ".aff" file is missing, so its ".MTX" sibling is read as affine text, and that
    // sibling's name is what gets recorded.
    ASSERT_TRUE(t.SetTransformFromFile(wanted.c_str()));
    EXPECT_EQ(t.GetTransformFileName(), dir + "/result.MTX");
    EXPECT_EQ(t.GetParameters(2), 3.0f);

    std::string probe = dir + "/result.xyz";
    // The check replaces an unknown extension with an existing sibling's, or appends ".AFF" to a
    // bare name. When no sibling exists, it returns false and leaves the name unchanged.
    EXPECT_TRUE(t.CheckAndResetAFFMTXFileName(probe));
    EXPECT_EQ(probe, dir + "/result.MTX");
    affinetest::WriteFile(dir + "/other.AFF", source.GetPrintString());
    probe = dir + "/other";
    EXPECT_TRUE(t.CheckAndResetAFFMTXFileName(probe));
    EXPECT_EQ(probe, dir + "/other.AFF");
    probe = dir + "/nothing.aff";
    EXPECT_FALSE(t.CheckAndResetAFFMTXFileName(probe));
    EXPECT_EQ(probe, dir + "/nothing.aff");

    const std::string none = dir + "/none.aff";
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(t.SetTransformFromFile(none.c_str()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error: can not find Affine Transformation:" + none + "!\n");

    // No fallback for the single-file reader.
    ::testing::internal::CaptureStderr();
    // SetOneAffineTransformFromFile opens only the exact name given, with no sibling search.
    EXPECT_FALSE(t.SetOneAffineTransformFromFile(wanted.c_str()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error: Open Affine Transformation:" + wanted + " Failed!\n");
    kvrTransformAffine one(3);
    ASSERT_TRUE(one.SetOneAffineTransformFromFile((dir + "/result.MTX").c_str()));
    EXPECT_EQ(one.GetParameters(1), 2.0f);

    // Extensions: mat and matrix in any case are plain matrices, mtx is text.
    const std::string rows = "2 0 0 1\n0 2 0 2\n0 0 2 3\n0 0 0 1\n";
    // The extensions mat and matrix are read as plain rows in any case, while mtx is read as
    // affine text. So c.mtx, which holds plain rows, fails, and d.mtx, which holds affine text,
    // succeeds.
    struct Case
    {
        const char* name;
        const char* content;
        bool ok;
    } cases[] = {{"a.MAT", rows.c_str(), true},
                 {"b.Matrix", rows.c_str(), true},
                 {"c.mtx", rows.c_str(), false},
                 {"d.mtx", nullptr, true}};
    for (const Case& c : cases)
    {
        const std::string name = dir + "/" + c.name;
        affinetest::WriteFile(name, c.content ? std::string(c.content) : source.GetPrintString());
        kvrTransformAffine r(3);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(r.SetTransformFromFile(name.c_str()), c.ok) << c.name;
        ::testing::internal::GetCapturedStderr();
        if (c.ok && c.content)
        {
            // From the rows, parameter 8 (x scaling) is 2 and parameter 2 (z translation) is 3.
            EXPECT_FLOAT_EQ(r.GetParameters(8), 2) << c.name;
            EXPECT_FLOAT_EQ(r.GetParameters(2), 3) << c.name;
        }
    }
    kvrTransformAffine r(3);
    // The plain-matrix reader called directly also returns false for this ".mtx" file.
    EXPECT_FALSE(r.SetTransformFromMatrixFile((dir + "/c.mtx").c_str()));
}

TEST(AffineText, ReadingPlainMatrixFiles)
{
    struct Case
    {
        const char* what;
        const char* text;
        bool ok;
        std::string error = {};   // when not empty: the error line, after "error: <file>: "
        std::string warning = {}; // of a read: the warning line, after "warning: <file>: "
    } cases[] = {
        {"four rows", "2 0 0 1\n0 2 0 2\n0 0 2 3\n0 0 0 1\n", true},
        {"three rows", "2 0 0 1\n0 2 0 2\n0 0 2 3\n", true},
        {"three rows, no final line feed", "2 0 0 1\n0 2 0 2\n0 0 2 3", true},
        {"three rows and comments", "# m\n2 0 0 1\n0 2 0 2\n0 0 2 3 # last\n\n% end\n", true},
        {"a fourth row other than 0 0 0 1 is ignored", "2 0 0 1\n0 2 0 2\n0 0 2 3\n5 5 5 5\n", true, {},
         "matrix row: the fourth row 5 5 5 5 is not 0 0 0 1 and is ignored (taken as 0 0 0 1)"},
        {"a fourth row of other values, no final line feed", "2 0 0 1\n0 2 0 2\n0 0 2 3\n0 0 0.5 2", true, {},
         "matrix row: the fourth row 0 0 0.5 2 is not 0 0 0 1 and is ignored (taken as 0 0 0 1)"},
        {"a fourth row of five numbers", "2 0 0 1\n0 2 0 2\n0 0 2 3\n0 0 0 1 0\n", false,
         "matrix row: \"0 0 0 1 0\" is not 4 finite numbers"},
        {"a fourth row of words", "2 0 0 1\n0 2 0 2\n0 0 2 3\nend of matrix\n", false,
         "matrix row: \"end of matrix\" is not 4 finite numbers"},
        {"a fourth row that is nan", "2 0 0 1\n0 2 0 2\n0 0 2 3\nnan 0 0 1\n", false,
         "matrix row: \"nan 0 0 1\" is not 4 finite numbers"},
        {"no final line feed", "2 0 0 1\n0 2 0 2\n0 0 2 3\n0 0 0 1", true},
        {"comments and blank lines", "# rows\n\n2 0 0 1 % first\n  \n0 2 0 2\n0 0 2 3 ? last\n0 0 0 1\n\n", true},
        {"a fifth row", "2 0 0 1\n0 2 0 2\n0 0 2 3\n0 0 0 1\n5 5 5 5\n", false,
         "matrix: the file holds more than four rows"},
        {"five numbers on a row", "2 0 0 1 7\n0 2 0 2\n0 0 2 3\n0 0 0 1\n", false,
         "matrix row: \"2 0 0 1 7\" is not 4 finite numbers"},
        {"a decimal comma", "2 0 0 1\n0 2,5 0 2\n0 0 2 3\n0 0 0 1\n", false,
         "matrix row: \"0 2,5 0 2\" is not 4 finite numbers"},
        {"a translation beyond the float range", "2 0 0 1e999\n0 2 0 2\n0 0 2 3\n0 0 0 1\n", false,
         "matrix row: \"2 0 0 1e999\" is not 4 finite numbers"},
        {"nan", "2 0 0 1\n0 2 0 2\n0 0 nan 3\n0 0 0 1\n", false,
         "matrix row: \"0 0 nan 3\" is not 4 finite numbers"},
        {"two rows", "2 0 0 1\n0 2 0 2\n", false, "matrix row: the text ends before this block"},
        {"zero first column", "0 0 0 1\n0 2 0 2\n0 0 2 3\n0 0 0 1\n", false},
        {"not numbers", "a b c d\ne f g h\ni j k l\n0 0 0 1\n", false,
         "matrix row: \"a b c d\" is not 4 finite numbers"},
        {"empty", "", false, "matrix row: the text ends before this block"},
        {"values beyond the float range", "6e56\n\xd8\n5e56", false, "matrix row: \"6e56\" is not 4 finite numbers"},
        // Entries within the float range whose scalings do not fit a float.
        {"entries at the float limit", "3e38 0 0 0\n0 1 0 0\n3e38 0 1 0\n0 0 0 1\n", false},
    };
    const kvrtest::ScratchDir scratch;
    const std::string dir = scratch.path();
    int k = 0;
    for (const Case& c : cases)
    {
        const std::string name = dir + "/m" + std::to_string(k++) + ".mat";
        affinetest::WriteFile(name, c.text);
        // The affine starts as 2-D with translation 9, so a failed read shows up as an unchanged
        // dimension and matrix.
        kvrTransformAffine affine(2);
        kvrTransformMatrix matrix;
        const float tr[3] = {9, 9, 9};
        affine.SetTranslation(tr);
        // Both classes run through the same checks. kvrTransformMatrix converts to
        // kvrTransformAffine*, so one loop serves both.
        kvrTransformAffine* objects[2] = {&affine, &matrix};
        for (kvrTransformAffine* t : objects)
        {
            float before[16];
            t->GetMatrix(before);
            const int dimension = t->GetDimension();
            ::testing::internal::CaptureStderr();
            const bool ok = t->SetTransformFromFile(name.c_str());
            const std::string err = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(ok, c.ok) << c.what;
            if (ok)
            {
                EXPECT_EQ(err, c.warning.empty() ? std::string() : "warning: " + name + ": " + c.warning + "\n")
                    << c.what;
                // A successful plain read always makes the object 3-D, whatever dimension it had.
                EXPECT_EQ(t->GetDimension(), 3) << c.what;
                float v[4];
                t->GetScalingValue(v);
                // The rows decompose into scaling 2 from the diagonal and translation (1, 2, 3)
                // from the last column.
                EXPECT_FLOAT_EQ(v[0], 2) << c.what;
                EXPECT_FLOAT_EQ(v[2], 2) << c.what;
                t->GetTranslationValue(v);
                EXPECT_FLOAT_EQ(v[0], 1) << c.what;
                EXPECT_FLOAT_EQ(v[1], 2) << c.what;
                EXPECT_FLOAT_EQ(v[2], 3) << c.what;
                // The last matrix entry is 1 even when the file's fourth row said otherwise.
                EXPECT_EQ(t->GetMatrixPointer()[15], 1.0f);
            }
            else
            {
                EXPECT_EQ(err.rfind("error: ", 0), 0u) << c.what << ": " << err;
                if (!c.error.empty())
                {
                    // On failure, the whole of standard error must be that single line.
                    EXPECT_EQ(err, "error: " + name + ": " + c.error + "\n") << c.what;
                }
                EXPECT_EQ(t->GetDimension(), dimension) << c.what;
                for (int i = 0; i < 16; ++i)
                    EXPECT_EQ(t->GetMatrixPointer()[i], before[i]) << c.what;
            }
        }
    }
    kvrTransformAffine t(3);
    const std::string missing = dir + "/none.matrix";
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(t.SetTransformFromFile(missing.c_str()));
    // A missing plain-matrix file gets its own message, different from the affine text one.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "error: Open matrix affine transformation:" + missing + " Failed!\n");
}

TEST(AffineText, ParameterBlocksDecideOverMatrixRows)
{
    // Parameters of a 10 degree rotation about z with the rows of an identity.
    const kvrtest::ScratchDir scratch;
    const std::string dir = scratch.path();
    const std::string name = dir + "/rot.AFF";
    // The blocks describe a 10 degree rotation about z, while the rows below them are the
    // identity.
    affinetest::WriteFile(name, Blocks3D("0 0 0", "0 0 10", "1 1 1", "0 0 0") + kSkews + kIdentityRows);
    kvrTransformMatrix t;
    ASSERT_TRUE(t.SetTransformFromFile(name.c_str()));
    kvrTransformAffine expected(3);
    const float rot[3] = {0, 0, 10};
    expected.SetRotation(rot);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(t.GetMatrixPointer()[i], expected.GetMatrixPointer()[i]) << i;
    // Entry 1 of the first row, -sin or sin 10 degrees, is nonzero only because the blocks won
    // over the identity rows.
    EXPECT_NE(t.GetParameters(1), 0.0f);
}

TEST(AffineText, AffineSaveNamesKeepTheNameAndAppendTheTag)
{
    // Unlike the matrix transformation, the parameterised affine never chooses
    // the form by the name: it always writes affine text and appends ".AFF"
    // unless the extension is "AFF" exactly.
    kvrTransformAffine t(3);
    const float centre[3] = {1.5f, -2, 0.25f}, translation[3] = {4, -5, 6}, scaling[3] = {1, 2, 0.5f};
    const float skewXY[2] = {10.5f, -3.25f};
    t.SetCenter(centre);
    t.SetTranslation(translation);
    t.SetScaling(scaling);
    t.SetSkewxy(skewXY);
    const std::string blocks = "#dimension#\n3\n#one to one#\n1\n"
                               "#rotation center#\n1.500000\t-2.000000\t0.250000\t\n"
                               "#rotation angle#\n0.000000\t0.000000\t0.000000\t\n"
                               "#scaling#\n1.000000\t2.000000\t0.500000\t\n"
                               "#translation#\n4.000000\t-5.000000\t6.000000\t\n"
                               "#skew in x-y and y-x plane#\n10.500000\n-3.250000\n"
                               "#skew in y-z and z-y plane#\n0.000000\n0.000000\n"
                               "#skew in z-x and x-z plane#\n0.000000\n0.000000\n"
                               "#matrix#\n";
    // Only the blocks are compared. The matrix rows follow "#matrix#".
    ASSERT_EQ(t.GetPrintString().substr(0, blocks.size()), blocks);

    const struct
    {
        const char* name;
        const char* file;
    } cases[] = {{"res", "res.AFF"},         {"res.AFF", "res.AFF"},         {"res.aff", "res.aff.AFF"},
                 {"res.mat", "res.mat.AFF"}, {"res.Mtx", "res.Mtx.AFF"},     {"res.MATRIX", "res.MATRIX.AFF"}};
    for (const auto& c : cases)
    {
        const kvrtest::ScratchDir scratch;
        const std::string dir = scratch.path();
        ASSERT_TRUE(t.SaveTransform2Disc(dir + "/" + c.name)) << c.name;
        EXPECT_EQ(affinetest::ListDir(dir), std::set<std::string>{c.file}) << c.name;
        EXPECT_EQ(affinetest::ReadFile(dir + "/" + c.file), t.GetPrintString()) << c.name;
        kvrTransformAffine back;
        // Every value used prints exactly in six decimals, so the text round trip gives back
        // identical parameters.
        ASSERT_TRUE(back.SetTransformFromFile((dir + "/" + c.file).c_str())) << c.name;
        for (int i = 0; i < 22; ++i)
            EXPECT_EQ(back.GetParameters(i), t.GetParameters(i)) << c.name << " parameter " << i;
    }
}

namespace
{

// A save whose file cannot grow beyond a few bytes (the file-size limit of a
// child process) fails and leaves the file that was there before, and nothing
// else, in the folder.
TEST(TransformFiles, FailedSaveKeepsTheExistingFile)
{
    // The same check runs for the affine text form and for the plain matrix form.
    for (const char* name : {"keep.AFF", "keep.mat"})
    {
        const kvrtest::ScratchDir scratch;
        const std::string dir = scratch.path();
        const std::string file = dir + "/" + name;
        {
            // A file with known content is placed first, so the check can show that a failed save
            // leaves it as it was.
            std::ofstream old(file);
            old << "old";
        }
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
        {
            // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing
            // the child. The save can then report failure through its return value.
            std::signal(SIGXFSZ, SIG_IGN);
            // 16 bytes is less than either form of an identity transform, so the save cannot
            // complete.
            const rlimit limit{16, 16};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            kvrTransformMatrix t;
            t.SetDimension(3);
            t.SetTransformIdentity();
            ::_exit(t.SaveTransform2Disc(file) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The child must have ended through _exit and not by a signal, which shows the file-size
        // signal was really ignored.
        ASSERT_TRUE(WIFEXITED(status)) << name;
        EXPECT_EQ(WEXITSTATUS(status), 1) << name;
        std::ifstream in(file);
        std::string content;
        std::getline(in, content);
        // The old content is still the first line, so the failed save did not truncate or
        // overwrite the file.
        EXPECT_EQ(content, "old") << name;
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
        // The folder holds the original file and nothing else, so no partial file is left beside
        // it.
        EXPECT_EQ(names, std::vector<std::string>{name}) << name;
    }
}

} // namespace
