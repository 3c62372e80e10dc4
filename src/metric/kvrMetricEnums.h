#pragma once
// Settings of the mutual-information metrics.

namespace kvr
{
// How the joint probability is estimated from the samples.
enum TypeHistogramCompute
{
    PDFType_ParzenWindow_BSpline = 1, // cubic B-spline Parzen window on both images' intensities
    PDFType_Histogram = 2,            // plain bin counts
    // The cubic B-spline Parzen window on the reference (source) intensities
    // and plain bins on the test (target) ones: the target's intensities do
    // not move with the transformation, so the window that makes the
    // similarity differentiable is needed on the source's axis only, and the
    // target's axis keeps the sharpness of its bins.
    PDFType_ParzenWindow_BSplineReference = 3
};

// Whether a pdf type smooths the reference (source) intensities with the
// B-spline window (the analytic gradient exists), and the test ones.
inline bool ParzenOnReference(int pdf)
{
    return pdf == PDFType_ParzenWindow_BSpline || pdf == PDFType_ParzenWindow_BSplineReference;
}
inline bool ParzenOnTest(int pdf) { return pdf == PDFType_ParzenWindow_BSpline; }

// Which information measure a mutual-information metric reports.
enum TypeMutualInformation
{
    MIType_MutualInformation = 1,           // HT + HR - HJ
    MIType_NormalizedMutualInformation = 2, // (HT + HR) / HJ
    MIType_NegativeConditionalEntropy = 4   // HR - HJ
};

// How the intensity ranges that map intensities to bins are found.
enum KVR_ComputeIntensityRange
{
    NORMAL = 1,              // [minimum, maximum + 1) of each image
    MASK = 2,                // smallest and largest sampled intensity inside the masks
    EXCLUDE2PERCENT = 3,     // 2 % cut at each end of all pixels, widened by two bins
    MASKEXCLUDE2PERCENT = 4, // the same over the sampled intensities
    PRESET = 5               // given by the caller
};
} // namespace kvr
