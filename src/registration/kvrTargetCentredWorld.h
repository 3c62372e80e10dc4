#pragma once
// The search of a matrix transformation (kvrTransformMatrix) about the
// target's centre rather than the world origin.
//
// The 12 entries of the matrix act about the world origin: far from it (scans
// in scanner coordinates lie 500 to 1500 mm away) a small change of a linear
// entry moves the image by that change times the distance, tied to the
// translation entries, and the search is badly conditioned: it stops short of
// the alignment, or runs to its iteration limits. While an object of this
// class lives, the world of the target, the source and every image added is
// moved by one offset o, minus the world position of the target grid's centre
// voxel ((size-1)/2 per axis), and the transformation is
// carried into the moved worlds (M' = T(o) M T(-o)). A search run meanwhile
// (per-level copies of the moved images included) works about the target's
// centre, and its finite-difference steps, taken from the moved target's
// geometry, are measured from the centre. Restore (or the destructor) gives
// every image its geometry back exactly as it was (an image rebuilt on another
// grid in the moved world, such as a metric's resampled working copy, is moved
// back by -o) and carries the transformation back into world coordinates
// (M = T(-o) M' T(o), in double), its rotation centre as before; a
// transformation the search left as it started is given back unchanged. A
// pair so registers alike wherever it sits in the world.
//
// From the classes:
//
//     t.SetTransformIdentity();                    // or any start, in world coordinates
//     kvrTargetCentredWorld centred(target, source, t);
//     centred.Add(targetMask);                     // any further image the search reads
//     ... steps from target.GetImageInfo(), the levels ...
//     centred.Restore();                           // images as read, t in world coordinates
//
// The images and the transformation must outlive the object (or Restore
// must have been called). Nothing is moved when the transformation is not
// invertible.
#include <vector>

#include "kvrImageDataT.h"
#include "kvrImageInfo.h"
#include "kvrTransformMatrix.h"

class kvrRegistrationStruct;

class kvrTargetCentredWorld {
 public:
  // Moves target and source, and carries `transform` into the moved worlds.
  kvrTargetCentredWorld(kvrImageDataT<short>& target, kvrImageDataT<short>& source, kvrTransformMatrix& transform);
  // The record's run: when its transformation is exactly a kvrTransformMatrix
  // (not another class), outside the multi-slice mode and without composed
  // fields, moves every image the record holds (targets, sources, masks, their
  // pristine and working copies, the extra pairs and their masks, the volume
  // masks) by the offset of its pristine target. Restore then treats every
  // image the record holds at that time, images made during the run included.
  explicit kvrTargetCentredWorld(kvrRegistrationStruct& reg);
  ~kvrTargetCentredWorld();
  kvrTargetCentredWorld(const kvrTargetCentredWorld&) = delete;
  kvrTargetCentredWorld& operator=(const kvrTargetCentredWorld&) = delete;

  // Moves one more image by the offset (a mask); false, nothing moved, when
  // the object is not active or the image is empty.
  bool Add(kvrImageDataT<short>& image);
  // Puts the images and the transformation back into world coordinates; the
  // object is inactive afterwards. False when the transformation carried back
  // is not invertible (it is stored all the same).
  bool Restore();
  // Whether the worlds are moved.
  bool IsActive() const { return m_bActive; }
  // The offset o (three entries).
  const float* GetOffset() const { return m_fOffset; }

  // Minus the world position of the grid's centre voxel. False for a
  // position that is not finite.
  static bool ComputeOffset(const kvrImageInfo& target, float* offset);
  // out := T(o) m T(-o) (the map in worlds moved by o) for 16 row-major
  // entries; out may be m.
  static void MoveMatrix(const float* m, const float* offset, float* out);

 private:
  struct MovedImage {
    kvrImageDataT<short>* image;
    kvrImageInfo original;  // the geometry as it was
    kvrImageInfo moved;     // the geometry given
  };
  bool Start(const kvrImageInfo& target, kvrTransformMatrix* transform);
  void RestoreImage(kvrImageDataT<short>* image);
  static void ShiftImage(kvrImageDataT<short>* image, const float* offset);
  static std::vector<kvrImageDataT<short>*> RecordImages(kvrRegistrationStruct& reg);
  kvrTransformMatrix* Transform() const;

  std::vector<MovedImage> m_Moved;
  kvrRegistrationStruct* m_pRecord = nullptr;
  kvrTransformMatrix* m_pTransform = nullptr;
  kvrTransformMatrix m_Start;  // the transformation as it started, world coordinates
  float m_fMovedStart[16] = {};
  float m_fOffset[3] = {0.0f, 0.0f, 0.0f};
  bool m_bActive = false;
};
