// A caller of the kvr library: registers the example head pair through the
// generic front end kvr::reg_option, reads the transformation it wrote back
// through the transformation factory, maps points and resamples the source
// through it, and compares both with the pair's known map.
//
//   kvr_example_register [HEAD3D_FOLDER [SAVE_NAME]]
//
// HEAD3D_FOLDER holds t1.nii.gz, t1_moved.nii.gz and t1_moved.truth.txt
// (default examples/head3d); the results go to SAVE_NAME.AFF and
// SAVE_NAME_truth.mat (default head3d_affine), whose folder must exist.
// Status 0 when every step worked, 1 otherwise.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kvrConsole.h"
#include "kvrImageDataT.h"
#include "kvrImageIO.h"
#include "kvrImageTransformByList.h"
#include "kvrRegOption.h"
#include "kvrResultNames.h"
#include "kvrTransformBase.h"
#include "kvrTransformFactory.h"

namespace {

int Fail(const std::string& what) {
  std::fprintf(stderr, "error: %s\n", what.c_str());
  return 1;
}

// The known map (four rows of four numbers after '#' comments) as a plain
// matrix file, which the factory reads like any transformation file.
bool WriteKnownMap(const std::string& truth, const std::string& matrixFile) {
  std::ifstream in(truth);
  std::ofstream out(matrixFile);
  int rows = 0;
  for (std::string line; rows < 4 && std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream values(line);
    double v[4];
    if (!(values >> v[0] >> v[1] >> v[2] >> v[3])) return false;
    out << v[0] << '\t' << v[1] << '\t' << v[2] << '\t' << v[3] << '\n';
    ++rows;
  }
  out.close();
  return rows == 4 && !out.fail();
}

std::unique_ptr<kvrTransformBase> Read(const std::string& file) {
  kvrTransformBase* t = nullptr;
  if (!kvr::ReadTransformFromFile(t, file)) return nullptr;
  return std::unique_ptr<kvrTransformBase>(t);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "examples/head3d";
  const std::string save = argc > 2 ? argv[2] : "head3d_affine";
  const std::string targetFile = folder + "/t1.nii.gz", sourceFile = folder + "/t1_moved.nii.gz";
  // The files it writes are checked before the work (a save name with no file
  // name, a folder that does not exist, a name that is a folder or an input
  // image).
  if (!kvr::CheckSaveName(save) || !kvr::CheckResultNames({save + ".AFF", save + "_truth.mat"}, {targetFile, sourceFile})) return 1;

  // 1. Register: the affine kind (the default is rigid) on a quick two-level
  //    schedule; only the transformation is written.
  std::vector<std::string> args = {"register_head", "-target", targetFile, "-source", sourceFile, "-aff",
                                   "-o", save, "-notsaveimage", "-Reg", "2", "-sub", "10", "10", "10",
                                   "-sub", "6", "6", "6", "-steps", "10", "8", "-length", "0.5", "1",
                                   "-linesearch", "1"};
  std::vector<char*> argvReg;
  for (std::string& a : args) argvReg.push_back(&a[0]);
  glbVerboseOutput = 0;
  const int status = kvr::reg_option(static_cast<int>(argvReg.size()), argvReg.data());
  if (status != 0) return Fail("the registration ended with status " + std::to_string(status));

  // 2. Read the result and the known map back through the factory.
  if (!WriteKnownMap(folder + "/t1_moved.truth.txt", save + "_truth.mat"))
    return Fail("cannot convert " + folder + "/t1_moved.truth.txt");
  const std::unique_ptr<kvrTransformBase> found = Read(save + ".AFF"), known = Read(save + "_truth.mat");
  if (!found || !known) return Fail("cannot read the transformations back");

  kvrImageDataT<short> target, source;
  if (!kvr::OpenImageSafe(&target, targetFile) || !kvr::OpenImageSafe(&source, sourceFile))
    return Fail("cannot read the images");

  // 3. Map points: the target's centre, then every second voxel of the head
  //    (intensity above 20); target world (mm) to source world (mm).
  const int* size = target.GetImageInfo()->iSize;
  float centre[4] = {(size[0] - 1) / 2.0f, (size[1] - 1) / 2.0f, (size[2] - 1) / 2.0f, 0.0f};
  target.ImageToWorld(centre);
  float a[4], b[4];
  found->TransformWorldToWorld(centre, a);
  known->TransformWorldToWorld(centre, b);
  std::printf("target centre (%.2f, %.2f, %.2f) mm maps to (%.2f, %.2f, %.2f) mm; known map: (%.2f, %.2f, %.2f)\n",
              centre[0], centre[1], centre[2], a[0], a[1], a[2], b[0], b[1], b[2]);
  double sum = 0.0;
  long count = 0;
  for (int z = 0; z < size[2]; z += 2)
    for (int y = 0; y < size[1]; y += 2)
      for (int x = 0; x < size[0]; x += 2) {
        if (target.GetPixelGreyscale(x, y, z) <= 20) continue;
        float p[4] = {float(x), float(y), float(z), 0.0f};
        target.ImageToWorld(p);
        found->TransformWorldToWorld(p, a);
        known->TransformWorldToWorld(p, b);
        sum += std::sqrt(double(a[0] - b[0]) * (a[0] - b[0]) + double(a[1] - b[1]) * (a[1] - b[1]) +
                         double(a[2] - b[2]) * (a[2] - b[2]));
        ++count;
      }
  if (count == 0) return Fail("the target has no head voxels");
  std::printf("mean distance to the known map over the head: %.4f mm (%ld points)\n", sum / count, count);

  // 4. Resample the source onto the target grid (linear, 0 outside) through
  //    the result, through the known map and through no map at all, and
  //    compare each with the target over the head.
  auto resample = [&source, &target](const kvrTransformBase* t) {
    kvrImageDataT<short> out = target;  // the target's grid
    const kvrTransformBase* list[1] = {t};
    kvr::BackwardTransformImageByList(&out, &source, list, t != nullptr ? 1 : 0, 1, true, 0);
    return out;
  };
  auto difference = [&target](const kvrImageDataT<short>& image) {
    double d = 0.0;
    long n = 0;
    for (std::int64_t i = 0; i < target.GetNumberOfPixels(); ++i)
      if (target.GetImageData()[i] > 20) {
        d += std::fabs(double(image.GetImageData()[i]) - target.GetImageData()[i]);
        ++n;
      }
    return n > 0 ? d / n : 0.0;
  };
  std::printf("mean |resampled source - target| over the head: through the result %.2f, through the known map "
              "%.2f, unregistered %.2f\n",
              difference(resample(found.get())), difference(resample(known.get())), difference(resample(nullptr)));
  return 0;
}
