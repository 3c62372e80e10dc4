#pragma once
// The search of a matrix transformation (kvrTransformMatrix) about the
// target's centre, and the registration of single slices in their planes.
//
// While an object lives, the world of every image it holds is moved by
// minus the world position of the target grid's centre voxel and the
// transformation is carried into the moved worlds (M' = T(o) M T(-o)): far
// from the origin a small change of a linear entry would move the image by
// that change times the distance, and the search would be badly
// conditioned. Restore (or the destructor) gives every image its geometry
// back exactly (an image rebuilt meanwhile is moved back) and carries the
// transformation back into world coordinates; a start the search left as it
// was is given back unchanged.
//
// A single-slice target is worked in its own frame: the worlds are also
// turned so that its plane is z = 0 (M' = G M G^-1), and what a registration
// of slices keeps fixed acts in that plane. A slice stored on its side
// (1 x N x M, N x 1 x M) is laid flat first (LaidFlat). Two single slices
// register between their planes: the source's side gets a frame of its own
// (G_s = Q G, Q the smallest motion taking the source's plane onto z = 0),
// the map searched keeps z = 0, and the map given back takes the target's
// plane onto the source's. A start that takes the one plane onto the other
// is kept; any other is taken into the planes (its tilt and its step along
// the normal dropped). Tolerances of a plane scale with the slices'
// thickness and extent (TolerancesOf).
//
// How the two images relate is not decided here: kvrImagePairRelation
// decides it on the images as read (the kinds, headers or pixel order, the
// pixel size a picture is taken on, whether the start is read in pixel
// order) and the object consumes it. In pixel order (a picture beside a
// placed slice) each image gets a frame of its own axes and centre.
//
//     kvrImagePairRelation relation(target, source);  // the images as read
//     if (!relation.Check()) return;
//     relation.TakeStartFromPixelOrder();             // the start is the identity
//     t.SetTransformIdentity();
//     kvrTargetCentredWorld centred(target, source, t, relation);
//     centred.AlignCentres(3);                        // optional
//     centred.Add(targetMask);                        // further images the search reads
//     centred.Add(sourceMask, true);                  // (of the source's side)
//     ... steps from target.GetImageInfo(), the levels ...
//     centred.Restore();                              // images as read, t in world coordinates
//
// The images and the transformation must outlive the object (or Restore
// must have been called). Nothing is moved when the transformation is not
// invertible.
#include <memory>
#include <utility>
#include <vector>

#include "kvrImageDataT.h"
#include "kvrImagePairRelation.h"
#include "kvrImageInfo.h"
#include "kvrTransformMatrix.h"

class kvrRegistrationStruct;

class kvrTargetCentredWorld {
 public:
  // Moves target and source, and carries `transform` into the moved worlds.
  kvrTargetCentredWorld(kvrImageDataT<short>& target, kvrImageDataT<short>& source, kvrTransformMatrix& transform);
  // The same for an affine transformation (exactly kvrTransformAffine):
  // active only for a single-slice target turned into its own frame.
  kvrTargetCentredWorld(kvrImageDataT<short>& target, kvrImageDataT<short>& source, kvrTransformAffine& transform);
  // The same with the pair's relation decided on the images as read (the
  // constructors above decide it on the images as given, the start the map
  // it is).
  kvrTargetCentredWorld(kvrImageDataT<short>& target, kvrImageDataT<short>& source, kvrTransformMatrix& transform,
                        const kvrImagePairRelation& relation);
  kvrTargetCentredWorld(kvrImageDataT<short>& target, kvrImageDataT<short>& source, kvrTransformAffine& transform,
                        const kvrImagePairRelation& relation);
  // The record's run: when its transformation is exactly a kvrTransformMatrix
  // (not another class), or exactly a kvrTransformAffine with a single-slice
  // target to turn, outside the multi-slice mode and without composed
  // fields, moves every image the record holds (targets, sources, masks, their
  // pristine and working copies, the extra pairs and their masks, the volume
  // masks) by the offset of its pristine target, the pair related as the
  // record's pairRelation says (decided on its images as they are when the
  // front ends left it undecided). Restore then treats every image the
  // record holds at that time, images made during the run included.
  explicit kvrTargetCentredWorld(kvrRegistrationStruct& reg);
  ~kvrTargetCentredWorld();
  kvrTargetCentredWorld(const kvrTargetCentredWorld&) = delete;
  kvrTargetCentredWorld& operator=(const kvrTargetCentredWorld&) = delete;

  // Moves one more image (a mask) into the frame of the target's side, or of
  // the source's; false, nothing moved, when the object is not active or the
  // image is empty.
  bool Add(kvrImageDataT<short>& image, bool sourceSide = false);
  // Puts the images and the transformation back into world coordinates; the
  // object is inactive afterwards. False when the transformation carried back
  // is not invertible (it is stored all the same), or, for two single
  // slices, when it no longer takes the target's plane onto the source's (a
  // start moved or tilted after the object was made), after an "error: "
  // line (LostThePlane() then says so).
  bool Restore();
  // Whether Restore found a map of slices that no longer keeps the planes.
  bool LostThePlane() const { return m_bLostThePlane; }
  // A start put on the source's plane because it did not take the target's
  // plane there (tilted out of it, or moved along the normal, beyond the
  // tolerances of a plane): how far (mm) that moved the target slice's
  // corners and centre, how far off the source's plane (mm) and at what
  // tilt (degrees) the start had them. `put` false: the start kept the
  // plane, or was no map given (the program's own in pixel order).
  struct StartPut {
    bool put = false;
    double moved = 0.0;
    double off = 0.0;
    double degrees = 0.0;
  };
  const StartPut& StartPutOnThePlane() const { return m_StartPut; }
  // Whether the worlds are moved.
  bool IsActive() const { return m_bActive; }
  // Whether they are also turned into the target slice's frame.
  bool IsTurned() const { return m_bActive && m_bTurned; }
  // Whether the source's side has a frame of its own (two slices whose planes
  // differ, or a picture beside a placed slice).
  bool HasSourceFrame() const { return m_bActive && m_bSourceFrame; }
  // The start's translation made to take the target's centre onto the
  // source's where the search runs (mode 2: the grids' centres, 3: the
  // intensity centres), its linear part kept: for single slices in the
  // frames, in the plane z = 0 where both centres lie, the start still taking
  // the target's plane onto the source's. This is the centre alignment of a
  // class-built registration once the object is made (the front ends'
  // -pre 2 and -pre 3); the transformation's own SetTransformAlignByCentre
  // knows no frames: made meanwhile on single slices it moves the plane, and
  // Restore refuses the result. False, nothing changed, when the object is
  // not active, only lays slices flat, was made without images, or for
  // another mode.
  bool AlignCentres(int mode);
  // Sets `t` to the world map `m` (row-major 4 x 4) about its own centre,
  // keeping its dimension; false, `t` unchanged, where `m` cannot be set.
  static bool SetMatrixAboutItsCentre(kvrTransformAffine* t, const float m[16]);
  // The translation of `t` made to take the target grid's centre (mode 2)
  // or intensity centre (3) onto the source's where the images lie, its
  // linear part kept: along x and y alone (`inPlane`: a single-slice target,
  // whose z row is kept) or every axis; the matrix set in `matrixSet` (16
  // values) when given. False, `t` unchanged, where it cannot be set. The
  // rule of AlignCentres, for images that need no frames.
  static bool MoveCentresTogether(kvrImageDataT<short>& target, kvrImageDataT<short>& source, kvrTransformAffine* t,
                                  int mode, bool inPlane, float* matrixSet = nullptr);

  // How the planes of two single slices meet.
  struct SlicePlanes {
    double degrees = 0.0;    // the angle between them, 0 to 90
    double distance = 0.0;   // of the target grid's centre from the source's plane, mm
    double thickness = 1.0;  // the larger of the two slice thicknesses, mm
    bool pixelOrder = false; // a picture beside a placed slice: pixel order, nothing measured
  };
  // Beyond this angle two placed slices are not registered (an axial slice
  // against a coronal one is a mistake, not a tilt).
  static constexpr double kMaxDegreesBetweenSlices = 45.0;
  // Whether planes meeting at `degrees` pass kMaxDegreesBetweenSlices by
  // more than the rounding of a header (the tolerance of a plane, 1e-4
  // radians): 45 degrees about any axis is taken alike.
  static bool BeyondMaxDegrees(double degrees);
  // Whether a slice thickness (the spacing along a slice's normal) is taken
  // as it is (by its size): a voxel size the image readers take, from 1e-6 to
  // 1e6 mm (kvr::UsableVoxelSize); any other is taken as 1 mm.
  static bool UsableThickness(double thickness);
  // For a single-slice target and source as read (either laid flat first):
  // true with how their planes meet (pixelOrder: kvrImagePairRelation::
  // InPixelOrder, then no angle or distance is measured).
  static bool RelateSlicePlanes(const kvrImageInfo& target, const kvrImageInfo& source, SlicePlanes* planes);
  // Whether two single slices lie in one plane, to the tolerances of their
  // own thickness and extent (PlaneTolerance): the source's side then keeps
  // the target's frame.
  static bool InOnePlane(const kvrImageInfo& target, const kvrImageInfo& source);
  // Within these two planes lie in one, and a map keeps a plane: directions
  // within `angle` radians, positions within `position` mm. Each is the
  // rounding of a float header (1e-4 radians, 1e-3 mm far from the origin)
  // or, for thinner or wider slices, what keeps every pixel of the slices
  // within a quarter of the thinner one's thickness (the thickness, and the
  // thickness over the largest distance of a pixel from the slice's
  // centre): a slice snapped onto a plane within them is still sampled
  // where it lies, however thin the section.
  struct PlaneTolerance {
    double angle = 1e-4;
    double position = 1e-3;
  };
  // Of the single slices `a` and `b` (b may be null; laid flat first).
  static PlaneTolerance TolerancesOf(const kvrImageInfo& a, const kvrImageInfo* b);
  // What keeps every pixel of the slices within a quarter of the thinner
  // one's thickness, without the header's rounding.
  static PlaneTolerance SampledWithin(const kvrImageInfo& a, const kvrImageInfo* b);
  // The offset o (three entries).
  const float* GetOffset() const { return m_fOffset; }

  // Minus the world position of the grid's centre voxel. False for a
  // position that is not finite.
  static bool ComputeOffset(const kvrImageInfo& target, float* offset);
  // out := T(o) m T(-o) (the map in worlds moved by o) for 16 row-major
  // entries; out may be m.
  static void MoveMatrix(const float* m, const float* offset, float* out);
  // The slice geometry of kvrSliceGeometry, under the names its callers use.
  // A 2-D image, or a 3-D image of one slice.
  static bool IsSingleSlice(const kvrImageInfo& info);
  // A 3-D image of one slice stored with its single voxel along its first or
  // second grid axis (as a slice cut across x or y of a volume keeps it).
  static bool LiesOnItsSide(const kvrImageInfo& info);
  // `info` laid flat: its single voxel along the third grid axis, the two
  // other axes in their order before it (sizes, spacings, grid-to-world
  // columns), every voxel where it was in the world and the pixels read in
  // the same order; any other grid as it is.
  static kvrImageInfo LaidFlat(const kvrImageInfo& info);
  // The rotation R (rows) that takes the grid axes of the single-slice
  // `target` to the coordinate axes: true with R for a single slice whose
  // axes are not the coordinate axes already; false for a volume, an
  // axis-aligned slice or a grid whose x and y axes are not independent.
  static bool ComputeTurn(const kvrImageInfo& target, double (*turn)[3]);
  // The same of any grid's first two axes (a slab's across its slices).
  static bool TurnOfFirstAxes(const kvrImageInfo& target, double (*turn)[3]);

 private:
  enum Side { kTargetSide = 0, kSourceSide = 1 };
  // A rigid map of the world into a frame: w' = R w + g.
  struct Frame {
    double R[3][3];
    double g[3];
  };
  struct MovedImage {
    kvrImageDataT<short>* image;
    int side;
    kvrImageInfo original;  // the geometry as it was
    kvrImageInfo moved;     // the geometry given
  };
  using SidedImages = std::vector<std::pair<kvrImageDataT<short>*, int>>;
  bool Start(const kvrImageInfo& target, const kvrImageInfo* source, kvrTransformAffine* transform, bool turnOnly,
             const kvrImagePairRelation& relation);
  // The class-built object on `target` and `source` as the relation says.
  void StartPair(kvrImageDataT<short>& target, kvrImageDataT<short>& source, kvrTransformAffine& transform,
                 const kvrImagePairRelation& relation);
  void MoveImage(kvrImageDataT<short>* image, int side, bool forward) const;
  void RestoreImage(kvrImageDataT<short>* image, int side);
  // The record `info` for `image`: its grid, the strides following the
  // sizes where they change (a slice laid flat or back on its side).
  static void SetGrid(kvrImageDataT<short>* image, const kvrImageInfo& info);
  static SidedImages RecordImages(kvrRegistrationStruct& reg);
  // The frame of the target's side of the (laid) target: moved by its offset
  // and, for a single slice, turned into the slice's frame (`turned` when
  // that turn is not the identity); false for a centre that is not finite.
  static bool TargetFrame(const kvrImageInfo& target, Frame* frame, bool* turned);
  // The frame of the source's side of the single slices `target` and
  // `source` (laid flat), given the target's frame; false where they lie in
  // one plane (the source's side keeps the target's frame). `pixelOrder`:
  // each in its own frame (kvrImagePairRelation::InPixelOrder).
  static bool SourceFrame(const kvrImageInfo& target, const Frame& targetFrame, const kvrImageInfo& source,
                          bool pixelOrder, Frame* sourceFrame, SlicePlanes* planes);
  // The start `moved` (16 entries, the turned worlds) where it does not take
  // the target's plane onto a plane parallel to z = 0: its in-plane part.
  bool TakeStartIntoThePlanes(double* moved) const;
  // A start's translation made to take the centre of `target` onto that of
  // `source` (mode 2 grids, 3 intensities) in the frames: along x and y of
  // the frames for a single-slice target, else along every axis.
  bool AlignCentresInTheFrames(kvrImageDataT<short>& target, kvrImageDataT<short>& source, kvrTransformAffine* t,
                               int mode);
  // Whether the transformation in the turned worlds (16 entries) takes the
  // target's plane z = 0 where `plane` (16 entries: its z row) takes it (z =
  // 0 for two single slices between their frames): judged by where the
  // target slice's corners and centre go, each within `tolerance`'s position
  // plus its angle times the point's distance from the centre. What the map
  // does off the plane (its third column, whose length is the ratio of the
  // slices' thicknesses for a map between slices of different thickness, and
  // whose sign turns with the frames' normals) samples nothing of a slice.
  bool KeepsThePlane(const float* moved, const float* plane, const PlaneTolerance& tolerance) const;
  // For two single slices in one plane along the world's axes (the frames
  // only move the worlds): whether the start `start` (16 entries, world
  // coordinates) takes the target's plane off the source's beyond what
  // samples the slices alike (SampledWithin).
  bool StartLeavesThePlane(const kvrImageInfo& source, const float* start) const;
  // m_StartPut for the start `asRead` (the turned worlds, before it was put
  // on the planes) against m_fMovedStart, the source's plane at z `plane`.
  void MeasureStartPutOnThePlane(const float* asRead, double plane);
  // In pixel order, the map of the target's frame into the source's that
  // takes each pixel onto the same pixel of the other (x and y scales: the
  // source's pixel size over the target's where the picture is taken on the
  // slice's pixel size, else 1: each in its own mm).
  void PixelScale(const kvrImageInfo& target, const kvrImageInfo& source, const kvrImagePairRelation& relation);
  kvrTransformAffine* Transform() const;
  // out := the map m (16 row-major entries) in the turned worlds (forward),
  // or from there back into world coordinates.
  void TurnMatrix(const float* m, bool forward, double* out) const;
  // out := the grid-to-world matrix of `info` in the frame of `side`
  // (forward), or from there back into world coordinates.
  void TurnGrid(const kvrImageInfo& info, int side, bool forward, double* out) const;
  // For a single slice `info` whose grid-to-world matrix in the turned
  // worlds is `grid`: when it is parallel to the target's plane, puts it on
  // that plane where it crosses it within half its thickness and gives true
  // with the z of its plane.
  static bool PutOnThePlane(const kvrImageInfo& info, const PlaneTolerance& tolerance, double* grid, double* at);
  // The start `moved` (the matrix in the turned worlds; for an affine, also
  // its parameters): where it takes the target's plane to a parallel one,
  // it is made to take it onto the source's plane z = `plane` exactly.
  void PutStartOnThePlane(kvrTransformAffine* transform, double* moved, double plane) const;

  std::vector<MovedImage> m_Moved;
  kvrRegistrationStruct* m_pRecord = nullptr;
  kvrImageDataT<short>* m_pTarget = nullptr;  // the pair of the class-built object
  kvrImageDataT<short>* m_pSource = nullptr;
  kvrTransformAffine* m_pTransform = nullptr;
  std::unique_ptr<kvrTransformBase> m_pStart;  // the transformation as it started, world coordinates
  float m_fMovedStart[16] = {};
  float m_fOffset[3] = {0.0f, 0.0f, 0.0f};
  Frame m_Frames[2] = {};        // the target's side, the source's
  PlaneTolerance m_Tolerance;    // of the target and the source
  PlaneTolerance m_Sampled;      // SampledWithin, of the same
  StartPut m_StartPut;
  double m_dPixelScale[2] = {1.0, 1.0};  // in pixel order: pixel onto pixel
  double m_dHalfExtent[2] = {0.0, 0.0};  // of the (laid) target slice along its two axes, mm
  bool m_bFromRecord = false;    // made for a front end's record: its lines name no class
  bool m_bStartFromPixelOrder = false;  // the start is read against the pixel order (the relation says)
  bool m_bLostThePlane = false;
  bool m_bTurned = false;
  bool m_bSourceFrame = false;   // the source's side in a frame of its own
  bool m_bStartTaken = false;    // the start was taken into the planes, not only put on them
  bool m_bActive = false;
  bool m_bLayFlat = false;     // slices on their side are laid flat (a single-slice target)
  bool m_bLayoutOnly = false;  // only that: the world and the transformation as they are
  bool m_bPlanar = false;      // a 2-D image in the pair: single slices are 2-D for the run
  bool m_bRaised = false;      // a 2-D image beside a slab or a volume: 2-D images are of one slice for the run
  bool m_bPixelOrder = false;  // a picture beside a placed slice, in pixel order
  bool m_bSliceTarget = false; // the (laid) target is a single slice
  bool m_bSlicePair = false;   // and so is the source: the plane z = 0 maps onto z = 0
};
