/*
 * Checks the transformation factory: creating objects from type names, reading files chosen by
 * their extension into a new object or one the caller holds, saving under a given name, and
 * reading texts back to the exact values written, including under a decimal-comma locale. The
 * fixture sets the global verbosity to 1 so that the "success: new transform" lines are printed,
 * and puts it back afterwards. Each factory call runs with stdout and stderr captured. Helpers
 * build sample objects of each class, compare two transformations through three mapped points, and
 * classify an object by a fixed order of dynamic_casts. The contract checked throughout: on
 * success the caller's pointer is either kept or replaced by an object of the file's class; on
 * failure it is left as it was, and so is the object's mapping or printed text.
 */
#include "kvrTransformFactory.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "kvrConsole.h"
#include "kvrDecimalCommaLocale.h"
#include "kvrFileUtils.h"
#include "kvrTransformAffine.h"
#include "kvrTransformFFD.h"
#include "kvrTransformFields.h"
#include "kvrImageIO.h"
#include "kvrNumberText.h"
#include "kvrScratchDir.h"
#include "kvrTransformLocalAffines.h"
#include "kvrTransformMatrix.h"

namespace {

// None stands for a null pointer or for a class that none of the casts in KindOf recognise.
enum class Kind { None, Affine, Matrix, Local, FFD, Field };

// The class of an object (a matrix transformation is also an affine one).
Kind KindOf(const kvrTransformBase* t) {
  if (t == nullptr) return Kind::None;
  if (dynamic_cast<const kvrTransformLocalAffines*>(t) != nullptr) return Kind::Local;
  if (dynamic_cast<const kvrTransformFFD*>(t) != nullptr) return Kind::FFD;
  if (dynamic_cast<const kvrTransformFields*>(t) != nullptr) return Kind::Field;
  // Matrix must be tested before Affine: a matrix object also casts to the affine class, so
  // reversing these lines would report every matrix as Affine.
  if (dynamic_cast<const kvrTransformMatrix*>(t) != nullptr) return Kind::Matrix;
  if (dynamic_cast<const kvrTransformAffine*>(t) != nullptr) return Kind::Affine;
  return Kind::None;
}

// Returns null for None, so a case can start with no object. The caller owns the result.
kvrTransformBase* MakeKind(Kind kind) {
  if (kind == Kind::Affine) return new kvrTransformAffine();
  if (kind == Kind::Matrix) return new kvrTransformMatrix();
  if (kind == Kind::Local) return new kvrTransformLocalAffines();
  if (kind == Kind::FFD) return new kvrTransformFFD();
  if (kind == Kind::Field) return new kvrTransformFields();
  return nullptr;
}

// Sets a recognisable, invertible matrix on an affine or matrix object.
void SetSampleMatrix(kvrTransformBase* t, float shift) {
  // Row-major 4x4 with last row 0 0 0 1. shift is added to the x translation, so samples built
  // with different shifts map points differently.
  const float m[16] = {1.1f, 0.05f, -0.02f, 3.5f + shift, -0.04f, 0.95f, 0.03f, -7.25f,
                       0.01f, -0.06f, 1.02f, 12.0f,       0.0f,   0.0f,  0.0f,  1.0f};
  // The static_cast holds only for the affine or matrix classes. A failed ASSERT here returns from
  // this helper only, not from the calling test.
  ASSERT_TRUE(static_cast<kvrTransformAffine*>(t)->SetTransformFromMatrix(m, nullptr, 1e-7f));
}

// The three points are mapped and their first three coordinates concatenated: nine values.
std::vector<float> MapPoints(const kvrTransformBase* t) {
  const float points[3][4] = {{0, 0, 0, 0}, {10, -20, 30, 0}, {-55.5f, 40, 7, 0}};
  std::vector<float> out;
  for (const auto& p : points) {
    float q[4] = {0, 0, 0, 0};
    t->TransformWorldToWorld(p, q);
    out.insert(out.end(), q, q + 3);
  }
  return out;
}

void ExpectSameMapping(const kvrTransformBase* a, const kvrTransformBase* b, float tol) {
  const std::vector<float> pa = MapPoints(a), pb = MapPoints(b);
  for (size_t i = 0; i < pa.size(); ++i) EXPECT_NEAR(pa[i], pb[i], tol) << "coordinate " << i;
}

// The cast to unsigned char keeps std::toupper defined for bytes above 127.
std::string Upper(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

std::string ReadFile(const std::string& name) {
  // Binary mode, so file text is compared byte for byte with what was printed.
  std::ifstream in(name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TransformFactoryTest : public ::testing::Test {
 protected:
  // The verbosity is global. It is saved here and restored in TearDown, and set to 1 because most
  // tests expect the success line on stdout.
  void SetUp() override {
    savedVerbosity_ = glbVerboseOutput;
    glbVerboseOutput = 1;
  }
  void TearDown() override { glbVerboseOutput = savedVerbosity_; }
  // Names a file inside this fixture's scratch folder.
  std::string Path(const std::string& name) const { return scratch_.File(name); }

  // Reads `file` into a new object of kind `existing` (or none) and checks the
  // class read, whether the caller's object was kept and the line
  // "success: new transform " (an image file adds its reader's own line).
  // Null when the read fails.
  std::unique_ptr<kvrTransformBase> ReadChecked(const std::string& file, Kind existing, Kind expected, bool kept) {
    kvrTransformBase* original = MakeKind(existing);
    kvrTransformBase* t = original;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = kvr::ReadTransformFromFile(t, file);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    // The owner takes whatever t points to after the call, whether the caller's object or a new
    // one.
    std::unique_ptr<kvrTransformBase> owner(t);
    EXPECT_TRUE(ok) << err;
    if (!ok) return nullptr;
    EXPECT_EQ(KindOf(t), expected);
    EXPECT_EQ(t == original, kept);
    if (kept) {
      EXPECT_EQ(out.find("success: new transform "), std::string::npos) << out;
    } else {
      // rfind(..., 0) == 0 checks only that the output begins with the success line, so an image
      // reader's own lines may follow it.
      EXPECT_EQ(out.rfind("success: new transform " + Upper(kvr::GetExtension(file)) + "\n", 0), 0u) << out;
    }
    return owner;
  }

  int savedVerbosity_ = 1;
  // scratch_ is declared before dir_, so dir_ is initialised from a scratch folder that already
  // exists.
  const kvrtest::ScratchDir scratch_;
  const std::string dir_ = scratch_.path();
};

// ---- type names -------------------------------------------------------------

struct NameCase {
  const char* name;
  Kind created;
};

TEST_F(TransformFactoryTest, EveryAcceptedNameInAnyCaseCreatesItsClass) {
  // Matching ignores case. The matrix class answers to three spellings, and the affine class to
  // one.
  const NameCase cases[] = {
      {"AFF", Kind::Affine},    {"aff", Kind::Affine},    {"aFf", Kind::Affine},
      {"MTX", Kind::Matrix},    {"mtx", Kind::Matrix},    {"MAT", Kind::Matrix},
      {"Mat", Kind::Matrix},    {"MATRIX", Kind::Matrix}, {"MaTrIx", Kind::Matrix},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string upper = Upper(c.name);
    kvrTransformBase* t = nullptr;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = kvr::NewTransformFromTypeName(t, c.name);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    std::unique_ptr<kvrTransformBase> owner(t);
    EXPECT_TRUE(ok);
    EXPECT_EQ(KindOf(t), c.created);
    ASSERT_NE(t, nullptr);
    // Both the affine and the matrix classes report the type name "AFF".
    EXPECT_EQ(t->GetTransformType(), "AFF");
    // The success line repeats the name upper-cased, whatever its original case.
    EXPECT_EQ(out, "success: new transform " + upper + "\n");
    EXPECT_EQ(err, "");
  }
}

TEST_F(TransformFactoryTest, CreationIsSilentAtVerbosityZero) {
  // At verbosity 0 the object is still created, but nothing is printed.
  glbVerboseOutput = 0;
  kvrTransformBase* t = nullptr;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(kvr::NewTransformFromTypeName(t, "matrix"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(KindOf(t), Kind::Matrix);
  delete t;
}

TEST_F(TransformFactoryTest, UnknownNamesAreRejectedAndThePointerIsLeftAlone) {
  // Names with leading, trailing or inner spaces, prefixes and extensions are all refused:
  // matching is exact apart from case, with no trimming.
  const char* names[] = {"", "nii.gz", "NII.GZ", "AFF ", " mat", "A FF", "MA", "MATRIXX", "txt", "TFM"};
  for (Kind existing : {Kind::None, Kind::Matrix}) {
    for (const char* name : names) {
      SCOPED_TRACE(std::string("name '") + name + "'");
      kvrTransformBase* original = MakeKind(existing);
      kvrTransformBase* t = original;
      const std::string upper = Upper(name);
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      const bool ok = kvr::NewTransformFromTypeName(t, name);
      const std::string err = testing::internal::GetCapturedStderr();
      const std::string out = testing::internal::GetCapturedStdout();
      EXPECT_FALSE(ok);
      EXPECT_EQ(t, original);
      EXPECT_EQ(KindOf(t), existing);  // still a live object of its class
      // The upper-cased name follows the colon with no space, so an empty name ends the line right
      // at the colon.
      EXPECT_EQ(err, "error: unknown transform file type:" + upper + "\n");
      EXPECT_EQ(out, "");
      delete t;
    }
  }
}

struct KeepCase {
  Kind existing;
  const char* name;
};

TEST_F(TransformFactoryTest, AnExistingObjectOfTheSameFamilyIsKeptUntouched) {
  // The affine and matrix names are interchangeable for an existing object: whichever of the two
  // classes it is, the object stays in place.
  const KeepCase cases[] = {{Kind::Matrix, "aff"},   {Kind::Matrix, "MTX"}, {Kind::Matrix, "mat"},
                            {Kind::Affine, "MATRIX"}, {Kind::Affine, "Mat"}, {Kind::Affine, "AFF"}};
  for (const KeepCase& c : cases) {
    SCOPED_TRACE(c.name);
    kvrTransformBase* original = MakeKind(c.existing);
    SetSampleMatrix(original, 0.0f);
    const std::vector<float> before = MapPoints(original);
    kvrTransformBase* t = original;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = kvr::NewTransformFromTypeName(t, c.name);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok);
    EXPECT_EQ(t, original);
    EXPECT_EQ(KindOf(t), c.existing);
    // The exact vector comparison shows that the kept object's mapping is not touched, and that
    // nothing is printed.
    EXPECT_EQ(MapPoints(t), before);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    delete t;
  }
}

// ---- reading files ----------------------------------------------------------

struct ReadCase {
  Kind saver;            // class whose own save writes the file
  const char* saveName;  // name given to its save
  const char* fileName;  // file that save writes and that is read back
  Kind existing;         // object held by the caller before the read
  Kind expected;         // class held afterwards
  float tolerance;       // of the mapped points, mm
};

TEST_F(TransformFactoryTest, ReadsEachFileFormByItsExtension) {
  // a1 is saved without an extension, and the save writes a1.AFF. m3.mtx is saved as m3.MTX, so
  // the name written differs from the name given. The affine-text cases allow 1e-3 mm, the
  // plain-matrix cases 1e-4 mm.
  const ReadCase cases[] = {
      {Kind::Matrix, "m1.mat", "m1.mat", Kind::None, Kind::Matrix, 1e-4f},
      {Kind::Matrix, "m2.MaTrIx", "m2.MaTrIx", Kind::None, Kind::Matrix, 1e-4f},
      {Kind::Matrix, "m3.mtx", "m3.MTX", Kind::None, Kind::Matrix, 1e-3f},
      {Kind::Affine, "a1", "a1.AFF", Kind::None, Kind::Affine, 1e-3f},
      {Kind::Affine, "a2.AFF", "a2.AFF", Kind::Matrix, Kind::Matrix, 1e-3f},
      {Kind::Matrix, "m5.aff", "m5.AFF", Kind::Matrix, Kind::Matrix, 1e-3f},
      {Kind::Matrix, "m6.mat", "m6.mat", Kind::Matrix, Kind::Matrix, 1e-4f},
      {Kind::Matrix, "m4.MAT", "m4.MAT", Kind::Affine, Kind::Affine, 1e-3f},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.fileName);
    std::unique_ptr<kvrTransformBase> saved(MakeKind(c.saver));
    SetSampleMatrix(saved.get(), 0.0f);
    const std::string fileName = Path(c.fileName);
    ASSERT_TRUE(saved->SaveTransform2Disc(dir_ + "/" + c.saveName));
    // Confirms the file name that the save produced before reading it back.
    ASSERT_TRUE(std::ifstream(fileName).good());

    kvrTransformBase* original = MakeKind(c.existing);
    kvrTransformBase* t = original;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = kvr::ReadTransformFromFile(t, fileName);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    std::unique_ptr<kvrTransformBase> owner(t);
    ASSERT_TRUE(ok) << err;
    EXPECT_EQ(KindOf(t), c.expected);
    // A caller's object is always kept here, even when its class differs from the saver's, and the
    // read prints no success line. Only a read with no object prints one.
    if (original != nullptr) {
      EXPECT_EQ(t, original);  // the caller's object is the one that was read
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(out, "success: new transform " + Upper(kvr::GetExtension(c.fileName)) + "\n");
    }
    // The read object records the full path it was read from.
    EXPECT_EQ(t->GetTransformFileName(), fileName);
    ExpectSameMapping(t, saved.get(), c.tolerance);
  }
}

TEST_F(TransformFactoryTest, NamesWithoutAKnownExtensionAreRejected) {
  const struct {
    const char* name;
    const char* shownType;
  } cases[] = {{"field.nii.gz", "NII.GZ"}, {"no_extension", ""}, {"trailing_dot.", ""}, {"x.txt", "TXT"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvrTransformBase* original = new kvrTransformMatrix();
    SetSampleMatrix(original, 0.0f);
    const std::vector<float> before = MapPoints(original);
    kvrTransformBase* t = original;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(kvr::ReadTransformFromFile(t, c.name));
    // Two error lines: the type is unknown, then the file is unknown.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("error: unknown transform file type:") + c.shownType +
                  "\nerror: unknown transform file:" + c.name + "\n");
    EXPECT_EQ(t, original);
    EXPECT_EQ(MapPoints(t), before);
    delete t;
  }
}

TEST_F(TransformFactoryTest, AnUnreadableFileLeavesTheCallersObjectAsItWas) {
  // A complete affine text. The three unreadable variants below each differ from it in one
  // replaced substring.
  const std::string affine = "#dimension#\n3\n#one to one#\n1\n#c#\n1 2 3\n#r#\n0 0 10\n#s#\n1 1 1\n#t#\n4 5 6\n"
                             "#skews#\n0\n0\n0\n0\n0\n0\n#matrix#\n1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n";
  // Replaces the first occurrence only. Each pattern used appears in the text, so find never
  // returns npos here.
  const auto replace = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  const struct {
    std::string name;
    const char* content;  // null: no file
    std::string error;    // when not empty: the error line, after "error: <file>: "
  } files[] = {
      {Path("missing.mat"), nullptr, ""},
      {Path("garbage.matrix"), "not a matrix\n", "matrix row: \"not a matrix\" is not 4 finite numbers"},
      {Path("truncated.AFF"), "#dimension#\n3\n#one to one#\n", ""},
      {Path("overflowing.matrix"), "6E66\n(\n6E66", "matrix row: \"6E66\" is not 4 finite numbers"},
      {Path("two_rows.mat"), "2 0 0 1\n0 2 0 2\n", "matrix row: the text ends before this block"},
      {Path("five_rows.mat"), "2 0 0 1\n0 2 0 2\n0 0 2 3\n0 0 0 1\n0 0 0 1\n",
       "matrix: the file holds more than four rows"},
      {Path("far.matrix"), "1 0 0 1e999\n0 1 0 0\n0 0 1 0\n0 0 0 1\n",
       "matrix row: \"1 0 0 1e999\" is not 4 finite numbers"},
      {Path("comma.MAT"), "1 0 0 2,5\n0 1 0 0\n0 0 1 0\n0 0 0 1\n", "matrix row: \"1 0 0 2,5\" is not 4 finite numbers"},
      {Path("nan.AFF"), nullptr, "translation: \"4 nan 6\" is not 3 finite numbers"},
      {Path("words.MTX"), nullptr, "scaling: \"one one one\" is not 3 finite numbers"},
      {Path("inf_row.aff"), nullptr, "matrix: \"0 inf 1 0\" is not 4 finite numbers"},
  };
  // Filled in the order of the files that have no content but an error: nan.AFF, words.MTX,
  // inf_row.aff. The counter k relies on that order.
  const std::string written[3] = {replace(affine, "4 5 6", "4 nan 6"), replace(affine, "1 1 1", "one one one"),
                                  replace(affine, "0 0 1 0", "0 inf 1 0")};
  int k = 0;
  for (const auto& f : files) {
    // A file with neither content nor an error, missing.mat, is never written, so it is read as a
    // file that does not exist.
    if (f.content != nullptr)
      std::ofstream(f.name) << f.content;
    else if (!f.error.empty())
      std::ofstream(f.name) << written[k++];
  }
  for (const auto& f : files) {
    const std::string& name = f.name;
    // Each bad file is read with no object, with an affine and with a matrix, so the kept and
    // new-object paths both fail cleanly.
    for (Kind existing : {Kind::None, Kind::Affine, Kind::Matrix}) {
      SCOPED_TRACE(name);
      kvrTransformBase* original = MakeKind(existing);
      std::vector<float> before;
      if (original != nullptr) {
        SetSampleMatrix(original, 1.0f);
        before = MapPoints(original);
      }
      kvrTransformBase* t = original;
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      const bool ok = kvr::ReadTransformFromFile(t, name);
      const std::string err = testing::internal::GetCapturedStderr();
      // stdout is discarded, but the capture must still be ended before the next one starts.
      testing::internal::GetCapturedStdout();
      EXPECT_FALSE(ok);
      // The generic reading error is always the last stderr line. A specific line naming the file
      // and the fault may come earlier.
      const std::string last = "error: reading transform file:" + name + "\n";
      ASSERT_GE(err.size(), last.size());
      EXPECT_EQ(err.substr(err.size() - last.size()), last);
      if (!f.error.empty()) {
        EXPECT_NE(err.find("error: " + name + ": " + f.error + "\n"), std::string::npos) << err;
      }
      EXPECT_EQ(t, original);
      EXPECT_EQ(KindOf(t), existing);
      if (original != nullptr) {
        EXPECT_EQ(MapPoints(t), before);
      }
      delete t;
    }
  }
}

// ---- the rows of the local and deformable kinds --------------------------------

// A locally affine transformation with two locals, a ROI and region names.
std::unique_ptr<kvrTransformLocalAffines> SampleLocal(float shift) {
  std::unique_ptr<kvrTransformLocalAffines> t(new kvrTransformLocalAffines());
  SetSampleMatrix(t.get(), shift);
  // Two locals; local 1 is translated so it differs from local 0. shift moves both the global x
  // translation and local 1.
  EXPECT_TRUE(t->SetNoOfLocalAffines(2));
  const float move[4] = {1.0f + shift, -2.0f, 0.5f, 0.0f};
  t->GetLocalAffines()[1]->SetTranslation(move);
  const float from[4] = {-10, -20, -30, 0}, to[4] = {10, 20, 30, 0};
  t->SetWorldRoi(from, to, 3);
  t->SetFileNameOfLocalRegions("left.nii.gz", 0);
  t->SetFileNameOfLocalRegions("right.nii.gz", 1);
  return t;
}

struct FamilyCase {
  const char* file;
  Kind existing;
  Kind expected;
  bool kept;  // the caller's object is the one read
};

TEST_F(TransformFactoryTest, LocalAndDeformableRowsCreateOrKeepTheirClass) {
  // An .affs file, whatever its case, always gives the local class. A matrix or affine the caller
  // holds is replaced, and only an existing local object is kept.
  const FamilyCase cases[] = {
      {"l1.affs", Kind::None, Kind::Local, false},   {"l2.AFFS", Kind::Matrix, Kind::Local, false},
      {"l3.Affs", Kind::Affine, Kind::Local, false}, {"l4.aFfS", Kind::Local, Kind::Local, true},
  };
  const std::unique_ptr<kvrTransformLocalAffines> saved = SampleLocal(0.0f);
  for (const FamilyCase& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string file = Path(c.file);
    ASSERT_TRUE(kvr::SaveTransform(saved.get(), file.c_str()));
    const std::unique_ptr<kvrTransformBase> owner = ReadChecked(file, c.existing, c.expected, c.kept);
    ASSERT_NE(owner, nullptr);
    kvrTransformBase* t = owner.get();
    // The file as the class reads it (the global matrix is rebuilt from its
    // parameters), and the locals, ROI and names as saved.
    kvrTransformLocalAffines direct;
    // A direct read by the class is the reference, because the global matrix is rebuilt from the
    // parameters on reading rather than taken from the sample as saved.
    ASSERT_TRUE(direct.SetTransformFromFile(file.c_str()));
    EXPECT_EQ(t->GetPrintString(), direct.GetPrintString());
    const std::string text = t->GetPrintString(), savedText = saved->GetPrintString();
    const std::string count = "# No. of Local Affine Transformations #";
    // Compares from the local-count header onward, so the locals, the region of interest and the
    // names must match the saved text exactly.
    EXPECT_EQ(text.substr(text.find(count)), savedText.substr(savedText.find(count)));
    ExpectSameMapping(static_cast<kvrTransformLocalAffines*>(t)->GetLocalAffines()[1],
                      saved->GetLocalAffines()[1], 1e-5f);
    EXPECT_EQ(t->GetTransformFileName(), file);
  }
}

// A free-form deformation on a 4 x 4 x 4 grid (10 mm) with one moved point.
std::unique_ptr<kvrTransformFFD> SampleFFD() {
  std::unique_ptr<kvrTransformFFD> f(new kvrTransformFFD());
  f->SetDimension(3);
  // Four control points per axis at 10 mm; the fourth axis has one point.
  EXPECT_TRUE(f->MallocForControlPoints(4, 10.0f, 4, 10.0f, 4, 10.0f, 1, 1.0f));
  const float offset[4] = {1.5f, -2.0f, 0.5f, 0.0f};
  // Moves a single control point, so a read that lost offsets would differ from the sample.
  f->SetOffsetOfCtrPnts(offset, 1, 2, 1, 0);
  return f;
}

// Writes the sample deformation as text (".ffd") or as a 4-D float image.
bool WriteSampleFFD(const std::string& name) {
  // Verbosity is silenced while writing. The Restore destructor puts it back on every return path,
  // including the early return for text.
  const int verbosity = glbVerboseOutput;
  glbVerboseOutput = 0;
  const std::unique_ptr<kvrTransformFFD> f = SampleFFD();
  struct Restore {
    int v;
    ~Restore() { glbVerboseOutput = v; }
  } restore{verbosity};
  // Only an FFD extension is written as text. Every other name is written as a 4-D float image
  // converted from the grid.
  std::string e = kvr::GetExtension(name);
  kvr::case_upper(e);
  if (e == "FFD") return kvr::SaveTransform(f.get(), name.c_str());
  kvrImageDataT<float> image;
  return f->ConvertBetweenImage(image, true) && kvr::SaveImage<float>(&image, KVR_TYPE_FLOAT, name);
}

struct DeformableCase {
  const char* file;
  Kind existing;
  bool kept;
};

TEST_F(TransformFactoryTest, FreeFormRowsReadTextAndImageFiles) {
  // An existing FFD object is kept for both the image and the text forms, while a matrix or local
  // object is replaced.
  const DeformableCase cases[] = {{"d1.ffd", Kind::None, false},  {"d2.FFD", Kind::Matrix, false},
                                  {"d3.nii", Kind::None, false},  {"d4.gipl", Kind::FFD, true},
                                  {"d5.Ffd", Kind::Local, false}, {"d6.nii", Kind::FFD, true}};
  const std::unique_ptr<kvrTransformFFD> sample = SampleFFD();
  for (const DeformableCase& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string file = Path(c.file);
    ASSERT_TRUE(WriteSampleFFD(file));
    const std::unique_ptr<kvrTransformBase> owner = ReadChecked(file, c.existing, Kind::FFD, c.kept);
    ASSERT_NE(owner, nullptr);
    kvrTransformBase* t = owner.get();
    EXPECT_EQ(t->GetTransformType(), "FFD");
    ASSERT_EQ(t->GetNoParameters(), sample->GetNoParameters());
    // Each parameter must be within 1e-5 of the sample, for the text and the image forms alike.
    for (int i = 0; i < t->GetNoParameters(); ++i) EXPECT_NEAR(t->GetParameters(i), sample->GetParameters(i), 1e-5f) << i;
  }
  // "FFDMI" names the class, but such a file is neither text nor an image:
  // the read fails and the caller's object stays.
  kvrTransformBase* t = nullptr;
  testing::internal::CaptureStdout();
  // The name "ffdmi" creates a free-form object, yet a file with that extension is refused when
  // read below.
  EXPECT_TRUE(kvr::NewTransformFromTypeName(t, "ffdmi"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "success: new transform FFDMI\n");
  EXPECT_EQ(KindOf(t), Kind::FFD);
  delete t;
  const std::string mi = Path("d7.ffdmi");
  ASSERT_TRUE(kvr::SaveTransform(sample.get(), mi.c_str()));
  kvrTransformBase* m = new kvrTransformMatrix();
  SetSampleMatrix(m, 0.0f);
  const std::vector<float> before = MapPoints(m);
  kvrTransformBase* const kept = m;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The read fails, and the caller's matrix keeps both its address and its mapping.
  EXPECT_FALSE(kvr::ReadTransformFromFile(m, mi));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("error: reading transform file:" + mi), std::string::npos);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(m, kept);
  EXPECT_EQ(MapPoints(m), before);
  delete m;
}

TEST_F(TransformFactoryTest, FieldRowReadsDisplacementFieldFiles) {
  // A 5 x 4 x 3 field (2 mm) with a few displacements, saved as "f.FLD" and
  // its three images; the text names the images, so copies of it under other
  // names read the same field.
  kvrTransformFields field;
  kvrImageInfo info;
  const int size[4] = {5, 4, 3, 1};
  const float spacing[4] = {2.0f, 2.0f, 2.0f, 1.0f};
  ASSERT_TRUE(field.NewTransformImages(3, size, spacing, &info));
  // Every seventh parameter gets 0.25·(i % 11) − 1, a value from −1 to 1.5.
  for (int i = 0; i < field.GetNoParameters(); i += 7) field.SetParameterValue(i, 0.25f * (i % 11) - 1.0f);
  glbVerboseOutput = 0;
  // Saved under the base name "f". This writes f.FLD, and the scratch names below cover its three
  // component images.
  ASSERT_TRUE(field.SaveTransform2Disc(dir_ + "/f"));
  glbVerboseOutput = 1;
  // The returned names are discarded.
  for (const char* n : {"f.FLD", "f_x.nii.gz", "f_y.nii.gz", "f_z.nii.gz"}) Path(n);
  const std::string text = ReadFile(Path("f.FLD"));
  const DeformableCase cases[] = {{"f.FLD", Kind::None, false}, {"f2.fld", Kind::Matrix, false},
                                  {"f3.Fld", Kind::Field, true}, {"f4.FLD", Kind::FFD, false}};
  for (const DeformableCase& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string file = Path(c.file);
    // The copies hold the same text, so they name the same three images and read the same field.
    if (std::string(c.file) != "f.FLD") std::ofstream(file) << text;
    const std::unique_ptr<kvrTransformBase> owner = ReadChecked(file, c.existing, Kind::Field, c.kept);
    ASSERT_NE(owner, nullptr);
    kvrTransformBase* t = owner.get();
    EXPECT_EQ(t->GetTransformType(), "FLD");
    ASSERT_EQ(t->GetNoParameters(), field.GetNoParameters());
    // Exact equality: a field read must reproduce every displacement without rounding.
    for (int i = 0; i < t->GetNoParameters(); ++i) EXPECT_EQ(t->GetParameters(i), field.GetParameters(i)) << i;
  }
}

TEST_F(TransformFactoryTest, AFailedReadOfALocalFormChangesNothing) {
  const std::string text = SampleLocal(0.0f)->GetPrintString();
  const std::string cut = Path("cut.affs"), affine = Path("affine.affs"), empty = Path("empty.AFFS");
  // The text is cut just before the second region's name, so the file is incomplete.
  std::ofstream(cut) << text.substr(0, text.rfind("# 1th region file name #"));  // a name missing
  kvrTransformAffine plain;
  // Plain affine text under an .affs name is refused as well.
  std::ofstream(affine) << plain.GetPrintString();
  std::ofstream(empty) << "";
  for (const std::string& name : {cut, affine, empty, Path("missing.affs")}) {
    for (Kind existing : {Kind::None, Kind::Matrix, Kind::Local}) {
      SCOPED_TRACE(name);
      kvrTransformBase* original = MakeKind(existing);
      std::string before;
      if (existing == Kind::Local) {
        kvrTransformBase* p = original;
        // Clones a shift-2 sample into the existing object, so that any change by the failed read
        // would show in its printed text.
        SampleLocal(2.0f)->CloneTo(p);
      }
      if (original != nullptr) before = original->GetPrintString();
      kvrTransformBase* t = original;
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      EXPECT_FALSE(kvr::ReadTransformFromFile(t, name));
      const std::string err = testing::internal::GetCapturedStderr();
      testing::internal::GetCapturedStdout();
      EXPECT_NE(err.find("error: reading transform file:" + name + "\n"), std::string::npos);
      EXPECT_EQ(t, original);
      EXPECT_EQ(KindOf(t), existing);
      if (original != nullptr) {
        EXPECT_EQ(t->GetPrintString(), before);
      }
      delete t;
    }
  }
}

// ---- saving -----------------------------------------------------------------

TEST_F(TransformFactoryTest, SaveWritesTheTextFormUnderExactlyTheGivenName) {
  // The save uses the name given, with or without an extension, and never appends ".AFF".
  for (Kind kind : {Kind::Affine, Kind::Matrix}) {
    std::unique_ptr<kvrTransformBase> t(MakeKind(kind));
    SetSampleMatrix(t.get(), 0.5f);
    for (const char* name : {"out.txt", "out.mat", "out"}) {
      SCOPED_TRACE(name);
      const std::string file = Path(name);
      // The old content is longer than empty, so a save that did not truncate the file would leave
      // it behind.
      std::ofstream(file) << "old content that is longer than nothing at all\n";
      testing::internal::CaptureStderr();
      EXPECT_TRUE(kvr::SaveTransform(t.get(), file.c_str()));
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
      EXPECT_EQ(ReadFile(file), t->GetPrintString());
      EXPECT_FALSE(std::ifstream(file + ".AFF").good());
    }
  }
}

// The position of the first `mark` between two digits; npos when none.
size_t BetweenDigits(const std::string& s, char mark) {
  // i starts at 1 and stops one before the end, so both neighbours exist: in "2,5" the comma at
  // position 1 is found.
  for (size_t i = 1; i + 1 < s.size(); ++i)
    if (s[i] == mark && std::isdigit(static_cast<unsigned char>(s[i - 1])) &&
        std::isdigit(static_cast<unsigned char>(s[i + 1])))
      return i;
  return std::string::npos;
}

// A caller in a decimal-comma locale writes and reads every transformation
// text exactly as in the C locale; a text holding a decimal comma is refused.
TEST_F(TransformFactoryTest, EveryTextFormInADecimalCommaLocale) {
  struct Form {
    std::string name;  // the save name, which is the file written
    std::unique_ptr<kvrTransformBase> transform;
  };
  std::vector<Form> forms;
  auto affine = std::make_unique<kvrTransformAffine>(3);
  SetSampleMatrix(affine.get(), 0.5f);
  const float centre[3] = {1.25f, -2.5f, 0.75f};
  affine->SetCenter(centre);
  forms.push_back({"a.AFF", std::move(affine)});
  auto matrix = std::make_unique<kvrTransformMatrix>();
  SetSampleMatrix(matrix.get(), 0.25f);
  auto plain = std::make_unique<kvrTransformMatrix>();
  SetSampleMatrix(plain.get(), -0.125f);
  forms.push_back({"m.MTX", std::move(matrix)});
  forms.push_back({"p.mat", std::move(plain)});
  forms.push_back({"l.AFFS", SampleLocal(0.5f)});
  forms.push_back({"d.FFD", SampleFFD()});
  auto field = std::make_unique<kvrTransformFields>();
  kvrImageInfo info;
  const int size[4] = {5, 4, 3, 1};
  const float spacing[4] = {2.5f, 2.0f, 1.5f, 1.0f};
  ASSERT_TRUE(field->NewTransformImages(3, size, spacing, &info));
  for (int i = 0; i < field->GetNoParameters(); i += 7) field->SetParameterValue(i, 0.25f * (i % 11) - 1.0f);
  forms.push_back({"f.FLD", std::move(field)});
  // Registers the three images the field save writes.
  for (const char* n : {"f_x.nii.gz", "f_y.nii.gz", "f_z.nii.gz"}) Path(n);

  // In the C locale: each text as written, and as read back and printed.
  glbVerboseOutput = 0;
  std::vector<std::string> written, readBack;
  for (const Form& f : forms) {
    const std::string file = Path(f.name);
    ASSERT_TRUE(f.transform->SaveTransform2Disc(file)) << f.name;
    written.push_back(ReadFile(file));
    kvrTransformBase* t = nullptr;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(kvr::ReadTransformFromFile(t, file)) << f.name;
    testing::internal::GetCapturedStdout();
    std::unique_ptr<kvrTransformBase> owner(t);
    readBack.push_back(t->GetPrintString());
    // The file is removed so the comma-locale save must create it again.
    ASSERT_EQ(std::remove(file.c_str()), 0);
  }

  kvrtest::DecimalCommaLocale comma;
  // From here on, the number formatting of the process follows a decimal-comma locale.
  ASSERT_TRUE(comma.Active()) << comma.Error();
  for (std::size_t k = 0; k < forms.size(); ++k) {
    const Form& f = forms[k];
    SCOPED_TRACE(f.name);
    const std::string file = Path(f.name);
    ASSERT_TRUE(f.transform->SaveTransform2Disc(file));
    const std::string text = ReadFile(file);
    EXPECT_EQ(text, written[k]);
    // No comma sits between two digits, so no number was written with a decimal comma.
    EXPECT_EQ(BetweenDigits(text, ','), std::string::npos);
    kvrTransformBase* t = nullptr;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = kvr::ReadTransformFromFile(t, file);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::GetCapturedStdout();
    std::unique_ptr<kvrTransformBase> owner(t);
    ASSERT_TRUE(ok);
    EXPECT_EQ(t->GetPrintString(), readBack[k]);

    // The same text with one decimal comma, and with a header of "3,0".
    std::vector<std::string> commaTexts;
    // The first point between digits becomes a comma. A text that begins with the dimension header
    // also gets a "3,0" variant: substr(14) skips "#dimension#\n3\n", which is 14 characters.
    const size_t point = BetweenDigits(text, '.');
    if (point != std::string::npos) commaTexts.push_back(text.substr(0, point) + "," + text.substr(point + 1));
    if (text.rfind("#dimension#\n3\n", 0) == 0) commaTexts.push_back("#dimension#\n3,0\n" + text.substr(14));
    // Every form must yield at least one bad text, or the refusal would go unchecked for it.
    EXPECT_FALSE(commaTexts.empty());
    for (const std::string& bad : commaTexts) {
      const std::string badFile = Path("comma_" + f.name);
      std::ofstream(badFile, std::ios::binary) << bad;
      kvrTransformBase* r = nullptr;
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      EXPECT_FALSE(kvr::ReadTransformFromFile(r, badFile)) << bad.substr(0, 120);
      const std::string err = testing::internal::GetCapturedStderr();
      testing::internal::GetCapturedStdout();
      EXPECT_NE(err.find("error: " + badFile + ": "), std::string::npos) << err;
      // A failed read into a null pointer leaves it null.
      EXPECT_EQ(r, nullptr);
      delete r;
    }
  }
}

// Every value a text form holds, in its order: the parameters, the matrix of
// an affine, the region and the locals of local affines, the grid of a
// free-form deformation.
std::vector<float> HeldValues(const kvrTransformBase* t) {
  std::vector<float> v;
  for (int i = 0; i < t->GetNoParameters(); ++i) v.push_back(t->GetParameters(i));
  // A matrix object also passes this cast, so both classes contribute the matrix block and the
  // decomposed parameters.
  if (const auto* a = dynamic_cast<const kvrTransformAffine*>(t)) {
    const float* m = a->GetMatrixPointer();
    v.insert(v.end(), m, m + 16);
    float c[4], r[4], s[4], tr[4], xy[2], yz[2], zx[2];
    a->GetCenterValue(c);
    a->GetRotationValue(r);
    a->GetScalingValue(s);
    a->GetTranslationValue(tr);
    a->GetSkewValue(xy, yz, zx);
    for (const float* p : {c, r, s, tr}) v.insert(v.end(), p, p + 3);
    for (const float* p : {xy, yz, zx}) v.insert(v.end(), p, p + 2);
  }
  if (const auto* l = dynamic_cast<const kvrTransformLocalAffines*>(t)) {
    float from[4], to[4];
    l->GetWorldRoi(from, to);
    v.insert(v.end(), from, from + 4);
    v.insert(v.end(), to, to + 4);
    for (int i = 0; i < l->GetNoLocalAffines(); ++i) {
      // Each local's values come from the same function, so an affine's full value set is compared
      // per local.
      const std::vector<float> local = HeldValues(l->GetLocalAffines()[i]);
      v.insert(v.end(), local.begin(), local.end());
    }
  }
  if (const auto* f = dynamic_cast<const kvrTransformFFD*>(t)) {
    const kvrImageInfo* g = f->GetOrientationImageInfo();
    v.insert(v.end(), g->fSpacing, g->fSpacing + 3);
    // The grid's spacing and the quaternion and offset fields of its orientation.
    v.insert(v.end(), {g->fQf, g->fQb, g->fQc, g->fQd, g->fQx, g->fQy, g->fQz});
  }
  return v;
}

// Values six decimals do not hold: thirds, sevenths, 1e-7, -0.1, one unit in
// the last place off 1, large values.
const float kAwkward[] = {1.0f / 3.0f, 1e-7f,          -0.1f,         1234.5677f, -1e-7f, 0.99999994f,
                          1.0f / 7.0f, -13.2009277f,   2.5e-8f,       -1.0f / 3.0f, 1.0000001f, 98765.43f,
                          7.0000005f,  0.12345678f,    -1.17549435e-38f, 3.0e-12f};

TEST_F(TransformFactoryTest, EveryTextFormReadsBackToTheValuesWritten) {
  // The index wraps around the sixteen awkward values.
  const auto awkward = [](int i) { return kAwkward[i % (sizeof(kAwkward) / sizeof(kAwkward[0]))]; };
  const auto matrix = [&](kvrTransformMatrix* t, int from) {
    float m[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (int i = 0; i < 12; ++i) m[i] = awkward(from + i);
    // Adds 1 to entries 0, 5 and 10, the diagonal, to keep the matrix invertible.
    for (int d = 0; d < 3; ++d) m[5 * d] += 1.0f;  // invertible
    EXPECT_TRUE(t->SetTransformFromMatrix(m, nullptr, 1e-7f));
  };
  const auto parameters = [&](kvrTransformAffine* t, int from) {
    float p[7][3];
    for (int k = 0; k < 7; ++k)
      for (int a = 0; a < 3; ++a) p[k][a] = awkward(from + 3 * k + a);
    // A scaling becomes 1 + s/8, so even the largest awkward value leaves it far from 0.
    for (float& s : p[2]) s = 1.0f + s / 8.0f;  // scalings away from 0
    t->SetCenter(p[0]);
    t->SetRotation(p[1]);
    t->SetScaling(p[2]);
    t->SetTranslation(p[3]);
    t->SetSkewxy(p[4]);
    t->SetSkewyz(p[5]);
    t->SetSkewzx(p[6]);
  };
  struct Form {
    const char* name;
    std::unique_ptr<kvrTransformBase> transform;
  };
  std::vector<Form> forms;
  // Each of the four matrices starts at a different awkward offset (0 to 3), so their values
  // differ.
  for (const char* name : {"m.mat", "m.MATRIX", "m.AFF", "m.MTX"}) {
    auto t = std::make_unique<kvrTransformMatrix>();
    matrix(t.get(), static_cast<int>(forms.size()));
    forms.push_back({name, std::move(t)});
  }
  auto affine = std::make_unique<kvrTransformAffine>(3);
  parameters(affine.get(), 1);
  forms.push_back({"a.AFF", std::move(affine)});
  auto local = SampleLocal(0.0f);
  parameters(local.get(), 2);
  parameters(local->GetLocalAffines()[0], 3);
  parameters(local->GetLocalAffines()[1], 4);
  float from[4], to[4];
  for (int a = 0; a < 4; ++a) {
    from[a] = -100.0f - awkward(a);
    to[a] = 100.0f + awkward(a + 5);
  }
  local->SetWorldRoi(from, to, 3);
  forms.push_back({"l.AFFS", std::move(local)});
  auto ffd = std::make_unique<kvrTransformFFD>();
  ffd->SetDimension(3);
  ASSERT_TRUE(ffd->MallocForControlPoints(3, 10.0f / 3.0f, 3, 0.7f, 3, 1.1f, 1, 1.0f));
  for (int i = 0; i < ffd->GetNoParameters(); ++i) ffd->SetParameterValue(i, awkward(i));
  forms.push_back({"d.FFD", std::move(ffd)});

  glbVerboseOutput = 0;
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    const std::string file = Path(f.name);
    ASSERT_TRUE(f.transform->SaveTransform2Disc(file));
    // Read as the writer's class reads it (kvralign's matrix reads affine
    // text into itself).
    kvrTransformBase* t = KindOf(f.transform.get()) == Kind::Matrix ? new kvrTransformMatrix() : nullptr;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = kvr::ReadTransformFromFile(t, file);
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    std::unique_ptr<kvrTransformBase> owner(t);
    ASSERT_TRUE(ok) << err;
    const std::vector<float> written = HeldValues(f.transform.get()), read = HeldValues(t);
    ASSERT_EQ(read.size(), written.size());
    // memcmp compares float bits, so even a one-unit difference in the last place fails.
    for (std::size_t i = 0; i < read.size(); ++i)
      EXPECT_EQ(std::memcmp(&read[i], &written[i], sizeof(float)), 0)
          << "value " << i << ": written " << kvr::FormatC("%.9g", written[i]) << ", read "
          << kvr::FormatC("%.9g", read[i]);
  }
}

// The text with every number after its header in six decimals, as earlier
// versions wrote it.
std::string InSixDecimals(const std::string& text) {
  std::istringstream in(text);
  std::string out, line;
  for (int n = 0; std::getline(in, line); ++n) {
    // The first four lines, empty lines and header lines are copied unchanged. Every other field
    // is parsed and rewritten with %f, six decimals, tab-separated.
    if (n < 4 || line.empty() || line[0] == '#') {
      out += line + "\n";
      continue;
    }
    std::istringstream fields(line);
    std::string field;
    while (fields >> field) out += kvr::FormatC("%f\t", kvr::StrToDoubleC(field.c_str(), nullptr));
    out += "\n";
  }
  return out;
}

// A matrix transformation, and an affine, read the matrix block of an affine
// text as it is written where the parameters read are exactly that block
// decomposed (the text a matrix writes); any other text by its parameters:
// six decimals, parameters changed by hand (the block left as it was).
TEST_F(TransformFactoryTest, AMatrixTakesTheBlockOfTheAffineTextItWrote) {
  kvrTransformMatrix written;
  float m[16] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
  // The identity plus a sixteenth of each awkward value.
  for (int i = 0; i < 12; ++i) m[i] += kAwkward[i] / 16.0f;
  const float centre[3] = {12.5f, -7.0f / 3.0f, 40.1f};
  ASSERT_TRUE(written.SetTransformFromMatrix(m, centre, 1e-7f));
  const std::string text = written.GetPrintString();
  const std::string translation = "#translation#\n";
  const std::size_t at = text.find(translation) + translation.size();
  // Only the translation line is replaced by "5 -6 7". The matrix block stays as written, so it no
  // longer matches the parameters.
  const std::string edited = text.substr(0, at) + "5 -6 7" + text.substr(text.find('\n', at));
  struct Case {
    const char* name;
    std::string text;
    bool block;  // the block as written, or the parameters as an affine composes them
  } cases[] = {{"written.AFF", text, true}, {"six.AFF", InSixDecimals(text), false}, {"edited.AFF", edited, false}};
  glbVerboseOutput = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Path(c.name);
    std::ofstream(file, std::ios::binary) << c.text;
    kvrTransformMatrix read;
    kvrTransformAffine affine;
    ASSERT_TRUE(read.SetTransformFromFile(file.c_str()));
    ASSERT_TRUE(affine.SetTransformFromFile(file.c_str()));
    // For the text as written, the exact block the matrix was set from. Otherwise, the matrix an
    // affine composes from the parameters read.
    const float* expected = c.block ? written.GetMatrixPointer() : affine.GetMatrixPointer();
    for (int i = 0; i < 16; ++i) EXPECT_EQ(read.GetMatrixPointer()[i], expected[i]) << i;
    // An affine takes the block of such a text too: the matrix it was
    // written from, not the one its parameters compose.
    if (c.block) {
      for (int i = 0; i < 16; ++i) EXPECT_EQ(affine.GetMatrixPointer()[i], expected[i]) << i;
    }
  }
  // The block and the matrix the parameters compose differ, so the cases
  // tell the two readings apart.
  kvrTransformAffine composed;
  // An affine set from the same matrix and centre composes a block that differs from the stored
  // one in at least one entry, which makes the cases distinguishable.
  ASSERT_TRUE(composed.SetTransformFromMatrix(m, centre, 1e-7f));
  bool differ = false;
  for (int i = 0; i < 12; ++i) differ = differ || written.GetMatrixPointer()[i] != composed.GetMatrixPointer()[i];
  EXPECT_TRUE(differ);
}

TEST_F(TransformFactoryTest, SaveReportsWhatItCannotWrite) {
  kvrTransformMatrix m;
  const std::string unwritable = dir_ + "/no_such_folder/out.txt";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(kvr::SaveTransform(&m, unwritable.c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: save to file name " + unwritable + " fail! \n");

  testing::internal::CaptureStderr();
  // A folder path cannot be opened as a file, so it fails with the same message.
  EXPECT_FALSE(kvr::SaveTransform(&m, dir_.c_str()));  // a folder, not a file
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: save to file name " + dir_ + " fail! \n");

  const std::string file = Path("never.txt");
  // For a null or empty name, and for a null transformation, only the "error: " prefix of the
  // output is checked.
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(kvr::SaveTransform(&m, name));
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("error: ", 0), 0u);
  }
  testing::internal::CaptureStderr();
  EXPECT_FALSE(kvr::SaveTransform(nullptr, file.c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("error: ", 0), 0u);
  // None of the failed saves created the file.
  EXPECT_FALSE(std::ifstream(file).good());
}

}  // namespace
