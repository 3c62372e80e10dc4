// Folding the optimised transformation into the registration record's forward
// concatenation: the regridding rule of AdjustParameters and the
// concatenation itself, on a free-form deformation fixture.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "kvrConsole.h"
#include "kvrImageModelingLinearT.h"
#include "kvrMetricBase.h"
#include "kvrMetricMIConstraint.h"
#include "kvrOptimizerGradient.h"
#include "kvrRegistrationStruct.h"
#include "kvrTransformFFD.h"
#include "kvrTransformFields.h"
#include "kvrTransformMatrix.h"
#include "transform/local/kvrFieldPowerTestSupport.h"

using namespace fieldpower;

namespace
{

// A transformation of the several-affines family as far as the type tag goes.
class AffsDouble : public kvrTransformMatrix
{
public:
    // The tag is the only thing that separates this class from a plain matrix. In the
    // AdjustParameters table, a forced "AFFS" case folds, while the same matrix under its own tag
    // does not.
    std::string GetTransformType() const override { return "AFFS"; }
    // A null target gets an AffsDouble before the matrix base copies the parameters into it. That
    // way a clone keeps the "AFFS" tag instead of becoming a plain matrix.
    kvrTransformBase* CloneTo(kvrTransformBase*& target) const override
    {
        if (target == nullptr)
            target = new AffsDouble();
        return kvrTransformMatrix::CloneTo(target);
    }
};

// Reaches the value the optimiser remembers for its line search.
class ProbeOptimizer : public kvrOptimizerGradient
{
public:
    // These are thin pass-throughs. They let a test store a value directly and then ask whether
    // the optimiser still treats it as recallable.
    void Remember(long double value) { RememberEvaluatedValue(true, value); }
    bool Recall(long double& value) const { return RecallEvaluatedValue(value); }
};

// Axis-aligned 16-bit image with a smooth blob.
void MakeImage(kvrImageDataT<short>& image, const int* size, const float* spacing)
{
    // The origin is the world origin. World coordinates are therefore index times spacing, which
    // the field checks in the concatenation test rely on.
    const float origin[3] = {0.0f, 0.0f, 0.0f};
    affinetest::MakeImage(image, 3, size, spacing, origin);
    for (int z = 0; z < size[2]; ++z)
        for (int y = 0; y < size[1]; ++y)
            for (int x = 0; x < size[0]; ++x)
            {
                // Distances are in voxel indices, not millimetres. At the centre voxel (8, 7, 5)
                // of a 16×14×10 image the value is 1000. Where the squared distance reaches 30 it
                // falls to about 368 (1000·e⁻¹).
                const float dx = x - size[0] / 2.0f, dy = y - size[1] / 2.0f, dz = z - size[2] / 2.0f;
                image.SetPixelByGreyscale(x, y, z, 0,
                                          static_cast<short>(1000.0f * std::exp(-(dx * dx + dy * dy + dz * dz) / 30.0f)));
            }
}

// Record, images, free-form deformation, metric and optimiser of one staged
// registration.
class Staged : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The 3 mm z spacing differs from the 2 mm regridding sampling. Because of this, the
        // folded field's grid has 14 z nodes where the images have 10.
        const int size[3] = {16, 14, 10};
        const float spacing[3] = {2.0f, 2.0f, 3.0f};
        MakeImage(test, size, spacing);
        MakeImage(ref, size, spacing);
        // SetUp runs again inside the looped tests, so each run replaces the record and drops
        // whatever concatenation an earlier case left in it.
        record.reset(new kvrRegistrationStruct());
        record->iDimension = 3;
        // The two pristine copies are what a fold resamples from. The update test removes one of
        // them to make the fold refuse.
        test.CloneTo(record->pImageTestCopy);
        ref.CloneTo(record->pImageRefCopy);
        ref.CloneTo(record->pImageRefWork);

        ASSERT_TRUE(ffd.SetImage(&test, &ref));
        // The 5, 5, 4 control-point counts must match the loops in SetOffsets. Changing one
        // without the other leaves offsets unset or out of range.
        ASSERT_TRUE(ffd.MallocForControlPoints(5, 8.0f, 5, 8.0f, 4, 10.0f, 1, 1.0f));
        // With offsets applied, T starts away from the identity. A fold then has something to move
        // into the concatenation, and the later check that parameters return to 0 means something.
        SetOffsets(1.0f);
        differential.reset();
        kvrTransformBase* d = nullptr;
        // The differential is cloned from the configured deformation, so it has the same parameter
        // layout. Its values are then set uniformly to 1.0.
        ffd.CloneTo(d);
        differential.reset(d);
        differential->SetTransformPara(1.0f);

        metric.SetImage(&test, &ref);
        // The metric and the optimiser share the same deformation object. A fold that resets ffd
        // is therefore seen by both.
        metric.SetTransform(&ffd);
        optimizer.SetMetric(&metric);
        optimizer.SetTransform(&ffd);
        optimizer.SetTransformDifferential(differential.get());
        optimizer.SetStructRegistration(record.get());
    }

    // Smooth offsets of the given size on every control point.
    void SetOffsets(float amplitude)
    {
        // At control point (0, 0, 0) the offset is (0, amplitude, 0), because sin 0 = 0 and cos 0
        // = 1. The z component is scaled to half the amplitude.
        for (int z = 0; z < 4; ++z)
            for (int y = 0; y < 5; ++y)
                for (int x = 0; x < 5; ++x)
                {
                    const float o[3] = {amplitude * std::sin(0.7f * x + y), amplitude * std::cos(0.5f * y + z),
                                        0.5f * amplitude * std::sin(0.3f * z + x)};
                    ffd.SetOffsetOfCtrPnts(o, x, y, z, 0);
                }
    }

    // A translation field on the target grid as the record's earlier stages.
    void SetForwardTranslation(float bx, float by, float bz)
    {
        kvrTransformMatrix t;
        SetTranslation(t, bx, by, bz);
        // The field is sampled on the target image's grid. The record takes the raw pointer, and
        // later folds replace it.
        auto* field = new kvrTransformFields();
        ASSERT_TRUE(field->ConvertTransformToField(&t, test.GetImageInfo()));
        record->pTransformForwardConcatenation = field;
    }

    // The test compares whole parameter vectors before and after refused calls, to show that
    // nothing moved.
    std::vector<float> Parameters(const kvrTransformBase& t) const
    {
        std::vector<float> p(t.GetNoParameters());
        for (int i = 0; i < t.GetNoParameters(); ++i)
            p[i] = t.GetParameters(i);
        return p;
    }

    kvrImageDataT<short> test, ref;
    std::unique_ptr<kvrRegistrationStruct> record;
    kvrTransformFFD ffd;
    std::unique_ptr<kvrTransformBase> differential;
    PlainMetric metric;
    kvrOptimizerGradient optimizer;
};

TEST_F(Staged, ConcatenationComposesOldAfterTAndResetsT)
{
    Verbosity quiet(0);
    SetForwardTranslation(1.5f, -2.0f, 0.5f);
    // Both clones are taken before the fold, because the fold replaces the concatenation and
    // resets ffd.
    kvrTransformBase* oldCopy = nullptr;
    record->pTransformForwardConcatenation->CloneTo(oldCopy);
    std::unique_ptr<kvrTransformBase> old(oldCopy);
    kvrTransformBase* tCopy = nullptr;
    ffd.CloneTo(tCopy);
    std::unique_ptr<kvrTransformBase> before(tCopy);

    ASSERT_TRUE(optimizer.ConcatenateTransforms());
    // A successful fold leaves every parameter of T at exactly 0.
    EXPECT_EQ(ffd.GetMaxAbsValueFromParameters(), 0.0f);
    auto* field = dynamic_cast<kvrTransformFields*>(record->pTransformForwardConcatenation);
    ASSERT_NE(field, nullptr);

    // On the regridding sampling (2 mm) over the target's extent.
    const kvrImageInfo& grid = *field->GetTransformFieldImages()[0].GetImageInfo();
    EXPECT_EQ(grid.iSize[0], 16);
    EXPECT_EQ(grid.iSize[1], 14);
    EXPECT_EQ(grid.iSize[2], 14);
    EXPECT_FLOAT_EQ(grid.fSpacing[2], 2.0f);
    int checked = 0;
    for (int z = 0; z < grid.iSize[2]; ++z)
        for (int y = 0; y < grid.iSize[1]; ++y)
            for (int x = 0; x < grid.iSize[0]; ++x)
            {
                // Each node of the new field is checked against old(T(p)). T is applied first,
                // then the earlier translation. Reversing the order would make the assertions
                // fail, because T varies in space.
                float p[4] = {float(x), float(y), float(z), 0};
                grid.ImageToWorld(p);
                float t[4] = {p[0], p[1], p[2], p[3]}, want[4], got[4] = {p[0], p[1], p[2], p[3]};
                before->TransformWorldToWorld(p, t);
                std::copy(t, t + 4, want);
                old->TransformWorldToWorld(t, want);
                field->TransformWorldToWorld(p, got);
                for (int d = 0; d < 3; ++d)
                    ASSERT_NEAR(got[d], want[d], 1e-4f) << x << " " << y << " " << z;
                ++checked;
            }
    // The count proves all 16·14·14 = 3136 nodes were visited. An empty grid would otherwise pass
    // the loop without checking anything.
    EXPECT_EQ(checked, 16 * 14 * 14);

    // The final form folds the same way; the second fold composes with the first.
    SetOffsets(0.5f);
    ASSERT_TRUE(optimizer.ConcatenateFinalTransforms());
    EXPECT_NE(record->pTransformForwardConcatenation, nullptr);
    EXPECT_EQ(ffd.GetMaxAbsValueFromParameters(), 0.0f);
}

TEST_F(Staged, AdjustParametersTable)
{
    Verbosity quiet(0);
    struct Case
    {
        const char* name;
        int kind;          // 0 FFD, 1 matrix ("AFF"), 2 "AFFS" double
        bool force;
        bool diffeomorphic;
        float portion;     // optimiser's regridding portion
        float amplitude;   // FFD offsets; 8 mm exceeds the one-to-one bound almost everywhere
        bool withRecord;
        bool expected;
    };
    // From the table: at portion 0.5, an 8 mm amplitude folds and a 1 mm amplitude does not.
    // Forcing folds an FFD and an "AFFS" transform, but not a plain matrix or a run with no
    // record.
    const Case cases[] = {
        {"forced FFD", 0, true, true, 2.0f, 1.0f, true, true},
        {"forced, diffeomorphic off", 0, true, false, 2.0f, 1.0f, true, true},
        {"corrected portion above", 0, false, true, 0.5f, 8.0f, true, true},
        {"corrected portion below", 0, false, true, 0.5f, 1.0f, true, false},
        {"diffeomorphic off", 0, false, false, -2.0f, 8.0f, true, false},
        {"matrix, forced", 1, true, true, -2.0f, 1.0f, true, false},
        {"several affines, forced", 2, true, true, -2.0f, 1.0f, true, true},
        {"several affines, not forced", 2, false, true, 2.0f, 1.0f, true, false},
        {"no record, forced", 0, true, true, -2.0f, 1.0f, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Calling SetUp again rebuilds the record and the deformation, so no case inherits the
        // previous case's concatenation.
        SetUp();
        SetOffsets(c.amplitude);
        kvrTransformMatrix matrix;
        AffsDouble affs;
        // Parameter 3 is set to 2 on both matrices, so a fold is visible as that value returning
        // to 0.
        affs.SetParameterValue(3, 2.0f);
        matrix.SetParameterValue(3, 2.0f);
        kvrTransformBase* t = &ffd;
        if (c.kind == 1)
            t = &matrix;
        if (c.kind == 2)
            t = &affs;
        // The matrix kinds get a fresh optimiser. Without a record it is never attached to one,
        // while the fixture's record still serves the expectations below.
        if (c.kind != 0)
        {
            ASSERT_TRUE(t->SetImage(&test, &ref));
            kvrOptimizerGradient fresh;
            fresh.SetMetric(&metric);
            fresh.SetTransform(t);
            if (c.withRecord)
                fresh.SetStructRegistration(record.get());
            fresh.SetRegriddingPortion(c.portion);
            record->bDiffeomorphic = c.diffeomorphic;
            EXPECT_EQ(fresh.AdjustParameters(c.force), c.expected);
            EXPECT_EQ(record->pTransformForwardConcatenation != nullptr, c.expected);
            EXPECT_EQ(t->GetParameters(3), c.expected ? 0.0f : 2.0f);
            continue;
        }
        // Detaching the record leaves the fixture record untouched. Its concatenation is therefore
        // expected to stay null.
        if (!c.withRecord)
            optimizer.SetStructRegistration(nullptr);
        optimizer.SetRegriddingPortion(c.portion);
        record->bDiffeomorphic = c.diffeomorphic;
        EXPECT_EQ(optimizer.AdjustParameters(c.force), c.expected);
        EXPECT_EQ(record->pTransformForwardConcatenation != nullptr, c.expected);
        if (c.expected)
            EXPECT_EQ(ffd.GetMaxAbsValueFromParameters(), 0.0f);
        else
            EXPECT_GT(ffd.GetMaxAbsValueFromParameters(), 0.0f);
    }
}

TEST_F(Staged, FieldReachesTheNVModelAndTheVolumeConstraintMetric)
{
    Verbosity quiet(0);
    // The gradient holder of a free-form deformation with an NV direction model.
    kvrImageDataT<float> directions;
    kvrImageModelingLinearT<float, float> model;
    model.SetImage(&directions);
    // The optimiser's delta-cost holder must be an FFD gradient for the direction model to be
    // attached at all.
    auto* gradient = dynamic_cast<kvrGradientFFDBase*>(optimizer.GetDeltaCostTransform());
    ASSERT_NE(gradient, nullptr);
    gradient->SetDirectionFFDsNVModelRef(&model);
    ASSERT_TRUE(optimizer.AdjustParameters(true));
    ASSERT_NE(record->pTransformForwardConcatenation, nullptr);
    // A forced adjustment hands the new concatenation to the gradient holder as its regridded
    // transform.
    EXPECT_EQ(gradient->GetRegriddingdTransform(), record->pTransformForwardConcatenation);

    // A volume-constraint metric receives every new field.
    kvrMetricMIConstraint constraint;
    constraint.SetImage(&test, &ref);
    // The volume-constraint metric receives the new field both from a plain concatenation and from
    // a forced adjustment.
    optimizer.SetMetric(&constraint);
    SetOffsets(1.0f);
    ASSERT_TRUE(optimizer.ConcatenateTransforms());
    EXPECT_EQ(constraint.GetRegriddingdTransform(), record->pTransformForwardConcatenation);
    SetOffsets(0.3f);
    ASSERT_TRUE(optimizer.AdjustParameters(true));
    EXPECT_EQ(constraint.GetRegriddingdTransform(), record->pTransformForwardConcatenation);

    // Any other metric gets nothing, even when asked to.
    record->bRegriddingTransformToMetric = true;
    // Once the constraint is no longer the optimiser's metric, it keeps the earlier field. Setting
    // the record flag does not pass the new field to the plain metric.
    optimizer.SetMetric(&metric);
    ASSERT_TRUE(optimizer.ConcatenateTransforms());
    EXPECT_NE(constraint.GetRegriddingdTransform(), record->pTransformForwardConcatenation);
}

// No metric is left referring to the released field: the optimised metric,
// the record's metric slot and its metrics move on to the new one.
TEST_F(Staged, MetricReferencesToTheOldFieldMoveOn)
{
    Verbosity quiet(0);
    SetForwardTranslation(1.0f, 0.0f, 0.0f);
    // The old pointer is captured before the fold. Each reference to it must have moved to the new
    // field afterwards.
    kvrTransformBase* const old = record->pTransformForwardConcatenation;
    auto* slot = new PlainMetric();
    auto* constraint = new kvrMetricMIConstraint();
    // These metrics are referenced only through the record's slot and container, not through the
    // optimiser.
    record->pMetricContainer = slot;
    record->stMetricContainer.pMetrics[0] = constraint;
    metric.SetForwardComposedTransform(old);
    slot->SetForwardComposedTransform(old);
    constraint->SetRegriddingdTransform(old);
    PlainMetric bystander;
    kvrTransformMatrix other;
    // This metric refers to an unrelated transform and must keep that reference.
    bystander.SetForwardComposedTransform(&other);

    ASSERT_TRUE(optimizer.ConcatenateTransforms());
    kvrTransformBase* const now = record->pTransformForwardConcatenation;
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(metric.GetForwardComposedTransform(), now);
    EXPECT_EQ(slot->GetForwardComposedTransform(), now);
    EXPECT_EQ(constraint->GetRegriddingdTransform(), now);
    EXPECT_EQ(bystander.GetForwardComposedTransform(), &other);
}

// A value remembered at the identity does not survive a fold that returns
// the parameters to the identity while the source images change.
TEST_F(Staged, ConcatenationForgetsTheRememberedValue)
{
    Verbosity quiet(0);
    ProbeOptimizer probe;
    probe.SetMetric(&metric);
    probe.SetTransform(&ffd);
    probe.SetStructRegistration(record.get());
    // All-zero parameters are the identity at which the value is remembered.
    ffd.SetTransformPara(0.0f);
    probe.Remember(-3.0L);
    long double value = 0;
    ASSERT_TRUE(probe.Recall(value));
    SetOffsets(1.0f);
    // Changing the parameters makes the remembered value unrecallable.
    EXPECT_FALSE(probe.Recall(value));
    ASSERT_TRUE(probe.ConcatenateTransforms());
    EXPECT_EQ(ffd.GetMaxAbsValueFromParameters(), 0.0f);
    // After the fold, the parameters are zero again, just as when the value was stored, yet the
    // value stays forgotten.
    EXPECT_FALSE(probe.Recall(value));
}

// Without the pristine images the source could not follow the fold: the
// update refuses, the transformation and the concatenation stay.
TEST_F(Staged, UpdateWithoutPristineImagesFoldsNothing)
{
    Verbosity quiet(0);
    for (bool target : {true, false})
    {
        SetUp();
        // The reference alias lets one loop delete either the target or the source copy and null
        // the record's own pointer.
        kvrImageDataT<short>*& copy = target ? record->pImageTestCopy : record->pImageRefCopy;
        delete copy;
        copy = nullptr;
        const std::vector<float> before = Parameters(ffd);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(optimizer.ConcatenateTransformsNUpdate());
        EXPECT_FALSE(optimizer.AdjustParameters(true));
        const std::string err = testing::internal::GetCapturedStderr();
        // `rfind` with position 0 tests that stderr begins with "error: ". That is stricter than
        // the `find` used in the failure table.
        EXPECT_EQ(err.rfind("error: ", 0), 0u) << err;
        EXPECT_EQ(record->pTransformForwardConcatenation, nullptr);
        // No translation was installed here, so the concatenation must stay null. The deformation
        // must keep its exact parameters.
        EXPECT_EQ(Parameters(ffd), before);
    }
}

TEST_F(Staged, TwoDimensionalSetUpZeroesZ)
{
    Verbosity quiet(0);
    // Only the record's dimension becomes 2, while the fixture images stay 3-D. The fold must
    // still build a field, with its z component forced to zero.
    record->iDimension = 2;
    ASSERT_TRUE(optimizer.ConcatenateTransforms());
    auto* field = dynamic_cast<kvrTransformFields*>(record->pTransformForwardConcatenation);
    ASSERT_NE(field, nullptr);
    const kvrImageDataT<float>* images = field->GetTransformFieldImages();
    float x = 0.0f, z = 0.0f;
    // The loop bound is the z image's pixel count, applied to the x image as well. The three
    // component images share one grid.
    for (std::int64_t i = 0; i < images[2].GetNumberOfPixels(); ++i)
    {
        x = std::max(x, std::fabs(images[0].GetImageData()[i]));
        z = std::max(z, std::fabs(images[2].GetImageData()[i]));
    }
    // The x component must carry the offsets (more than 0.1 somewhere). Otherwise a field of all
    // zeros would pass the z check trivially.
    EXPECT_GT(x, 0.1f);
    EXPECT_EQ(z, 0.0f);
}

TEST_F(Staged, FailuresChangeNothing)
{
    Verbosity quiet(0);
    enum Failure { NoMetric, NoRecord, NoTargetImage, BadSampling };
    for (Failure f : {NoMetric, NoRecord, NoTargetImage, BadSampling})
    {
        SCOPED_TRACE(static_cast<int>(f));
        SetUp();
        SetForwardTranslation(1.0f, 2.0f, 3.0f);
        kvrTransformBase* const old = record->pTransformForwardConcatenation;
        // The same kind of deformation, without images.
        kvrTransformFFD bare;
        // This deformation has the same control grid but no images. It is the transform for the
        // case where no target image is available.
        ASSERT_TRUE(bare.SetDimension(3));
        ASSERT_TRUE(bare.MallocForControlPoints(5, 8.0f, 5, 8.0f, 4, 10.0f, 1, 1.0f));
        bare.SetTransformPara(0.7f);
        switch (f)
        {
        case NoMetric:
            optimizer.SetMetric(nullptr);
            break;
        case NoRecord:
            optimizer.SetStructRegistration(nullptr);
            break;
        case NoTargetImage:
            optimizer.SetTransform(&bare);
            break;
        case BadSampling:
            // A negative regridding sampling in x is the bad-sampling case.
            record->fRegriddingSampling[0] = -1.0f;
            break;
        }
        // The parameters are read from whichever transform the optimiser now holds, which is
        // `bare` in the no-target-image case.
        const std::vector<float> before = Parameters(*optimizer.GetTransform());
        testing::internal::CaptureStderr();
        EXPECT_FALSE(optimizer.ConcatenateTransforms());
        EXPECT_FALSE(optimizer.ConcatenateTransformsNUpdate());
        // The result is stored before stderr is released, so all three refusals land in one
        // capture.
        const bool adjusted = optimizer.AdjustParameters(true);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(adjusted);
        EXPECT_NE(err.find("error: "), std::string::npos) << err;
        // The record must still point to the same translation field, not to a replacement.
        EXPECT_EQ(record->pTransformForwardConcatenation, old);
        EXPECT_EQ(Parameters(*optimizer.GetTransform()), before);
        // The old field is intact.
        float p[4] = {4, 4, 4, 0}, q[4] = {4, 4, 4, 0};
        // The old field still maps x = 4 to 5 (its translation of 1 in x). This shows a refused
        // fold left it usable and unchanged.
        old->TransformWorldToWorld(p, q);
        EXPECT_FLOAT_EQ(q[0], 5.0f);
    }
}
} // namespace
