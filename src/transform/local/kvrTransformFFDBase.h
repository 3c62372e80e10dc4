#pragma once

#include <fstream>
#include <string>

#include "kvrGradientBase.h"
#include "kvrImageInfo.h"

template <class T> class kvrImageDataT;

// Cubic B-spline free-form deformation: a regular grid of control points with
// a geometry of its own, each point carrying an offset vector. A point is
// mapped by adding the displacement interpolated from the 4 nearest control
// points per axis with the uniform cubic B-spline basis.
//
// Coordinate frames (float[4], x, y, z, t):
//   world     millimetres (seconds on t) of the control grid's geometry;
//   grid      control-point indices, fractional between points;
//   physical  grid index times the spacing, axis by axis: millimetres along
//             the grid's own axes, control point (0,0,0) at the origin.
// Offsets are physical displacements (millimetres along the grid's axes).
//
// The parameter vector is the array of all offsets: point (x, y, z, t) starts
// at element ((t*V + z*S + y*size[0] + x) * dimension), V = size[0]*size[1]*size[2],
// S = size[0]*size[1]. An object without storage has no parameters.
//
// Points outside the grid count as zero offsets, so the displacement decays
// to 0 beyond the border. An axis whose spacing is not yet set (0) or a point
// that is not finite gives zero displacement.
class kvrTransformFFDBase : public kvrGradientBase
{
public:
    kvrTransformFFDBase();
    ~kvrTransformFFDBase() override;
    kvrTransformFFDBase(const kvrTransformFFDBase&) = delete;
    kvrTransformFFDBase& operator=(const kvrTransformFFDBase&) = delete;

    // ---- interface ------------------------------------------------------------
    // The interface's SetImage, then every axis whose size is above 1 and whose
    // spacing is still 0 gets the target's extent / (size - 1), and a grid
    // whose orientation was never set takes the target image's orientation.
    bool SetImage(kvrImageDataT<short>* test, kvrImageDataT<short>* ref) override;
    // Sets the transformation's and the grid geometry's dimension. Storage laid
    // out for another dimension is freed.
    bool SetDimension(int dimension) override;
    std::string GetTransformType() const override;
    // A null target receives a new kvrTransformFFDBase. The target must be a
    // free-form deformation (else null, nothing changed); it receives the
    // interface members, the geometry and a copy of the storage.
    kvrTransformBase* CloneTo(kvrTransformBase*& target) const override;
    void TransformWorldToWorld(const float* in, float* out) const override;

    // Element-wise parameter arithmetic. Operands must be free-form
    // deformations with this object's number of stored floats; otherwise the
    // result is false and nothing changes.
    bool SetTransformPara(float value) override;
    bool GetAdd(const kvrTransformBase* a, const kvrTransformBase* b) override;
    bool Add(const kvrTransformBase* t) override;
    bool GetSubtract(const kvrTransformBase* a, const kvrTransformBase* b) override;
    bool Subtract(const kvrTransformBase* t) override;
    bool GetMultiply(const kvrTransformBase* t, float s) override;
    bool Multiply(float s) override;
    bool GetMultiplyByPara(const kvrTransformBase* a, const kvrTransformBase* b) override;
    bool MultiplyByPara(const kvrTransformBase* t) override;
    float GetMagnitudeAsVector() const override;
    // true: every point is divided by its own length (when above 0); false: the
    // whole grid is scaled by 1/m. Returns the largest point length m.
    float GetMaxLocalMagnitudeAndNormalisation(bool perPoint) override;
    float GetMaxAbsValueFromParameters() const override;
    bool SetTransformIdentity() override;

    // ---- files -----------------------------------------------------------------
    // Reads the text form. A failed read leaves the object as it was.
    bool SetTransformFromStream(std::ifstream& stream) override;
    // Names with the extension "FFD", "GRID" or "FBS" (any case) are read as
    // text, any other name as a 4-D float image of the offsets. A failed read
    // leaves the object as it was.
    bool SetTransformFromFile(const char* name) override;
    std::string GetPrintString() const override;
    // Writes the text form as the interface does, but refuses, with an
    // "error: " line and nothing written, a deformation its own reader would
    // refuse: no control grid, a spacing that is not above 5e-07 mm (the
    // bound of files of six decimals), offsets or orientation values that are
    // not finite or beyond 1e6 mm. Every value is written in the digits that
    // read back to it (kvr::ExactText).
    bool SaveTransform2Disc(std::string name) const override;

    // Scales every control point whose offset exceeds the one-to-one bound
    // (a fraction of the spacing) back onto it; returns the fraction of points
    // scaled, or -1 without storage or with the one-to-one flag off.
    float Guarantee1To1() override;

    int GetNoParameters() const override;
    float GetParameters(int index) const override;
    bool SetParameterValue(int index, float value) override;
    int GetDegreeOfFreedom() const override;
    // Number of stored floats strictly greater than value.
    int GetDOFWithValue(float value) const override;

    // ---- geometry -------------------------------------------------------------
    virtual void GetOrientationAsImageInfo(kvrImageInfo* info) const;
    virtual const kvrImageInfo* GetOrientationImageInfo() const;
    // Takes the record's orientation; the matrices are rebuilt with the grid's
    // own spacing.
    virtual void SetOrientationUsingImageInfo(const kvrImageInfo* info);
    // Physical point -> physical point (the displacement added on the axes
    // below the dimension, the other entries copied).
    virtual void TransformPhysToPhys(const float* in, float* out) const;
    // Jacobian of the mapping per millimetre at a grid point (4x4 row-major);
    // dimensions 2 and 3 only.
    virtual bool GetJacobianMatrixOnGrid(const float* grid, float* jacobian) const;

    // ---- re-gridding and fitting (2-D and 3-D grids) ---------------------------
    // Every operation below refuses, with an "error: " line and nothing
    // changed, a grid of another dimension, a grid without storage or with an
    // unset spacing, and invalid sizes or spacings: the bool forms return
    // false, ApproximateFFD returns NaN.
    //
    // New grid of nx x ny x nz x nt points (axes from the dimension on get 1)
    // spanning the larger of the grid's and the target image's extent; each
    // size below the dimension must be at least 2. The deformation is fitted
    // onto the new grid with ApproximateFFD.
    virtual bool ResampleControlGrid(int nx, int ny, int nz, int nt, int levels, float tolerance);
    // New grid with the given spacings covering the grid's extent, or the
    // target image's on the image's axes when a target image is set.
    virtual bool ResampleControlGrid(float sx, float sy, float sz, float st, int levels, float tolerance);
    // New grid with sizes n and spacings s (n[2], n[3] set to 1 below three
    // and four dimensions); the deformation is fitted onto it. The control
    // point 0 and the grid's axes stay. A failed fit restores the old grid.
    virtual bool ResampleControlGrid(int* n, const float* s, int levels, float tolerance);
    // Replaces the offsets by a multilevel B-spline approximation of target's
    // mapping at the control points: per level the residual at every control
    // point is spread onto its neighbours, repeatedly, until the mean error
    // (mm, over the control points) falls below tolerance, stops decreasing
    // or 1000 iterations ran; between levels the grid is refined by
    // ResampleDownHalf. Returns the final mean error.
    virtual float ApproximateFFD(const kvrTransformBase* target, int levels, float tolerance);
    // The grid takes the geometry's orientation first.
    virtual float ApproximateFFD(const kvrTransformBase* target, const kvrImageInfo& geometry, int levels,
                                 float tolerance);
    // The target is the chain of the list's transformations, applied in list
    // order (null entries skipped).
    virtual float ApproximateFFD(const kvrTransformBase* const* list, int count, int levels, float tolerance);
    // Exact cubic B-spline subdivision: 2n - 1 points per axis at half the
    // spacing, control point 0 and the extent kept. The mapping is unchanged
    // wherever the old grid's outer ring of control points does not reach
    // (everywhere when those points are zero): the new grid has no points
    // beyond the old border to carry it. A 2-D grid gets a notice on
    // standard error.
    virtual bool ResampleDownHalf();

    // Largest Euclidean length of a control point's offset.
    virtual float GetMaxLocalMagnitude() const;

    // The mapping of TransformPhysToPhys by the plain sum over every
    // neighbouring control point with a bounds test each, for every dimension;
    // TransformPhysToPhys gives bit-identical results faster.
    void TransformPhysToPhysPlain(const float* in, float* out) const;

    // ---- storage --------------------------------------------------------------
    // Sizes and spacings per axis (x, y, z, t). The dimension must be 2..4.
    // Sizes below 1 become 1, negative or non-finite spacings 0, axes at and
    // beyond the dimension size 1. Every offset becomes 0; the geometry keeps
    // its quaternion and offset (control point 0 stays put). False, with an
    // "error: " line and nothing changed, for another dimension or a grid too
    // large to address or allocate.
    bool MallocForControlPoints(int nx, float sx, int ny, float sy, int nz, float sz, int nt, float st);
    // Spacings given, sizes derived from the target image so that the grid
    // covers it. False, after an "error: " line, without a target image (or
    // with an empty one) or for a spacing (below the dimension) that is not
    // positive and finite.
    bool MallocForControlPoints(float sx, float sy, float sz, float st);
    // Sizes given, spacings derived from the target image's extent. False,
    // after an "error: " line, without a target image (or with an empty one)
    // or when a derived spacing is not positive.
    bool MallocForControlPoints(int nx, int ny, int nz, int nt);
    void FreeControlPoints();

    const int* GetCtrGridSize() const { return m_CtrGridInfo.iSize; }
    void GetCtrGridSize(int& x, int& y, int& z, int& t) const;
    // The cell of grid coordinates `grid`: per axis of the dimension the node
    // base (floor) and the fraction u; the nodes base-1 .. base+2 carry the
    // B-spline weights BSplinei(k - 1, u), k = 0..3 (base and u 0 on further
    // axes). False when no control point can contribute (no nodes, a
    // non-finite coordinate, a point two or more cells beyond the grid).
    bool LocateGridCell(const float* grid, int* base, float* u) const;
    // Whether `other` (null: false) has this deformation's dimension,
    // parameter count and control-grid size.
    bool SameControlGrid(const kvrTransformFFDBase* other) const;
    void GetCtrGridSpacing(float& x, float& y, float& z, float& t) const;
    // spacing * (size - 1) on the axes below the dimension.
    void GetCtrGridExtent(float* extent) const;
    // The point's `dimension` floats; null outside the grid or without storage.
    float* GetCtrPntsWithCheck(int x, int y, int z, int t) const;
    // The same without any test.
    float* GetCtrPntsWithoutCheck(int x, int y, int z, int t) const;
    // Like GetCtrPntsWithCheck, with a zero vector in place of null.
    const float* GetCtrPntsDisplacement(int x, int y, int z, int t) const;
    // Copies `dimension` floats into the point (ignored outside the grid).
    void SetOffsetOfCtrPnts(const float* values, int x, int y, int z, int t);
    // Number of stored floats (0 without storage).
    int GetNumberOfStoredFloats() const { return m_iStoredFloats; }
    const float* GetCtrPntsData() const { return m_pCtrPnts; }

    // Frame conversions of the control grid, on float[4] in place.
    void GridToWorld(float* p) const { m_CtrGridInfo.ImageToWorld(p); }
    void WorldToGrid(float* p) const { m_CtrGridInfo.WorldToImage(p); }
    void GridToPhysical(float* p) const;
    void PhysicalToGrid(float* p) const;

    static float BSplinei(int i, float u);
    static float DerivativeOfBSplinei(int i, float u);

    // Between the control grid and a 4-D float image whose fourth axis holds
    // the components. toImage true: the image is created anew with size
    // (size[0], size[1], size[2], dimension) (dimensions 2 and 3 only). toImage
    // false: the grid is rebuilt from the image (4-D with 2 to 4 components,
    // finite values, a 2-component image has one slice); a refused image
    // leaves the grid as it was, with an "error: " line naming the image.
    bool ConvertBetweenImage(kvrImageDataT<float>& image, bool toImage);

protected:
    // Copies the deformation part (geometry, storage, dimension, one-to-one
    // flag) of source into this object; false when the storage cannot be
    // allocated (nothing changed then).
    bool CopyGridFrom(const kvrTransformFFDBase& source);
    // Takes over source's deformation part (source is left without storage).
    void TakeGridFrom(kvrTransformFFDBase& source);
    // The operand as a free-form deformation with this object's float count,
    // else null.
    const kvrTransformFFDBase* SameLayout(const kvrTransformBase* t) const;

    // this[i] := op(a[i], b[i]) over the stored floats, for operands of this
    // layout (else false, nothing changed).
    template <class Op>
    bool Elementwise(const kvrTransformBase* a, const kvrTransformBase* b, Op op);

    kvrImageInfo m_CtrGridInfo;
    float* m_pCtrPnts;
    int m_iVolumeSize;
    int m_iSliceSize;
    float m_fZeroDisplacement[4];

private:
    // Grid coordinates of a physical point with its lower node per axis; false
    // when no control point can contribute (spacing unset, non-finite point,
    // point two or more cells beyond the grid).
    bool LocateCell(const float* physical, int* base, float* u) const;
    void DisplacementPlain(const float* physical, float* displacement) const;
    // The same sums for dimension D (2 or 3) without per-point tests inside
    // the grid.
    template <int D>
    void DisplacementFast(const float* physical, float* displacement) const;
    bool ReadTextInto(std::ifstream& stream);
    // Why the text form of this deformation would not read back (empty when
    // it would).
    std::string TextFault() const;
    // True when the grid can be re-gridded or fitted; else an "error: " line
    // naming the operation.
    bool ReadyForRegridding(const char* operation) const;
    // The fit behind the ApproximateFFD forms; the chain holds no alias of
    // this object.
    float ApproximateChain(const kvrTransformBase* const* list, int count, int levels, float tolerance);
    int m_iStoredFloats;
};
