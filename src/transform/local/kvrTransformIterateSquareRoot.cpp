#include "kvrTransformIterateSquareRoot.h"

#include <cmath>
#include <ctime>
#include <iostream>
#include <memory>

#include "kvrConsole.h"
#include "kvrImageModelingLinearT.h"
#include "kvrMetricSquareRootTransform.h"
#include "kvrRegistrationStruct.h"

namespace
{
// Grid factors of the last four levels, finest first.
const float kLevelScale[4] = {1.0f, 1.5f, 2.0f, 4.0f};

// Size and spacing of a level's grid: the result's grid coarsened by `scale`
// on x, y and z. Sizes cover the result's extent, a quotient within 1e-4 of a
// whole number counting as that number; scale 1 is exactly the result's grid.
void LevelGrid(const kvrImageInfo& grid, float scale, int* size, float* spacing)
{
    for (int d = 0; d < 4; ++d)
    {
        size[d] = grid.iSize[d];
        spacing[d] = grid.fSpacing[d];
    }
    if (scale == 1.0f)
        return;
    const int dim = grid.iDimension < 3 ? grid.iDimension : 3;
    for (int d = 0; d < dim; ++d)
    {
        spacing[d] = grid.fSpacing[d] * scale;
        const float q = static_cast<float>(grid.iSize[d] - 1) * grid.fSpacing[d] / spacing[d] + 1.0f;
        size[d] = static_cast<int>(std::ceil(q - 1e-4f));
        if (size[d] < 1)
            size[d] = 1;
    }
}

// A blank image on a grid and the square-root metric of a field T against F
// sampled at every node of it (the test and reference image of T are the
// blank image too). Set is false when the grid cannot be made or the metric
// refuses its spacing (one that is not positive).
class GridMetric
{
public:
    bool Set(const kvrImageInfo& grid, kvrTransformBase* F, kvrTransformBase* T)
    {
        if (!m_blank.NewImage(grid.iDimension, grid.iSize, grid.fSpacing, &grid))
            return false;
        T->SetImage(&m_blank, &m_blank);
        m_metric.SetImage(&m_blank, &m_blank);
        m_metric.SetDeformationToBeSquareRoot(F);
        m_metric.SetTransform(T);
        const float* s = m_blank.GetImageSpacing();
        return m_metric.SetSamplingPhysical(s[0], s[1], s[2], s[3]);
    }
    kvrMetricSquareRootTransform& Metric() { return m_metric; }

private:
    kvrImageDataT<short> m_blank;
    kvrMetricSquareRootTransform m_metric;
};

// Minus the summed squared mismatch of T(T(p)) and F(p) over the nodes of the
// grid; minus infinity when it cannot be computed.
long double ScoreOnGrid(const kvrImageInfo& grid, kvrTransformBase* F, kvrTransformFields& T)
{
    GridMetric scorer;
    long double value = 0;
    if (!scorer.Set(grid, F, &T) || scorer.Metric().GetValue(value) <= 0 || std::isnan(value))
        return -HUGE_VALL;
    return value;
}
} // namespace

kvrTransformIterateSquareRoot::kvrTransformIterateSquareRoot()
    : m_pTransform(nullptr), m_iNumberOfMultiLevelOptimization(4), m_fFinalLevelStepLength(0.1f)
{
    m_optimizerField.SetMaxStep(100);
    m_optimizerField.SetMaxLineSearchStep(1000);
    m_optimizerField.SetSearchOptimalAlongGradient(1);
}

kvrTransformIterateSquareRoot::~kvrTransformIterateSquareRoot() = default;

kvrTransformBase* kvrTransformIterateSquareRoot::CloneTo(kvrTransformBase*& target) const
{
    const bool created = (target == nullptr);
    if (created)
        target = new kvrTransformIterateSquareRoot();
    if (kvrTransformFields::CloneTo(target) == nullptr)
    {
        if (created)
        {
            delete target;
            target = nullptr;
        }
        return nullptr;
    }
    if (auto* root = dynamic_cast<kvrTransformIterateSquareRoot*>(target))
    {
        root->m_pTransform = m_pTransform;
        root->m_fFinalLevelStepLength = m_fFinalLevelStepLength;
    }
    return target;
}

void kvrTransformIterateSquareRoot::SetTransform(kvrTransformBase* transform)
{
    m_pTransform = transform;
    if (transform != nullptr)
        SetDimension(transform->GetDimension());
}

void kvrTransformIterateSquareRoot::SetNumberOfMultiLevelOptimization(int levels)
{
    m_iNumberOfMultiLevelOptimization = levels;
}

int kvrTransformIterateSquareRoot::GetNumberOfMultiLevelOptimization() const
{
    return m_iNumberOfMultiLevelOptimization;
}

void kvrTransformIterateSquareRoot::SetFinalLevelStepLength(float length) { m_fFinalLevelStepLength = length; }

float kvrTransformIterateSquareRoot::GetFinalLevelStepLength() const { return m_fFinalLevelStepLength; }

bool kvrTransformIterateSquareRoot::SetOptimizer(kvrOptimizerGradient* optimizer)
{
    if (optimizer == nullptr)
        return false;
    kvrOptimizerBase* target = &m_optimizerField;
    optimizer->CloneTo(target);
    return true;
}

float kvrTransformIterateSquareRoot::LevelScale(int level, int levels)
{
    int k = levels - 1 - level;
    if (k > 3)
        k = 3;
    if (k < 0)
        k = 0;
    return kLevelScale[k];
}

bool kvrTransformIterateSquareRoot::InitTransformFieldImage()
{
    if (m_pTransform == nullptr)
        return false;
    if (!m_imgTransformField[0].IsEmpty())
        return true;
    const kvrImageDataT<short>* test = GetTestImage();
    if (test == nullptr || test->IsEmpty())
        return false;
    const kvrImageInfo* info = test->GetImageInfo();
    const int dim = test->GetDimension() < 4 ? test->GetDimension() : 4;
    for (int d = 0; d < dim; ++d)
        if (!m_imgTransformField[d].NewImage(dim, info->iSize, info->fSpacing, info))
            return false;
    return true;
}

bool kvrTransformIterateSquareRoot::Evaluate()
{
    if (m_pTransform == nullptr)
        return false;
    // The dimension of the grid the result will have, checked before anything
    // is created.
    int gridDimension = 0;
    if (!m_imgTransformField[0].IsEmpty())
        gridDimension = m_imgTransformField[0].GetDimension();
    else if (GetTestImage() != nullptr && !GetTestImage()->IsEmpty())
        gridDimension = GetTestImage()->GetDimension();
    else
        return false;
    if (gridDimension != 3)
    {
        std::cerr << "error: square root of a transformation needs a three-dimensional grid, not "
                  << gridDimension << "-dimensional\n";
        return false;
    }
    if (!InitTransformFieldImage())
        return false;

    const kvrImageInfo grid = *m_imgTransformField[0].GetImageInfo();

    // First estimate: half of F's displacement.
    kvrTransformFields work;
    if (!work.ConvertTransformToField(m_pTransform, &grid))
    {
        std::cerr << "error: square root of a transformation: can not sample the transformation on the grid\n";
        return false;
    }
    work.Multiply(0.5f);
    // The optimiser's line search keeps half of a step that overshot without
    // scoring it, so a level can end worse than it began: the first estimate
    // is kept to fall back on.
    kvrTransformFields first;
    kvrTransformBase* firstTarget = &first;
    if (work.CloneTo(firstTarget) == nullptr)
    {
        std::cerr << "error: square root of a transformation: can not copy the field\n";
        return false;
    }

    const int levels = m_iNumberOfMultiLevelOptimization;
    int failedRuns = 0;
    for (int i = 0; i < levels; ++i)
    {
        const float scale = LevelScale(i, levels);
        const float step = m_fFinalLevelStepLength * scale;

        // Working field onto this level's grid, every component of its own.
        int size[4];
        float spacing[4];
        LevelGrid(grid, scale, size, spacing);
        kvrImageDataT<float>* images = work.GetTransformFieldImages();
        for (int d = 0; d < work.GetDimension(); ++d)
        {
            kvrImageModelingLinearT<float, float> model;
            model.SetImage(&images[d]);
            if (!model.ResizeImage(size, spacing))
            {
                std::cerr << "error: square root of a transformation: can not resample the field onto the grid of "
                             "level "
                          << (i + 1) << "\n";
                return false;
            }
        }

        GridMetric level;
        if (!level.Set(*images[0].GetImageInfo(), m_pTransform, &work))
        {
            std::cerr << "error: square root of a transformation: can not create the sampling grid of level "
                      << (i + 1) << "\n";
            return false;
        }

        // The record's defaults give level 0 and no local normalisation.
        std::unique_ptr<kvrRegistrationStruct> record(new kvrRegistrationStruct());
        record->iNoOfRegistrations = 1;
        record->bDiffeomorphic = false;

        kvrTransformBase* differential = nullptr;
        work.CloneTo(differential);
        if (differential == nullptr)
        {
            std::cerr << "error: square root of a transformation: can not copy the field\n";
            return false;
        }
        differential->SetTransformPara(1.0f);

        m_optimizerField.SetTransform(&work);
        m_optimizerField.SetTransformDifferential(differential);
        m_optimizerField.SetMetric(&level.Metric());
        m_optimizerField.SetStructRegistration(record.get());
        m_optimizerField.SetSearchLength(step);

        if (glbVerboseOutput > 0)
            std::cout << "\nsuccess: Optimization " << (i + 1) << " of " << levels << ", with sampling " << scale
                      << " times, step length " << step << "\n";
        const std::time_t t0 = std::time(nullptr);
        if (!m_optimizerField.Run())
            ++failedRuns;
        delete differential;
        const std::time_t t1 = std::time(nullptr);
        if (glbVerboseOutput > 0)
            std::cout << "\nsuccess: Used " << static_cast<long>(t1 - t0) << " seconds (" << (i + 1) << " of "
                      << levels << ")\n";

        // The optimiser keeps no reference to this level's objects.
        m_optimizerField.SetTransform(nullptr);
        m_optimizerField.SetTransformDifferential(nullptr);
        m_optimizerField.SetMetric(nullptr);
        m_optimizerField.SetStructRegistration(nullptr);
    }

    // The refined root, on the result's grid after the last level, against the
    // first estimate: the one the metric scores better is the result.
    kvrTransformFields* result = &work;
    if (levels > 0 && !(ScoreOnGrid(grid, m_pTransform, work) >= ScoreOnGrid(grid, m_pTransform, first)))
    {
        result = &first;
        if (glbVerboseOutput > 0)
            std::cout << "\nsuccess: the first estimate fits better than the optimised root; it is kept\n";
    }
    kvrImageDataT<float>* images = result->GetTransformFieldImages();
    if (!CloneTransformFieldsFromImages(&images[0], &images[1], &images[2]))
        return false;
    return levels <= 0 || failedRuns < levels;
}
