#pragma once
// Copies of images to and from VTK's vtkImageData, and Euclidean distance maps
// in millimetres computed with VTK's distance filter.
//
// Only x, y and z travel to VTK: the VTK image has one scalar component per
// voxel, origin 0 and the image's spacing; the orientation stays behind, and
// the operations that come back from VTK restore it where they need it.
//
// Values are converted by the scalar type that VTK actually holds (the
// element-type tags of the copy functions only document the caller's
// intention): integer scalars take values truncated toward zero and saturated
// at their limits, NaN gives 0.

#include <cstdint>
#include <iostream>

#include <vtkDataArray.h>
#include <vtkDataObject.h>
#include <vtkImageData.h>
#include <vtkPointData.h>
#include <vtkType.h>

#include "kvrImageDataT.h"
#include "kvrImageFileUtils.h"
#include "kvrImageInfo.h"

namespace kvr {

// VTK scalar type for a pixel data-type code; codes without a VTK counterpart
// give float after "warning: unknown data type set to float".
int VtkScalarTypeOfDataType(int code);

// Copies n values, each converted to the destination type (saturating).
template <class D, class S>
inline void CopyConvertedValues(const S* src, D* dst, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) dst[i] = SaturateTruncate<D>(src[i]);
}

// Copies `image` into `vtk` (dimensions, extent from 0, origin 0, spacing, one
// scalar component of the VTK type of `code`). A 4-D image gives its last time
// frame. False with an "error: " line for a missing image or one without pixels.
template <class T, class V>
bool ConvertToVtkData(const kvrImageDataT<T>* image, vtkImageData* vtk, int code, V /*tag*/) {
  if (image == nullptr || vtk == nullptr) {
    std::cerr << "error: ConvertToVtkData without an image\n";
    return false;
  }
  if (image->IsEmpty()) {
    std::cerr << "error: ConvertToVtkData of an image without pixels\n";
    return false;
  }
  int size[4] = {1, 1, 1, 1};
  float spacing[4] = {1, 1, 1, 1};
  image->GetImageSize(size[0], size[1], size[2], size[3]);
  image->GetImageSpacing(spacing[0], spacing[1], spacing[2], spacing[3]);
  const std::int64_t volume = static_cast<std::int64_t>(size[0]) * size[1] * size[2];
  if (volume * size[3] > image->GetNumberOfPixels() || size[3] < 1) {
    std::cerr << "error: ConvertToVtkData: the image grid does not match its pixels\n";
    return false;
  }
  vtk->SetDimensions(size[0], size[1], size[2]);
  vtk->SetExtent(0, size[0] - 1, 0, size[1] - 1, 0, size[2] - 1);
  vtk->SetOrigin(0.0, 0.0, 0.0);
  vtk->SetSpacing(spacing[0], spacing[1], spacing[2]);
  const int type = VtkScalarTypeOfDataType(code);
  vtkDataObject::SetPointDataActiveScalarInfo(vtk->GetInformation(), type, 1);
  vtk->AllocateScalars(type, 1);
  // Frames of a 4-D image would overwrite one another: only the last remains.
  const T* src = image->GetImageData() + (size[3] - 1) * volume;
  void* dst = vtk->GetScalarPointer();
  switch (type) {
    vtkTemplateMacro(CopyConvertedValues(src, static_cast<VTK_TT*>(dst), volume));
    default:
      std::cerr << "error: ConvertToVtkData: unsupported VTK scalar type " << type << "\n";
      return false;
  }
  return true;
}

// Copies the first scalar component of `vtk` into `image`, re-created with
// dimension `dim` (1 to 4) on VTK's dimensions and spacing and the orientation
// of a fresh geometry record (axis-aligned, voxel 0 at the world origin).
// False with an "error: " line for missing objects, missing scalars or a grid
// the image cannot take.
template <class T, class V>
bool VtkDataConvertTo(vtkImageData* vtk, V /*tag*/, kvrImageDataT<T>* image, int dim) {
  if (vtk == nullptr || image == nullptr) {
    std::cerr << "error: VtkDataConvertTo without an image\n";
    return false;
  }
  vtkDataArray* scalars = vtk->GetPointData() != nullptr ? vtk->GetPointData()->GetScalars() : nullptr;
  if (scalars == nullptr) {
    std::cerr << "error: VtkDataConvertTo of a VTK image without scalars\n";
    return false;
  }
  int size[4] = {1, 1, 1, 1};
  float spacing[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  int d[3] = {1, 1, 1};
  vtk->GetDimensions(d);
  double s[3] = {1.0, 1.0, 1.0};
  vtk->GetSpacing(s);
  for (int i = 0; i < 3; ++i) {
    size[i] = d[i];
    spacing[i] = static_cast<float>(s[i]);
  }
  const kvrImageInfo fresh;
  if (!image->NewImage(dim, size, spacing, &fresh)) return false;
  const int components = scalars->GetNumberOfComponents();
  const std::int64_t available = scalars->GetNumberOfTuples();
  const int* n = image->GetImageSize();
  T* out = image->GetImageData();
  const void* raw = vtk->GetScalarPointer();
  if (raw == nullptr || components < 1) {
    std::cerr << "error: VtkDataConvertTo of a VTK image without scalars\n";
    return false;
  }
  // The image keeps the x, y and z sizes of VTK up to its own dimension, so
  // every image voxel (x, y, z) is VTK voxel (x, y, z) of the same layout.
  const std::int64_t count = static_cast<std::int64_t>(n[0]) * n[1] * n[2];
  if (count > available) {
    std::cerr << "error: VtkDataConvertTo: the VTK image holds fewer scalars than its dimensions\n";
    return false;
  }
  switch (scalars->GetDataType()) {
    vtkTemplateMacro({
      const VTK_TT* in = static_cast<const VTK_TT*>(raw);
      for (std::int64_t i = 0; i < count; ++i) out[i] = SaturateTruncate<T>(in[i * components]);
    });
    default:
      std::cerr << "error: VtkDataConvertTo: unsupported VTK scalar type " << scalars->GetDataType() << "\n";
      return false;
  }
  return true;
}

// Distance map in millimetres of the voxels of `src` whose value lies in
// [lower, upper], written into `dst` on the grid and orientation of `src`
// (voxel 0 of both at the same world point). With `inside` every voxel in the
// range holds its distance to the nearest voxel outside it and the others 0;
// otherwise every voxel outside holds its distance to the nearest voxel in the
// range and the voxels in the range 0. With `squared` the values are squared
// distances (mm^2). A 4-D source is measured on its last frame and gives one
// frame. Without any voxel to measure to, VTK's largest distance is written.
bool vtkEuclideanDistanceTransformUnitMM(const kvrImageDataT<short>* src, kvrImageDataT<float>* dst, int lower,
                                         int upper, bool inside, bool squared);

// Signed distance map in millimetres of the labelled region (values 1 to
// 32000) of `label`: positive outside, negative inside.
bool ComputeNormalVectorUsingDistanceTransform(const kvrImageDataT<short>* label, kvrImageDataT<float>* out);

}  // namespace kvr
