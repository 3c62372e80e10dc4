// Mutual information of pdf type 3: the B-spline Parzen window on the source's
// (reference's) intensities, plain bins on the target's (test's). Its
// gradients window the source's intensities only, in the generic metric's
// point derivative, in both of the matrix metric's passes and through the
// multi-image metric's analytic path.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "kvrConsole.h"
#include "kvrImageModelingLinearT.h"
#include "kvrMetricMIBase.h"
#include "kvrMetricMIMatrix.h"
#include "kvrMetricMIMultiImage.h"
#include "kvrMetricTestImages.h"
#include "kvrTransformAffine.h"
#include "kvrTransformMatrix.h"

namespace
{
typedef kvrImageDataT<short> Image;

// Two blobs of another contrast, a little apart, on one 1 mm grid, with a
// fine texture so that the test's values spread within their bins.
struct BlobPair
{
    Image test, ref;
    BlobPair()
    {
        const int size[3] = {14, 12, 7};
        const float spacing[3] = {1, 1, 1};
        const auto blob = [](int x, int y, int z, float cx) {
            const float d = (x - cx) * (x - cx) + (y - 5.5f) * (y - 5.5f) + 2.0f * (z - 3.0f) * (z - 3.0f);
            return static_cast<short>(40 + 200.0f * std::exp(-d / 14.0f) + 5 * ((x * 3 + y * 5 + z) % 4));
        };
        kvrtest::MakeImage(test, 3, size, spacing, [&](int x, int y, int z, int) { return blob(x, y, z, 6.0f); });
        kvrtest::MakeImage(ref, 3, size, spacing,
                           [&](int x, int y, int z, int) { return static_cast<short>(300 - blob(x, y, z, 7.3f)); });
    }
};

void Configure(kvrMetricMIBase& m, Image* test, Image* ref, kvrImageModelingLinearT<short, float>* model,
               kvrTransformBase* transform, int pdf, int type)
{
    const short range[2] = {0, 320};
    m.SetDimension(3);
    m.SetImage(test, ref);
    m.SetImageModelingType(model, model);
    m.SetTransform(transform);
    m.SetSamplingPhysical(1, 1, 1, 1);
    m.SetNumberOfHistogramBins(24);
    m.SetPDFType(static_cast<kvr::TypeHistogramCompute>(pdf));
    m.SetMIType(static_cast<kvr::TypeMutualInformation>(type));
    m.SetComputeIntensityRange(kvr::PRESET, range, range);
}

// The generic metric's derivative at each mapped point, summed over the
// samples of the identity, against the translation column of the matrix
// metric's analytic gradient on its direct pass and on its general pass: one
// derivative, that of the value each reports, for pdf type 1 and pdf type 3.
// Windowing the target's intensities in any of the three under type 3 makes
// it that of another value.
TEST(WindowOnSource, PointDerivativesAndBothMatrixPassesAgree)
{
    BlobPair pair;
    double translation[2][2][3]; // [pdf 1 or 3][MI, NMI][axis], from the generic metric
    for (int p = 0; p < 2; ++p)
        for (int t = 0; t < 2; ++t)
        {
            const int pdf = p == 0 ? kvr::PDFType_ParzenWindow_BSpline : kvr::PDFType_ParzenWindow_BSplineReference;
            const int type = t == 0 ? kvr::MIType_MutualInformation : kvr::MIType_NormalizedMutualInformation;
            SCOPED_TRACE("pdf " + std::to_string(pdf) + (t == 0 ? " MI" : " NMI"));
            kvrImageModelingLinearT<short, float> model;
            kvrTransformMatrix identity;
            kvrMetricMIBase generic;
            Configure(generic, &pair.test, &pair.ref, &model, &identity, pdf, type);
            long double value = 0;
            const int samples = generic.GetValue(value);
            ASSERT_EQ(samples, 14 * 12 * 7);
            long double sum[3] = {0, 0, 0};
            const int* n = pair.test.GetImageSize();
            for (int z = 0; z < n[2]; ++z)
                for (int y = 0; y < n[1]; ++y)
                    for (int x = 0; x < n[0]; ++x)
                    {
                        const float q[4] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), 0};
                        long double out[4] = {0, 0, 0, 0};
                        generic.EvaluateOnPixelTargetToSourceDerivative(out, 4, q, q, nullptr, nullptr);
                        for (int d = 0; d < 3; ++d)
                            sum[d] += out[d];
                    }
            for (int d = 0; d < 3; ++d)
                translation[p][t][d] = static_cast<double>(sum[d]);
            for (const bool direct : {true, false})
            {
                SCOPED_TRACE(direct ? "matrix metric, direct pass" : "matrix metric, general pass");
                Image test;
                kvrtest::CopyImage(pair.test, test);
                kvrImageModelingLinearT<short, float> matrixModel;
                kvrTransformMatrix start;
                kvrMetricMIMatrix matrix;
                Configure(matrix, &test, &pair.ref, &matrixModel, &start, pdf, type);
                matrix.SetDirectSamplingEnabled(direct);
                kvrTransformMatrix derivative, differential;
                derivative.SetDimension(3);
                long double matrixValue = 0;
                int count = 0;
                ASSERT_TRUE(matrix.GetValueAndDeltaCostFromDerivative(&derivative, matrixValue, count, &differential));
                EXPECT_EQ(count, samples);
                EXPECT_NEAR(static_cast<double>(matrixValue), static_cast<double>(value), 1e-6);
                float weight[4];
                kvrTransformAffine::ComputeColumnWeights(test.GetImageInfo(), 3, weight);
                for (int d = 0; d < 3; ++d)
                {
                    const double fromMatrix = derivative.GetParameters(4 * d + 3) / weight[3];
                    EXPECT_NE(fromMatrix, 0.0);
                    EXPECT_NEAR(translation[p][t][d], fromMatrix, 1e-4 * std::fabs(fromMatrix) + 1e-9)
                        << "axis " << d;
                }
            }
        }
    // The two pdf types have derivatives of their own: a gradient of type 3
    // that windowed the target too would be type 1's.
    for (int t = 0; t < 2; ++t)
        for (int d = 0; d < 3; ++d)
            EXPECT_GT(std::fabs(translation[0][t][d] - translation[1][t][d]),
                      0.01 * std::fabs(translation[0][t][d]))
                << "axis " << d;
}

// The multi-image metric over a main pair and one further pair that is the
// same pair again, weight 1: its gradient is the matrix metric's analytic one
// for pdf type 3 as for type 1, not a difference of values at the steps of
// the differential (which type 2 takes, and which here, steps of 0, would be
// zero).
TEST(WindowOnSource, MultiImageGradientIsTheAnalyticOne)
{
    const int verbosity = glbVerboseOutput;
    glbVerboseOutput = 0;
    BlobPair pair;
    for (const int pdf : {kvr::PDFType_ParzenWindow_BSpline, kvr::PDFType_ParzenWindow_BSplineReference})
    {
        SCOPED_TRACE("pdf " + std::to_string(pdf));
        kvrTransformMatrix transform;
        transform.SetParameterValue(3, 0.4f);
        transform.SetParameterValue(7, -0.3f);
        kvrImageModelingLinearT<short, float> model;

        Image aloneTest;
        kvrtest::CopyImage(pair.test, aloneTest);
        kvrMetricMIMatrix alone;
        Configure(alone, &aloneTest, &pair.ref, &model, &transform, pdf, kvr::MIType_NormalizedMutualInformation);
        kvrTransformMatrix expected, steps;
        expected.SetDimension(3);
        long double aloneValue = 0;
        int aloneCount = 0;
        ASSERT_TRUE(alone.GetValueAndDeltaCostFromDerivative(&expected, aloneValue, aloneCount, &steps));

        Image mainTest, otherTest[1], otherRef[1];
        kvrtest::CopyImage(pair.test, mainTest);
        kvrtest::CopyImage(pair.test, otherTest[0]);
        kvrtest::CopyImage(pair.ref, otherRef[0]);
        kvrMetricMIMultiImage multi;
        Configure(multi, &mainTest, &pair.ref, &model, &transform, pdf, kvr::MIType_NormalizedMutualInformation);
        ASSERT_TRUE(multi.SetOtherImage3D(1, otherTest, otherRef));
        const float weights[1] = {1.0f};
        ASSERT_TRUE(multi.SetWeightOtherImage3D(1, weights));
        multi.SetNormalizedWithNumberSamplePoint(false);
        kvrTransformMatrix derivative, differential;
        derivative.SetDimension(3);
        long double value = 0;
        int count = 0;
        ASSERT_TRUE(multi.GetValueAndDeltaCostFromDerivative(&derivative, value, count, &differential));
        EXPECT_NEAR(static_cast<double>(value), static_cast<double>(aloneValue), 1e-6);
        for (int i = 0; i < 12; ++i)
        {
            const double e = expected.GetParameters(i);
            EXPECT_NEAR(derivative.GetParameters(i), e, 1e-3 * std::fabs(e) + 1e-9) << "entry " << i;
        }
        EXPECT_NE(expected.GetParameters(3), 0.0f);
    }
    glbVerboseOutput = verbosity;
}
} // namespace
