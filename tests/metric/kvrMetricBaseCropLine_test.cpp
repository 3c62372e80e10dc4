// The test image is cut to the box of the pixels its mask admits before a
// matrix metric samples it. A mask that admits none leaves the image whole and
// the level without samples, which the optimiser reports: the line that says
// so is a debugging line, printed above verbosity 1 only.
#include <gtest/gtest.h>

#include <string>

#include "kvrConsole.h"
#include "kvrImageModelingLinearT.h"
#include "kvrMetricCCMatrixAnalytical.h"
#include "kvrMetricMIMatrix.h"
#include "kvrMetricTestImages.h"
#include "kvrTransformMatrix.h"

namespace
{
typedef kvrImageDataT<short> Image;

const char kNoPixel[] = "the target mask admits no pixel of the region sampled";

struct Measured
{
    std::string out;
    int count = 0;
    int size[3] = {0, 0, 0};
};

// The gradient call of a matrix metric (mutual information or correlation) on a small
// pair whose target mask admits the pixels `admitted` says, at `verbosity`.
Measured Measure(bool mutualInformation, int verbosity, bool (*admitted)(int, int, int))
{
    const int size[3] = {10, 8, 6};
    const float spacing[3] = {1, 1, 1};
    Image test, ref, mask;
    kvrtest::MakeImage(test, 3, size, spacing, [](int x, int y, int z, int) { return static_cast<short>(10 + x * y + z); });
    kvrtest::MakeImage(ref, 3, size, spacing, [](int x, int y, int z, int) { return static_cast<short>(90 - x * y + 2 * z); });
    kvrtest::MakeImage(mask, 3, size, spacing,
                       [&](int x, int y, int z, int) { return static_cast<short>(admitted(x, y, z) ? 1 : 0); });
    kvrImageModelingLinearT<short, float> model;
    kvrTransformMatrix identity;
    kvrMetricMIMatrix mi;
    kvrMetricCCMatrixAnalytical cc;
    kvrMetricBase& metric = mutualInformation ? static_cast<kvrMetricBase&>(mi) : static_cast<kvrMetricBase&>(cc);
    metric.SetDimension(3);
    metric.SetImage(&test, &ref);
    metric.SetImageModelingType(&model, &model);
    metric.SetMaskImage(&mask, nullptr);
    metric.SetTransform(&identity);
    metric.SetSamplingPhysical(1, 1, 1, 1);
    const int saved = glbVerboseOutput;
    glbVerboseOutput = verbosity;
    Measured run;
    long double value = 0;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    kvrTransformMatrix derivative, differential;
    derivative.SetDimension(3);
    int count = 0;
    if (metric.GetValueAndDeltaCostFromDerivative(&derivative, value, count, &differential))
        run.count = count;
    ::testing::internal::GetCapturedStderr();
    run.out = ::testing::internal::GetCapturedStdout();
    glbVerboseOutput = saved;
    for (int i = 0; i < 3; ++i)
        run.size[i] = test.GetImageSize()[i];
    return run;
}

bool None(int, int, int) { return false; }
bool Box(int x, int y, int z) { return x >= 2 && x <= 5 && y >= 1 && y <= 3 && z >= 2 && z <= 4; }

TEST(CropToTheMask, NoAdmittedPixelIsADebuggingLine)
{
    for (const bool mutualInformation : {true, false})
    {
        SCOPED_TRACE(mutualInformation ? "mutual information" : "correlation");
        for (const int verbosity : {0, 1, 2})
        {
            SCOPED_TRACE(verbosity);
            const Measured none = Measure(mutualInformation, verbosity, None);
            EXPECT_EQ(none.out.find(kNoPixel) != std::string::npos, verbosity > 1) << none.out;
            EXPECT_LE(none.count, 0);
            // The image is left whole.
            EXPECT_EQ(none.size[0], 10);
            EXPECT_EQ(none.size[1], 8);
            EXPECT_EQ(none.size[2], 6);
            // A mask that admits a box cuts the image to it, and says nothing
            // of a mask without pixels.
            const Measured box = Measure(mutualInformation, verbosity, Box);
            EXPECT_EQ(box.out.find(kNoPixel), std::string::npos) << box.out;
            EXPECT_EQ(box.count, 4 * 3 * 3);
            EXPECT_EQ(box.size[0], 4);
            EXPECT_EQ(box.size[1], 3);
            EXPECT_EQ(box.size[2], 3);
        }
    }
}
} // namespace
