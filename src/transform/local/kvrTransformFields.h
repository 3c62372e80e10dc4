#pragma once

#include <fstream>
#include <string>

#include "kvrGradientBase.h"
#include "kvrImageDataT.h"
#include "kvrImageModelingLinearT.h"

class kvrImageInfo;
class kvrMetricBase;

// Dense displacement field: one float image per world axis holds, at every
// voxel, the displacement in mm along that axis; a world point is mapped by
// adding the displacement interpolated linearly (indices clamped into the
// grid, so points outside take the displacement of the nearest border
// position). All component images lie on one grid, that of the x image.
//
// The parameters are all voxels of image x (buffer order), then y, z, t, up
// to the dimension. On disc the field is a ".FLD" text that names one NIfTI
// float image per axis.
//
// Only out[0], out[1] (and out[2] from dimension 3 on) are written by the
// mapping; callers pass an output that already holds the input elsewhere.
//
// The object owns its images and models; it is not copyable (the models point
// into its own images): use CloneTo.
class kvrTransformFields : public kvrGradientBase
{
public:
    kvrTransformFields();
    ~kvrTransformFields() override;
    kvrTransformFields(const kvrTransformFields&) = delete;
    kvrTransformFields& operator=(const kvrTransformFields&) = delete;

    std::string GetTransformType() const override;
    // A null target receives a new field; the target must be a field (else
    // null, nothing changed). Images are deep-copied, models bound to them.
    kvrTransformBase* CloneTo(kvrTransformBase*& target) const override;
    void TransformWorldToWorld(const float* in, float* out) const override;
    // Largest displacement length m over the grid; the field is scaled by 1/m
    // when m is not 0, whatever the flag.
    float GetMaxLocalMagnitudeAndNormalisation(bool flag) override;
    bool SetTransformIdentity() override;
    // Reads a ".FLD" text and opens its images. A failed read leaves the field
    // as it was.
    bool SetTransformFromStream(std::ifstream& stream) override;
    // The interface's file reader; a failed read keeps the remembered name.
    bool SetTransformFromFile(const char* name) override;
    std::string GetPrintString() const override;
    // Writes prefix_x.nii.gz, prefix_y.nii.gz, ... and the text prefix.FLD
    // (prefix: the name without an extension "FLD", else the whole name). False
    // before any text is written when the grids differ or an image cannot be
    // written.
    bool SaveTransform2Disc(std::string name) const override;
    int GetNoParameters() const override;
    float GetParameters(int index) const override;
    bool SetParameterValue(int index, float value) override;
    // Called on the gradient object of a square-root fitting: with the
    // square-root metric's field T and its transformation F, each voxel p gets
    // minus the derivative of |T(T(p)) - F(p)|^2 with respect to T's
    // displacement at p, through the first application of T: -2 (I + J)^T r,
    // r = T(T(p)) - F(p), J the Jacobian of T's displacement at T(p). False
    // for another metric, without T or F, or (with an "error: " line) for
    // fields that are not three-dimensional. The step is not used.
    bool ComputeDeltaCostFunction(kvrMetricBase* metric, kvrTransformBase* step) override;

    // Gaussian smoothing of every component image, sigma in mm per axis.
    virtual bool ElasticRegularizationDeformationFeild(const float* sigma);
    // Opens the first `dimension` images (dimension 2..4); false, field
    // unchanged, when one cannot be opened or the grids differ.
    virtual bool SetTransformFieldsFromFiles(const char* const* names);
    virtual bool SetTransformFieldsFromFiles(const std::string* names);
    // The dimension is taken from the x image (2..4).
    virtual bool SetTransformFieldsFromFiles(std::string x, std::string y, std::string z);
    // Copies displacement images (z unused in 2-D); the dimension is x's.
    virtual bool CloneTransformFieldsFromImages(const kvrImageDataT<float>* x, const kvrImageDataT<float>* y,
                                                const kvrImageDataT<float>* z);
    // The same from images of mapped world positions, turned into displacements.
    virtual bool CloneTransformFieldsFromToWorldImages(const kvrImageDataT<float>* x, const kvrImageDataT<float>* y,
                                                       const kvrImageDataT<float>* z);
    virtual kvrImageDataT<float>* GetTransformFieldImages();
    virtual kvrImageModelingLinearT<float, float>* GetTransformFieldModels();
    // Every component image takes the record's orientation (voxel 0 aligned).
    virtual bool SetTransformFieldsOrientationInfo(const kvrImageInfo* info);
    // Dimension n (2..4) and n zero images on the grid, models bound.
    virtual bool NewTransformImages(int n, const int* size, const float* spacing, const kvrImageInfo* info);
    virtual void ReleaseMemOfTransformImages();
    // Samples T - identity on the grid (dimension 2..4 of the record).
    virtual bool ConvertTransformToField(const kvrTransformBase* transform, const kvrImageInfo* grid);
    // Samples T(T(p)) - p on the grid.
    bool SquareTransformToField(const kvrTransformBase* transform, const kvrImageInfo* grid);
    // The component images share dimension, sizes and spacings with image x.
    bool CheckTranformFieldSameDimSizeSpacing() const;

    // Freezes a chain (applied first to last, null entries skipped) into a new
    // field on the grid of `geometry`'s orientation with the given spacing and
    // extent (size floor(extent/spacing + 1e-4) + 1 per axis). With both
    // corners given and worldTo[0] > worldFrom[0], voxels outside the box get
    // 0. The caller owns the result; null, with an "error: " line, for a
    // dimension outside 2..4, no geometry, a spacing that is not positive and
    // finite, a negative or non-finite extent, or a grid too large.
    static kvrTransformFields* ConcatenateTransforms(const kvrTransformBase* const* transforms, int count,
                                                     int dimension, const float* spacing, const float* extent,
                                                     const float* worldFrom, const float* worldTo,
                                                     const kvrImageInfo* geometry);

protected:
    std::string m_strTransformFieldFileName[4];
    kvrImageDataT<float> m_imgTransformField[4];
    kvrImageModelingLinearT<float, float> m_modelTransformField[4];

private:
    // At every voxel for which keep(x, y, z, t) holds: component d := q[d] -
    // p[d], p the voxel's world position, q = p mapped by map(p, q).
    template <class Keep, class Map>
    void FillFromMapping(Keep keep, Map map);
    bool SampleTransform(const kvrTransformBase* transform, const kvrImageInfo* grid, bool square);
    bool ReadFieldText(std::ifstream& stream, const std::string& textName);
    bool OpenImages(const std::string* names, int dimension);
    // Takes over the images, names and dimension of source.
    void TakeFieldFrom(const kvrTransformFields& source);
    void BindModels();
};
