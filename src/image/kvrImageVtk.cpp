#include "kvrImageVtk.h"

#include <cmath>
#include <cstdint>
#include <iostream>

#include <vtkDoubleArray.h>
#include <vtkImageEuclideanDistance.h>
#include <vtkImageThreshold.h>
#include <vtkNew.h>

namespace kvr {

int VtkScalarTypeOfDataType(int code) {
  switch (code) {
    case KVR_TYPE_CHAR: return VTK_CHAR;
    case KVR_TYPE_U_CHAR: return VTK_UNSIGNED_CHAR;
    case KVR_TYPE_SHORT: return VTK_SHORT;
    case KVR_TYPE_U_SHORT: return VTK_UNSIGNED_SHORT;
    case KVR_TYPE_U_INT: return VTK_UNSIGNED_INT;
    case KVR_TYPE_INT: return VTK_INT;
    case KVR_TYPE_FLOAT: return VTK_FLOAT;
    case KVR_TYPE_DOUBLE: return VTK_DOUBLE;
    default:
      std::cerr << "warning: unknown data type set to float\n ";
      return VTK_FLOAT;
  }
}

namespace {

// One pass of VTK's Euclidean distance filter along the first axis of a VTK
// image whose first axis has `n` samples `spacing` apart and whose other
// voxels are independent lines. VTK reads the spacing of an axis only on the
// last pass of the filter, so every pass here is made the filter's last one:
//  - the first pass (initialising: 0 where `vtk` holds 0, the largest distance
//    elsewhere) is a one-dimensional run along x;
//  - a later pass brings its axis into the second place behind an axis of one
//    voxel and runs two-dimensionally without initialisation, so its values
//    are the squared distances of the previous passes.
// `values` holds the squared distances of the earlier passes in the order of
// `lines` lines of `n` samples, each line contiguous; they are replaced by the
// result.
bool DistancePassAlongLines(double* values, int n, std::int64_t lines, double spacing) {
  if (n <= 1) return true;  // nothing moves along an axis of one voxel
  if (lines > 2147483647) return false;
  vtkNew<vtkImageData> img;
  img->SetDimensions(1, n, static_cast<int>(lines));
  img->SetExtent(0, 0, 0, n - 1, 0, static_cast<int>(lines) - 1);
  img->SetOrigin(0.0, 0.0, 0.0);
  img->SetSpacing(1.0, spacing, 1.0);
  vtkDataObject::SetPointDataActiveScalarInfo(img->GetInformation(), VTK_DOUBLE, 1);
  img->AllocateScalars(VTK_DOUBLE, 1);
  double* in = static_cast<double*>(img->GetScalarPointer());
  const std::int64_t count = static_cast<std::int64_t>(n) * lines;
  for (std::int64_t i = 0; i < count; ++i) in[i] = values[i];
  vtkNew<vtkImageEuclideanDistance> edt;
  edt->SetInputData(img);
  edt->SetDimensionality(2);
  edt->InitializeOff();
  edt->ConsiderAnisotropyOn();
  edt->Update();
  vtkImageData* out = edt->GetOutput();
  if (out == nullptr || out->GetScalarType() != VTK_DOUBLE || out->GetNumberOfPoints() != count) return false;
  const double* res = static_cast<const double*>(out->GetScalarPointer());
  for (std::int64_t i = 0; i < count; ++i) values[i] = res[i];
  return true;
}

// The pass along y (axis 1) or z (axis 2) of the squared distances `map`
// (x fastest, sizes n): each line along the axis is gathered contiguously,
// passed through the filter and put back.
bool DistancePassAlongAxis(double* map, const std::int64_t* n, int axis, double spacing) {
  const std::int64_t nx = n[0], ny = n[1], nz = n[2];
  if (n[axis] <= 1) return true;
  vtkNew<vtkDoubleArray> work;
  work->SetNumberOfValues(nx * ny * nz);
  double* buf = work->GetPointer(0);
  // Position of voxel (x, y, z) in the gathered lines.
  auto gathered = [&](std::int64_t x, std::int64_t y, std::int64_t z) {
    return axis == 1 ? y + ny * (x + nx * z) : z + nz * (x + nx * y);
  };
  for (std::int64_t z = 0, i = 0; z < nz; ++z)
    for (std::int64_t y = 0; y < ny; ++y)
      for (std::int64_t x = 0; x < nx; ++x, ++i) buf[gathered(x, y, z)] = map[i];
  if (!DistancePassAlongLines(buf, static_cast<int>(n[axis]), nx * ny * nz / n[axis], spacing)) return false;
  for (std::int64_t z = 0, i = 0; z < nz; ++z)
    for (std::int64_t y = 0; y < ny; ++y)
      for (std::int64_t x = 0; x < nx; ++x, ++i) map[i] = buf[gathered(x, y, z)];
  return true;
}

}  // namespace

bool vtkEuclideanDistanceTransformUnitMM(const kvrImageDataT<short>* src, kvrImageDataT<float>* dst, int lower,
                                         int upper, bool inside, bool squared) {
  if (src == nullptr || dst == nullptr) {
    std::cerr << "error: distance map without a source or a destination image\n";
    return false;
  }
  vtkNew<vtkImageData> image;
  if (!ConvertToVtkData<short, short>(src, image, KVR_TYPE_SHORT, short(0))) return false;

  vtkNew<vtkImageThreshold> threshold;
  threshold->SetInputData(image);
  threshold->ThresholdBetween(lower, upper);
  threshold->SetOutputScalarTypeToShort();
  threshold->SetInValue(inside ? 1 : 0);
  threshold->SetOutValue(inside ? 0 : 1);
  threshold->Update();

  // Pass along x: squared distances along each x line, in mm^2.
  vtkNew<vtkImageEuclideanDistance> alongX;
  alongX->SetInputData(threshold->GetOutput());
  alongX->SetDimensionality(1);
  alongX->ConsiderAnisotropyOn();
  alongX->Update();
  vtkImageData* result = alongX->GetOutput();
  int d[3] = {1, 1, 1};
  result->GetDimensions(d);
  const std::int64_t nx = d[0], ny = d[1], nz = d[2];
  const std::int64_t count = nx * ny * nz;
  if (result->GetScalarType() != VTK_DOUBLE || result->GetNumberOfPoints() != count) {
    std::cerr << "error: distance map: unexpected output of the distance filter\n";
    return false;
  }
  double* map = static_cast<double*>(result->GetScalarPointer());
  const float* spacing = src->GetImageSpacing();

  // VTK turns the squared distances into voxel counts of int range on its
  // later passes, so its "no voxel yet" value (about 2^31) overflows there
  // with a spacing below 1. Such voxels carry a bound just above every
  // distance the grid can hold instead, and get VTK's value back at the end.
  double bound = 0;
  const std::int64_t n3[3] = {nx, ny, nz};
  for (int i = 0; i < 3; ++i) {
    if (n3[i] > 1 && !(std::isfinite(spacing[i]) && spacing[i] > 0)) {
      std::cerr << "error: distance map of an image with spacing " << spacing[i] << " on axis " << i << "\n";
      return false;
    }
    const double extent = static_cast<double>(n3[i]) * (n3[i] > 1 ? spacing[i] : 0.0);
    bound += extent * extent;
  }
  bound += 1.0;
  const double unreached = alongX->GetMaximumDistance();
  for (std::int64_t i = 0; i < count; ++i)
    if (map[i] > bound) map[i] = bound;

  // Passes along y and z.
  for (int axis = 1; axis < 3; ++axis) {
    if (!DistancePassAlongAxis(map, n3, axis, spacing[axis])) {
      std::cerr << "error: distance map: the pass along " << (axis == 1 ? "y" : "z") << " failed\n";
      return false;
    }
  }

  for (std::int64_t i = 0; i < count; ++i)
    if (map[i] >= bound) map[i] = unreached;

  if (!VtkDataConvertTo<float, double>(result, 0.0, dst, src->GetDimension())) return false;
  kvrImageInfo copy;
  src->GetImageInfo(&copy);
  dst->SetImageOrientationInfo(&copy, 0);
  if (!squared) {
    const std::int64_t n = dst->GetNumberOfPixels();
    float* p = dst->GetImageData();
    for (std::int64_t i = 0; i < n; ++i) p[i] = std::sqrt(p[i]);
  }
  return true;
}

bool ComputeNormalVectorUsingDistanceTransform(const kvrImageDataT<short>* label, kvrImageDataT<float>* out) {
  if (label == nullptr || out == nullptr) {
    std::cerr << "error: signed distance map without a label or an output image\n";
    return false;
  }
  kvrImageDataT<float> insideMap;
  if (!vtkEuclideanDistanceTransformUnitMM(label, out, 1, 32000, false, false)) return false;
  if (!vtkEuclideanDistanceTransformUnitMM(label, &insideMap, 1, 32000, true, false)) return false;
  const std::int64_t n = out->GetNumberOfPixels();
  float* o = out->GetImageData();
  const float* in = insideMap.GetImageData();
  for (std::int64_t i = 0; i < n; ++i) o[i] -= in[i];
  return true;
}

}  // namespace kvr
