#pragma once

#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "kvrImageDataT.h"
#include "kvrImageModelingLinearT.h"
#include "kvrTransformMultipleAffines.h"

class kvrImageInfo;
class kvrMetricLocalAffinesBase;
class kvrTransformFields;
class kvrTransformMatrix;

// Locally affine transformation: each local affine owns a region of the image,
// given as a label image (a region voxel holds a label in 1..32000), and a
// world point x is moved by the blend
//
//     f(x) = (sum_i w_i(x) A_i(x) + w_b(x) x) / (sum_i w_i(x) + w_b(x)),
//     w_i  = 1 / (distance of x to region i + distance of x to the image),
//
// where A_i are the local affines and w_b the weight of the faces of the world
// region of interest (ROI), which pulls the blend to the identity there. A point
// inside a region moves by that region's affine exactly (with overlapping
// regions the lowest index wins). The global affine is applied after the
// blend. Jacobians describe the blend only.
//
// The distance maps (mm) are computed once by
// PreComputeDistance2WeightAndSetModel, after the regions are given and again
// whenever they change; mapping a point before that is a misuse that ends the
// process with status 1. All region images must share region 0's grid; the
// region grid is the grid of distance map 0, which lies exactly on region 0.
// Mapping a point costs one trilinear read per distance map and one affine
// per local, without allocation.
//
// Coordinates are world points of four floats; the blend acts on the spatial
// axes below the dimension (at most three) and passes the time through.
//
// The "AFFS" text adds to the several-affines text the ROI corners and, when
// set, the region file names. Region images given by SetLocalRegions are not
// owned; those opened from the file names are. Not copyable; CloneTo copies.
class kvrTransformLocalAffines : public kvrTransformMultipleAffines
{
public:
    kvrTransformLocalAffines();
    kvrTransformLocalAffines(const kvrTransformLocalAffines&) = delete;
    kvrTransformLocalAffines& operator=(const kvrTransformLocalAffines&) = delete;
    ~kvrTransformLocalAffines() override;

    // ---- regions and distance maps ----------------------------------------------
    // Computes the distance map of every region in use and binds the models.
    // False, with an "error: " line and no usable maps, when a region image is
    // missing or its dimension, size or spacing differs from region 0's.
    virtual bool PreComputeDistance2WeightAndSetModel();
    // Every local in use has its distance map: points may be mapped.
    bool HasDistanceMaps() const { return m_nDistanceMaps >= m_nNoLocalAffines; }
    // regions: an array of one label image per local affine (not copied, not
    // owned); the dimension becomes the first image's.
    virtual bool SetLocalRegions(kvrImageDataT<short>* regions);
    // Distance map i (mm; empty before the maps are computed); null outside
    // 0..255.
    const kvrImageDataT<float>* GetDistanceMap(int index) const;
    virtual kvrImageDataT<short>* GetLocalRegions() const;
    virtual bool SetFileNameOfLocalRegions(const std::string* names);
    // False for an index outside 0..255.
    virtual bool SetFileNameOfLocalRegions(std::string name, int index);
    virtual const std::string* GetFileNameOfLocalRegions() const;
    virtual bool HasSetFileNameOfLocalRegions() const;
    // Opens region image i from name i for each local in use into the images
    // this object owns; false at the first image that does not open.
    virtual bool SetLocalRegionsFromPreSetFileNames();
    // The ROI corners (world) on the first `dimension` axes (1..4; others are
    // refused); the transformation takes that dimension.
    virtual bool SetWorldRoi(const float* from, const float* to, int dimension);
    // The set ROI; without one, the test image's first and last voxel (0 and 0
    // without a test image). Returns whether the ROI is set.
    virtual bool GetWorldRoi(float* from, float* to) const;
    // Inside the region grid and, when the ROI is set, strictly inside it.
    virtual bool WithinInterpolateRegionWorld(const float* p) const;
    virtual void SetInterpolateByDisplacement(bool flag);
    virtual bool GetInterpolateByDisplacement() const;
    virtual void SetIRBReg(bool flag);
    virtual bool GetIRBReg() const;

    // ---- mapping -------------------------------------------------------------------
    // The blend, then the global affine.
    void TransformWorldToWorld(const float* in, float* out) const override;
    // The blend at a test-image voxel position (taken as world without a test
    // image).
    virtual void LocalTransformPointToWorld(const float* in, float* out) const;
    // The main blend (no global affine).
    virtual void LocalTransformWorldToWorld(const float* in, float* out) const;
    // Blend of displacements taken at the regions' nearest points, inside the
    // interpolation region; the outlier extension elsewhere.
    virtual void LocalTransformWorldToWorldByDisplace(const float* in, float* out) const;
    // Blend of affine results inside the interpolation region; the outlier
    // extension elsewhere.
    virtual void LocalTransformWorldToWorldByAffine(const float* in, float* out) const;
    // Outside the interpolation region: the identity outside the ROI (when
    // set); otherwise the displacement of the nearest image point.
    void LocalTransformWorldToWorldOutlier(const float* in, float* out) const;

    // ---- Jacobians -----------------------------------------------------------------
    // False, J untouched, without local affines; else the analytic form.
    bool GetJacobianMatrixWorld(const float* p, float* J) const override;
    // Exact derivative of the affine-results blend inside the interpolation
    // region; central differences of the main blend elsewhere or when
    // interpolating by displacement.
    virtual bool GetLocalAffineJacobianMatrixByWorld(const float* p, float* J) const;
    virtual bool GetLocalAffineJacobianMatrixByWorldForByDisplace(const float* p, float* J) const;
    // Determinants of the Jacobian at a random portion of the positions of a
    // world box (from, to in any order, step per axis). False, with an error
    // line, for a box and step that cannot be walked.
    virtual bool GetMinMaxLocalAffineJacobianRandomSample(float& max, float& min, const float* from, const float* to,
                                                          const float* step, float portion);
    // Smallest determinant over the test image's voxels from..to by step
    // (voxel units) inside the masks (either may be null); 1 without a test
    // image, 1e8 when nothing is scanned or the walk is refused.
    virtual float GetMinLocalAffineJacobianOnTestImage(const kvrImageDataT<short>* test, const float* from,
                                                       const float* to, const float* step,
                                                       const kvrImageDataT<short>* testMask,
                                                       const kvrImageDataT<short>* refMask) const;

    // ---- deformation fields ------------------------------------------------------------
    // The mapping frozen into a new displacement field on exactly the given
    // grid (the caller owns it), composed of 2^n small steps so that it stays
    // free of folds. Every step applies the blend of the local affines' 2^n-th
    // roots; the global affine is applied once: after the steps in the
    // forward field, its inverse before the inverse steps in the inverse
    // field. Null, without a message, for a null grid, n below 1, no local
    // affines or no region images; null with an "error: " line when the
    // distance maps are not computed, a local affine or the global affine has
    // no inverse, or a square root fails.
    //
    // LARM works on a copy whose regions travel with the points: at every
    // step region i is moved by the part of local i that the points of the
    // region have already undergone (forward: the k-th power of the root;
    // inverse: the local itself undone by k inverse roots), and the distance
    // maps are recomputed. It makes 2^n passes over the grid; n is limited
    // to 16. This object is not changed.
    virtual kvrTransformFields* ComputeDeformationFieldByLARM(const kvrImageInfo* grid, int n) const;
    virtual kvrTransformFields* ComputeInvertDeformationByLARM(const kvrImageInfo* grid, int n) const;
    // CLASSAM keeps the regions in place and takes the 2^n-th power of the
    // blend of the roots by n squarings of a field. The local affines and the
    // global affine are swapped out during the call and put back bit for bit
    // on every path. `value` is not used.
    virtual kvrTransformFields* ComputeDeformationFieldByCLASSAM(const kvrImageInfo* grid, int n, float value) const;
    virtual kvrTransformFields* ComputeInvertDeformationByCLASSAM(const kvrImageInfo* grid, int n,
                                                                  float value) const;

    // ---- region-wise gradients ------------------------------------------------------------
    // Called on the gradient holder G. The metric is the local-affine part of
    // a similarity metric whose transformation T is the locally affine
    // transformation under registration. G's global part gets the global
    // affine's finite differences; for each local affine i and parameter j
    // with a positive step s in `differential`, G's entry is the raw
    // difference of the metric over region i with T's parameter at value + s
    // and value - s (not divided by 2s); entries with other steps are 0 and
    // cost no evaluation. T's parameters are put back from their saved values.
    // False, with an error line, for a missing differential, a metric that is
    // not a similarity metric (of the mutual-information kind for the
    // accumulated form) or has no locally affine transformation, and when G, T
    // and the differential differ in their counts of local affines or of a
    // local's parameters; nothing is changed then.
    //
    // Region-mask form: the metric's value with its test mask set to region
    // image i of T (the reference mask kept); the earlier test mask is put
    // back afterwards.
    virtual bool ComputeGradientBasedIRBReg(kvrMetricLocalAffinesBase* metric, kvrTransformLocalAffines* differential);
    // Accumulated form: mutual information of the whole-image joint histogram
    // of the current T plus the histogram of region i (the metric's region
    // mask i) under the perturbed T. False also when the metric gives no
    // region masks.
    virtual bool ComputeGradientBasedAccReg(kvrMetricLocalAffinesBase* metric, kvrTransformLocalAffines* differential);

    // ---- regions after a transformation -----------------------------------------------
    // Clears, in every region image, the voxels that two regions share either
    // before or after their local affines (dilated by `distance` mm). -1 with
    // fewer than two locals or no regions, else whether anything was cleared.
    int ExcludeOverlapFromLocalRegionAferTransform(float distance);
    bool PreComputeDistanceImageForLocalRegions();
    bool SetModelWeight();

    // ---- weights ---------------------------------------------------------------------
    static float ComputeWeightFromDistance(float d);
    static float ComputeWeightFromDistanceBoundary(float d);
    static float ComputeDerivativeByDistance(float d);
    float ComputeRoiBoundaryWeightByWorld(const float* p) const;
    void ComputeDerivativeWeightOfRoiBoundary(float* out, const float* q, const float* p) const;

    // ---- overrides -----------------------------------------------------------------------
    // A null target receives a new kvrTransformLocalAffines. Region images this
    // object owns are copied into the target's own; shared ones stay shared.
    kvrTransformBase* CloneTo(kvrTransformBase*& target) const override;
    // The several-affines part (refused when it fails), then the ROI corners
    // and the region file names; missing ROI or names blocks leave the ROI
    // unset and no names.
    bool SetTransformFromStream(std::ifstream& stream) override;
    std::string GetPrintString() const override;

protected:
    kvrTransformMultipleAffines* NewEmptyOfSameClass() const override;
    void TakeFileContentFrom(const kvrTransformMultipleAffines& src) override;

private:
    typedef kvrImageModelingLinearT<float, float>::View DistanceView;

    // Spatial axes the blend acts on: the dimension, at most 3.
    int SpatialAxes() const;
    // Ends the process when a local in use has no distance map.
    void RequireDistanceMaps(const char* who) const;
    // World point -> region-grid position.
    void WorldToRegionGrid(const float* world, float* grid) const;
    // True when the grid position lies outside the region grid.
    bool OutsideRegionGrid(const float* grid) const;
    // The nearest region-grid position (world) of a world point.
    void NearestGridPointWorld(const float* in, float* out) const;
    // Distance map i at a region-grid position (clamped trilinear).
    float DistanceAt(int i, const float* grid) const { return m_viewDistance[i].Sample(grid[0], grid[1], grid[2], grid[3]); }
    // Local affine i applied to a point (x, y, z; out[3] = in[3]).
    void ApplyLocal(int i, const float* in, float* out) const;
    // The blend of affine results with an extra distance to the image.
    void BlendAffineResults(const float* in, const float* grid, float outsideDistance, float* out) const;
    // The common start of the restricted blends: without locals the identity,
    // outside the interpolation region the outlier extension (true: out is
    // written); ends the process without distance maps.
    bool MappedOutsideInterpolationRegion(const float* in, float* out, const char* who) const;
    // Widens [min, max] by the determinant of the Jacobian's 3x3 block at p.
    void UpdateDeterminantRange(const float* p, float& min, float& max) const;
    // Whether the ROI (ordered per axis, on the region grid) strictly holds g.
    bool InsideRoiOnGrid(const float* g) const;
    // Preconditions of the field operations (see there).
    bool FieldArgumentsUsable(const kvrImageInfo* grid, int n) const;
    // The global affine as a matrix transformation (null when it is the
    // identity); false, with an "error: " line, when `inverse` is asked of a
    // global affine without one.
    bool GlobalForField(bool inverse, std::unique_ptr<kvrTransformMatrix>& global) const;
    kvrTransformFields* FieldByLARM(const kvrImageInfo* grid, int n, bool inverse) const;
    kvrTransformFields* FieldByCLASSAM(const kvrImageInfo* grid, int n, bool inverse) const;
    // The full metric and its transformation T of a region-wise gradient, after
    // the checks shared by both forms.
    bool RegionGradientOperands(kvrMetricLocalAffinesBase* metric, const kvrTransformLocalAffines* differential,
                                kvrMetricBase*& full, kvrTransformLocalAffines*& T) const;
    // This object's entries of local i from value() at T's perturbed
    // parameters (see ComputeGradientBasedIRBReg).
    void RegionDifferences(kvrTransformLocalAffines* T, const kvrTransformLocalAffines* differential, int i,
                           const std::function<long double()>& value);
    void ForgetDistanceMaps();
    // Views of the computed maps (after any copy or computation).
    void RefreshViews();
    bool OwnsRegions() const { return m_pLocalRegions == m_imageLocalRegions; }

    kvrImageDataT<short>* m_pLocalRegions;
    std::string m_strFileNameOfLocalRegions[kMaxLocalAffines];
    bool m_bHasSetFileNameOfLocalRegions;
    kvrImageDataT<short> m_imageLocalRegions[kMaxLocalAffines];
    kvrImageDataT<float> m_imageDistance[kMaxLocalAffines];
    kvrImageModelingLinearT<float, float> m_modelDistance[kMaxLocalAffines];
    DistanceView m_viewDistance[kMaxLocalAffines];
    // Number of leading distance maps computed together on one grid.
    int m_nDistanceMaps;
    float m_fWorldRoiFrom[4];
    float m_fWorldRoiTo[4];
    bool m_bWorldRoiSet;
    bool m_bInterpolateByDisplacement;
    bool m_bIRBReg;
};
