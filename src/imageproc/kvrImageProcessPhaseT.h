#pragma once
// Log-Gabor local phase. The input is band-passed in the Fourier domain with
// an isotropic log-Gabor filter (the even response) and the Riesz transform of
// the same band gives one odd response per axis; the output at each voxel is
// the local phase atan2(|odd|, even), in [0, pi]. The filter also keeps the
// even and odd responses and a mask of the input's positive region, eroded by
// the scale in voxels.
//
// The scale s sets the centre wavelength 4 * 2^(s - 1) voxels (16 at the
// default 3). The volume form transforms the first frame of the input in as
// many dimensions as the image has (at most three; an axis of one voxel has
// frequency 0 only); the slice form transforms each slice of the first frame
// in two dimensions. Later frames of a series get responses and phase 0. The
// Fourier transforms are VTK's, on double-precision copies.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "kvrConsole.h"
#include "kvrImageDataT.h"
#include "kvrImageProcessBaseT.h"
#include "kvrMorphologyT.h"

namespace kvr {

// Even (log-Gabor) and odd (Riesz, one per transformed axis) responses of the
// 2-D or 3-D image `frame`, transformed in `dims` (1 to 3) dimensions with the
// centre frequency f0 (cycles per voxel). The responses' values are written
// into `even` and odd[0 .. dims-1] from pixel `offset` on, in the frame's
// order; those images must hold the room. False with an "error: " line when
// VTK gives no usable result.
bool LogGaborResponses(const kvrImageDataT<short>* frame, int dims, double f0, kvrImageDataT<float>* even,
                       kvrImageDataT<float>* const* odd, std::int64_t offset);

// Normalised frequency of sample j of an axis of n samples in the layout of
// the discrete Fourier transform (zero first): j / d up to the middle, then
// (j - n) / d, with d = n for even n and n - 1 for odd n; 0 for n = 1.
double PhaseAxisFrequency(int j, int n);

}  // namespace kvr

template <class TI, class TO>
class kvrImageProcessPhaseT : public kvrImageProcessBaseT<TI, TO> {
 public:
  typedef kvrImageProcessBaseT<TI, TO> Superclass;

  kvrImageProcessPhaseT() : m_fScale(3.0f), m_bUsing2DPhase(false) {}
  ~kvrImageProcessPhaseT() override {}

  // Volume form (or the slice form when its flag is set). A missing input or
  // output is a programming error and ends the process; an input without
  // pixels gives an "error: " line and false.
  bool Evaluate() override {
    if (m_bUsing2DPhase) return EvaluateMultiSliceDataUsing2DPhase();
    if (!Prepare()) return false;
    if (glbVerboseOutput > 1) std::cout << "debug: \t\t phase processing feature intensity using scale " << m_fScale << "\n";
    CreateUSMaskImage();
    const kvrImageDataT<TI>* input = this->m_pImageInput;
    const int dims = TransformedAxes();
    // Only the first frame is transformed.
    std::unique_ptr<kvrImageDataT<TI>> firstFrame;
    const kvrImageDataT<TI>* frame = input;
    if (input->GetImageSize()[3] > 1) {
      firstFrame = FrameCopy(0);
      if (!firstFrame) return false;
      frame = firstFrame.get();
    }
    kvrImageDataT<float>* odd[3] = {&m_ImageOrientation[0], &m_ImageOrientation[1], &m_ImageOrientation[2]};
    if (!kvr::LogGaborResponses(frame, dims, CentreFrequency(), &m_ImageLogGabor, odd, 0)) return false;
    ComputePhase(dims);
    return true;
  }

  // Slice form: each slice z of the first frame in two dimensions. The mask
  // is left as it is.
  virtual bool EvaluateMultiSliceDataUsing2DPhase() {
    if (glbVerboseOutput > 0) std::cout << "success: \t treating image as mult-slice data\n";
    if (!Prepare()) return false;
    const int* n = this->m_pImageInput->GetImageSize();
    const std::int64_t slice = static_cast<std::int64_t>(n[0]) * n[1];
    kvrImageDataT<float>* odd[3] = {&m_ImageOrientation[0], &m_ImageOrientation[1], &m_ImageOrientation[2]};
    for (int z = 0; z < n[2]; ++z) {
      if (glbVerboseOutput > 1)
        std::cout << "debug: \t\t phase processing feature intensity using scale " << m_fScale << "\n";
      std::unique_ptr<kvrImageDataT<TI>> plane = SliceCopy(z);
      if (!plane) return false;
      if (!kvr::LogGaborResponses(plane.get(), 2, CentreFrequency(), &m_ImageLogGabor, odd, z * slice)) return false;
    }
    ComputePhase(2);
    return true;
  }

  // Odd responses along x, y and z: three images, one after another.
  virtual kvrImageDataT<float>* GetOrientationImages() { return m_ImageOrientation; }
  virtual kvrImageDataT<short>* GetMaskImage() { return &m_ImageMask; }
  virtual kvrImageDataT<float>* GetLogGaborFilteredImage() { return &m_ImageLogGabor; }
  virtual void SetScale(float scale) { m_fScale = scale; }
  virtual float GetScale() const { return m_fScale; }
  virtual void SetUsing2DPhase(bool on) { m_bUsing2DPhase = on; }
  virtual bool GetUsing2DPhase() const { return m_bUsing2DPhase; }

  // 1 where the input is above 0, 0 elsewhere, eroded by the scale (in
  // voxels) with background 0. Nothing without an input with pixels.
  virtual void CreateUSMaskImage() {
    const kvrImageDataT<TI>* input = this->m_pImageInput;
    if (input == nullptr || input->IsEmpty()) return;
    if (m_ImageMask.IsEmpty() || !m_ImageMask.GetImageInfo()->SameDimSizeSpacingAs(input->GetImageInfo())) {
      if (!m_ImageMask.NewImage(input->GetImageInfo())) return;
    }
    const std::int64_t count = std::min(input->GetNumberOfPixels(), m_ImageMask.GetNumberOfPixels());
    const TI* in = input->GetImageData();
    short* mask = m_ImageMask.GetImageData();
    for (std::int64_t i = 0; i < count; ++i) mask[i] = in[i] > 0 ? 1 : 0;
    kvrMorphologyT<short>::Erosion3D(&m_ImageMask, m_fScale, 0);
  }

  // Centre frequency of the log-Gabor filter, cycles per voxel.
  double CentreFrequency() const {
    return 1.0 / (4.0 * std::pow(2.0, static_cast<double>(m_fScale) - 1.0));
  }

 protected:
  // Checks the images and re-creates the output and the kept responses on the
  // input's grid and geometry, all zero.
  bool Prepare() {
    if (this->m_pImageInput == nullptr || this->m_pImageOutput == nullptr) {
      std::cerr << "error: evaluate image processing without setting image input and output\n";
      std::exit(1);
    }
    const kvrImageDataT<TI>* input = this->m_pImageInput;
    const kvrImageInfo* info = input->GetImageInfo();
    if (input->IsEmpty() || input->GetNumberOfPixels() < info->GetNumberOfPixels()) {
      std::cerr << "error: phase filter input without pixels\n";
      return false;
    }
    if (!this->m_pImageOutput->NewImage(info) || !m_ImageLogGabor.NewImage(info)) return false;
    for (int k = 0; k < 3; ++k) {
      if (k < TransformedAxes()) {
        if (!m_ImageOrientation[k].NewImage(info)) return false;
      } else {
        m_ImageOrientation[k].ReleaseMem();
      }
    }
    return true;
  }

  int TransformedAxes() const {
    const int d = this->m_pImageInput->GetDimension();
    return d < 1 ? 1 : (d > 3 ? 3 : d);
  }

  // The phase from the kept responses: atan2(|odd|, even) over every voxel.
  void ComputePhase(int axes) {
    const std::int64_t count = this->m_pImageOutput->GetNumberOfPixels();
    TO* out = this->m_pImageOutput->GetImageData();
    const float* e = m_ImageLogGabor.GetImageData();
    const float* o[3] = {nullptr, nullptr, nullptr};
    for (int k = 0; k < axes && k < 3; ++k) o[k] = m_ImageOrientation[k].GetImageData();
    for (std::int64_t i = 0; i < count; ++i) {
      float s = 0.0f;
      for (int k = 0; k < axes && k < 3; ++k) s += o[k][i] * o[k][i];
      out[i] = static_cast<TO>(std::atan2(std::sqrt(s), e[i]));
    }
  }

  // Frame t of the input as an image of its own (3-D, or the input's
  // dimension when below 4), with the input's spacing and geometry.
  std::unique_ptr<kvrImageDataT<TI>> FrameCopy(int t) const {
    const kvrImageDataT<TI>* input = this->m_pImageInput;
    const kvrImageInfo* info = input->GetImageInfo();
    std::unique_ptr<kvrImageDataT<TI>> copy(new kvrImageDataT<TI>());
    if (!copy->NewImage(std::min(info->iDimension, 3), info->iSize, info->fSpacing, info)) return nullptr;
    const std::int64_t volume = copy->GetNumberOfPixels();
    std::copy(input->GetImageData() + t * volume, input->GetImageData() + (t + 1) * volume, copy->GetImageData());
    return copy;
  }

  // Slice z of frame 0 as a 2-D image with the input's spacing and geometry.
  std::unique_ptr<kvrImageDataT<TI>> SliceCopy(int z) const {
    const kvrImageDataT<TI>* input = this->m_pImageInput;
    const kvrImageInfo* info = input->GetImageInfo();
    std::unique_ptr<kvrImageDataT<TI>> copy(new kvrImageDataT<TI>());
    if (!copy->NewImage(2, info->iSize, info->fSpacing, info)) return nullptr;
    const std::int64_t slice = copy->GetNumberOfPixels();
    std::copy(input->GetImageData() + z * slice, input->GetImageData() + (z + 1) * slice, copy->GetImageData());
    return copy;
  }

  float m_fScale;
  kvrImageDataT<float> m_ImageOrientation[3];
  kvrImageDataT<short> m_ImageMask;
  kvrImageDataT<float> m_ImageLogGabor;
  bool m_bUsing2DPhase;
};
