#pragma once
// Interface of the image filters: one input image of pixel type TI is read and
// one output image of pixel type TO is written. Both images belong to the
// caller; the filter never deletes either.

#include "kvrImageDataT.h"

template <class TI, class TO>
class kvrImageProcessBaseT {
 public:
  kvrImageProcessBaseT() : m_pImageInput(nullptr), m_pImageOutput(nullptr) {}
  virtual ~kvrImageProcessBaseT() {}

  // Runs the filter: true when it ran, false when it could not (an image
  // missing, or unusable input).
  virtual bool Evaluate() = 0;
  // Stores both pointers (no copy). Input and output may be one image when TI
  // equals TO.
  virtual void SetImage(kvrImageDataT<TI>* input, kvrImageDataT<TO>* output) {
    m_pImageInput = input;
    m_pImageOutput = output;
  }
  virtual kvrImageDataT<TI>* GetImageInPut() const { return m_pImageInput; }
  virtual kvrImageDataT<TO>* GetImageOutput() const { return m_pImageOutput; }

 protected:
  kvrImageDataT<TI>* m_pImageInput;
  kvrImageDataT<TO>* m_pImageOutput;
};
