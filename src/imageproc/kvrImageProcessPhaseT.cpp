/*
 * Computes a log-Gabor band-pass (even) response and one Riesz (odd) response per transformed axis
 * of a short-valued frame, using VTK's forward and inverse Fourier transforms. LogGaborResponses
 * transforms the frame once. It then fills a radial transfer and per-axis Riesz weights on the
 * Fourier grid, using PhaseAxisFrequency for each coordinate. Each response multiplies its own
 * copy of the spectrum, and InverseRealPart copies the real part of the inverse into the target
 * image from a pixel offset. The offset lets a caller fill one larger image slice by slice.
 */
#include "kvrImageProcessPhaseT.h"

#include <cmath>
#include <cstdint>
#include <iostream>
#include <vector>

#include <vtkImageData.h>
#include <vtkImageFFT.h>
#include <vtkImageRFFT.h>
#include <vtkNew.h>

#include "kvrImageVtk.h"

namespace kvr {

double PhaseAxisFrequency(int j, int n) {
  if (n <= 1) return 0.0;
  // Example: n = 4 gives d = 4 and frequencies 0, 0.25, -0.5, -0.25. For n = 5, d is 4, j up to 2
  // stays positive (0, 0.25, 0.5), and j = 3 and 4 give -0.5 and -0.25.
  const double d = (n % 2 == 0) ? n : n - 1;
  const bool positive = (n % 2 == 0) ? (j < n / 2) : (j <= (n - 1) / 2);
  return positive ? j / d : (j - n) / d;
}

namespace {

// Inverse transform of `spectrum` (complex doubles) in `dims` dimensions; the
// real part goes into `target` from pixel `offset` on.
bool InverseRealPart(vtkImageData* spectrum, int dims, kvrImageDataT<float>* target, std::int64_t offset) {
  vtkNew<vtkImageRFFT> inverse;
  inverse->SetDimensionality(dims);
  inverse->SetInputData(spectrum);
  inverse->Update();
  kvrImageDataT<float> real;
  if (!VtkDataConvertTo<float, double>(inverse->GetOutput(), 0.0, &real, 3)) return false;
  const std::int64_t n = real.GetNumberOfPixels();
  // The range check keeps the copy inside `target`. On failure nothing is written.
  if (offset < 0 || offset + n > target->GetNumberOfPixels()) {
    std::cerr << "error: phase filter: a response does not fit its image\n";
    return false;
  }
  std::copy(real.GetImageData(), real.GetImageData() + n, target->GetImageData() + offset);
  return true;
}

}  // namespace

bool LogGaborResponses(const kvrImageDataT<short>* frame, int dims, double f0, kvrImageDataT<float>* even,
                       kvrImageDataT<float>* const* odd, std::int64_t offset) {
  if (dims < 1 || dims > 3) {
    std::cerr << "error: phase filter in " << dims << " dimensions\n";
    return false;
  }
  vtkNew<vtkImageData> image;
  if (!ConvertToVtkData<short, double>(frame, image, KVR_TYPE_DOUBLE, 0.0)) return false;
  vtkNew<vtkImageFFT> fft;
  fft->SetDimensionality(dims);
  fft->SetInputData(image);
  fft->Update();
  vtkImageData* spectrum = fft->GetOutput();
  int n[3] = {1, 1, 1};
  spectrum->GetDimensions(n);
  const std::int64_t count = static_cast<std::int64_t>(n[0]) * n[1] * n[2];
  // The loops below read coefficient j as c[2 * j] (real) and c[2 * j + 1] (imaginary). They
  // therefore need a complex-double output with exactly one point per grid sample.
  if (spectrum->GetScalarType() != VTK_DOUBLE || spectrum->GetNumberOfScalarComponents() != 2 ||
      spectrum->GetNumberOfPoints() != count) {
    std::cerr << "error: phase filter: unexpected output of the Fourier transform\n";
    return false;
  }

  // Transfer LG(r) and the Riesz weights f_k LG / r per coefficient; only
  // the transformed axes carry frequencies.
  const double sigma = std::log(0.65);
  // Squaring makes the denominator positive even though the log is negative.
  const double denominator = 2.0 * sigma * sigma;
  std::vector<double> transfer(static_cast<std::size_t>(count));
  std::vector<double> riesz[3];
  for (int k = 0; k < dims; ++k) riesz[k].resize(static_cast<std::size_t>(count));
  std::int64_t i = 0;
  for (int z = 0; z < n[2]; ++z)
    for (int y = 0; y < n[1]; ++y)
      for (int x = 0; x < n[0]; ++x, ++i) {
        // Untransformed axes get frequency 0, so they add nothing to the radius or the Riesz
        // weights.
        const double f[3] = {PhaseAxisFrequency(x, n[0]), dims > 1 ? PhaseAxisFrequency(y, n[1]) : 0.0,
                             dims > 2 ? PhaseAxisFrequency(z, n[2]) : 0.0};
        double r = std::sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
        // Index 0 is the zero-frequency coefficient. Setting r to 1 there keeps the log finite.
        // Its Riesz weights stay 0 because every f_k is 0.
        if (i == 0) r = 1.0;
        const double l = std::log(r / f0);
        // A zero radius off the origin (only on axes of one sample) passes nothing.
        const double lg = r > 0.0 ? std::exp(-(l * l) / denominator) : 0.0;
        transfer[i] = lg;
        for (int k = 0; k < dims; ++k) riesz[k][i] = r > 0.0 ? f[k] * lg / r : 0.0;
      }

  // Even response: the spectrum times LG.
  {
    vtkNew<vtkImageData> work;
    // A deep copy leaves `spectrum` unchanged for the odd responses that follow.
    work->DeepCopy(spectrum);
    double* c = static_cast<double*>(work->GetScalarPointer());
    for (std::int64_t j = 0; j < count; ++j) {
      c[2 * j] *= transfer[j];
      c[2 * j + 1] *= transfer[j];
    }
    if (!InverseRealPart(work, dims, even, offset)) return false;
  }
  // Odd responses: the spectrum times i H_k.
  for (int k = 0; k < dims; ++k) {
    vtkNew<vtkImageData> work;
    work->DeepCopy(spectrum);
    double* c = static_cast<double*>(work->GetScalarPointer());
    for (std::int64_t j = 0; j < count; ++j) {
      const double re = c[2 * j], im = c[2 * j + 1];
      // Multiplying re + i im by i w gives -im w + i re w, as set here.
      c[2 * j] = -im * riesz[k][j];
      c[2 * j + 1] = re * riesz[k][j];
    }
    if (!InverseRealPart(work, dims, odd[k], offset)) return false;
  }
  return true;
}

}  // namespace kvr
