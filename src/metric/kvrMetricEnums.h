#pragma once
// Settings of the mutual-information metrics.

namespace kvr
{
// How the joint probability is estimated from the samples.
enum TypeHistogramCompute
{
    PDFType_ParzenWindow_BSpline = 1, // cubic B-spline Parzen window
    PDFType_Histogram = 2             // plain bin counts
};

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
