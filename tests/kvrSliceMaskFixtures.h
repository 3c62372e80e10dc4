#pragma once
// Masks and images beside the example slices that a front end must refuse or
// take before the run (the mask's plane, a plain 2-D mask, a profile), written
// into a scratch folder:
//   placed_mask.nii.gz, placed_moved.nii.gz, placed_target.nii.gz
//                          the slice mask, the moved slice and the target
//                          (where given) placed 40 mm above the origin
//   mask_5mm.nii.gz        the placed mask, its plane 5 mm along the normal
//   mask_tilted30.nii.gz   the placed mask turned 30 degrees about x through
//                          the slice's centre
//   mask_plain.nii.gz      the slice mask as a plain 2-D file (dim[0] 2, no
//                          placement) of the slice's size
//   mask_plain_small.nii.gz  the same cut to 100 x 100 pixels
//   source_tilted20.nii.gz the placed moved slice turned 20 degrees about x
//   profile.nii.gz         row 128 of the moved slice (221 x 1 x 1)
//   mask_empty.nii.gz      the slice mask holding 0 everywhere
#include <algorithm>
#include <string>

#include "kvrImageDataT.h"
#include "kvrImageIO.h"
#include "kvrPlacedSlicePair.h"

namespace kvrtest {

// `image`'s header turned by `degrees` about the x axis through its centre
// voxel and moved `lift` mm along z.
inline void TurnSliceHeader(kvrImageDataT<short>& image, double degrees, double lift) {
  kvrImageInfo info = *image.GetImageInfo();
  double R[3][3];
  const double x[3] = {1, 0, 0};
  PlacedSlicePairs::Rotation(x, degrees, R);
  float c[4] = {(info.iSize[0] - 1) * 0.5f, (info.iSize[1] - 1) * 0.5f, 0, 0};
  info.ImageToWorld(c);
  double m[3][4];
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 4; ++k) m[r][k] = info.fImageToWorldMatrix[r][k];
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) info.fImageToWorldMatrix[r][k] = static_cast<float>(R[r][0] * m[0][k] + R[r][1] * m[1][k] + R[r][2] * m[2][k]);
    // p -> c + R (p - c) + lift z
    double t = c[r] + (r == 2 ? lift : 0.0);
    for (int k = 0; k < 3; ++k) t += R[r][k] * (m[k][3] - c[k]);
    info.fImageToWorldMatrix[r][3] = static_cast<float>(t);
  }
  info.UpdateOrientationInfo(3);
  image.SetImageInfo(&info);
}

// Writes the files above into `folder` from the mask and the moved slice.
inline bool WriteSliceMaskFixtures(const std::string& folder, const std::string& mask, const std::string& moved,
                                   const std::string& target = "") {
  kvrImageDataT<short> m, s, t;
  if (!kvr::OpenImageSafe(&m, mask) || !kvr::OpenImageSafe(&s, moved)) return false;
  if (!target.empty() && !kvr::OpenImageSafe(&t, target)) return false;
  // The example slices have no placement (pictures, whose masks are taken on
  // their pixels): the masks off their planes are made beside copies placed
  // 40 mm above the origin.
  kvrImageDataT<short> placedMask = m, placedMoved = s, placedTarget = t;
  for (kvrImageDataT<short>* image : {&placedMask, &placedMoved, &placedTarget})
    if (!image->IsEmpty()) TurnSliceHeader(*image, 0.0, 40.0);
  kvrImageDataT<short> off = placedMask, tilted = placedMask, source = placedMoved, empty = m;
  std::fill(empty.GetImageData(), empty.GetImageData() + empty.GetNumberOfPixels(), short(0));
  TurnSliceHeader(off, 0.0, 5.0);
  TurnSliceHeader(tilted, 30.0, 0.0);
  TurnSliceHeader(source, 20.0, 0.0);
  kvrImageDataT<short> small;
  const int n[4] = {100, 100, 1, 1};
  const float spacing[4] = {1, 1, 1, 1};
  kvrImageInfo blank;
  if (!small.NewImage(2, n, spacing, &blank)) return false;
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 100; ++x) small.SetPixelByGreyscale(x, y, 0, 0, m.GetPixelGreyscale(x + 60, y + 80, 0));
  kvrImageDataT<short> profile;
  const int pn[4] = {s.GetImageSize()[0], 1, 1, 1};
  kvrImageInfo sinfo = *s.GetImageInfo();
  if (!profile.NewImage(3, pn, s.GetImageSpacing(), &sinfo)) return false;
  for (int x = 0; x < pn[0]; ++x) profile.SetPixelByGreyscale(x, 0, 0, 0, s.GetPixelGreyscale(x, 128, 0));
  const auto save = [&](kvrImageDataT<short>& image, const char* name) {
    return kvr::SaveImage<short>(&image, 15, folder + "/" + name);
  };
  return save(placedMask, "placed_mask.nii.gz") && save(placedMoved, "placed_moved.nii.gz") &&
         (t.IsEmpty() || save(placedTarget, "placed_target.nii.gz")) &&
         save(off, "mask_5mm.nii.gz") && save(tilted, "mask_tilted30.nii.gz") &&
         save(source, "source_tilted20.nii.gz") && save(profile, "profile.nii.gz") &&
         save(empty, "mask_empty.nii.gz") &&
         PlacedSlicePairs::SavePlain(m, folder + "/mask_plain.nii.gz") &&
         PlacedSlicePairs::SavePlain(small, folder + "/mask_plain_small.nii.gz");
}

}  // namespace kvrtest
