/*
 * Holds a global affine in the inherited base part plus up to kMaxLocalAffines owned local
 * affines, which are plain affines or matrix-kind transforms. Parameters form one flat index
 * range: the global block comes first, then one block per local, and each parameter call routes an
 * index to its block. Arithmetic, comparison and stepping check that the operands are
 * several-affines objects with enough locals, then apply the operation to the global part and to
 * each local of the same index. The text form is the global affine, then a count line, then each
 * local's text. File reads go into a working copy and are copied back only when the whole read
 * succeeds.
 */
#include "kvrTransformMultipleAffines.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>

#include "kvrMetricBase.h"
#include "kvrTransformMatrix.h"
#include "kvrUtil.h"

namespace
{
// Width of one parameter block; global parameters take indices 0..21 and local i takes (i+1)*22 up
// to (i+1)*22+21, which is how the index arithmetic below splits an index.
const int kAffineParameters = 22;

// Parameters, matrix and inverse all finite: what a read must leave.
bool AffineIsFinite(const kvrTransformAffine& t)
{
    // The qualified accessor reads the global block only, even when t is a several-affines object
    // whose virtual accessor spans every block.
    for (int i = 0; i < kAffineParameters; ++i)
        if (!std::isfinite(t.kvrTransformAffine::GetParameters(i)))
            return false;
    // Matrix and inverse are checked as 16 floats each.
    const float* m = t.GetMatrixPointer();
    const float* inv = t.GetInvertMatrixPointer();
    for (int i = 0; i < 16; ++i)
        if (!std::isfinite(m[i]) || !std::isfinite(inv[i]))
            return false;
    return true;
}

// Content lines of a complete affine text: the header (2), centre, angles,
// scaling and translation (4), six skews and four matrix rows.
const int kAffineTextLines = 16;

// True when the stream holds a complete affine text from its position on; the
// position is kept. The affine reader takes missing skews or a missing matrix
// block as optional, which inside a several-affines file would let a cut
// local pass as read.
bool CompleteAffineTextAhead(std::ifstream& stream)
{
    if (!stream.good())
        return false;
    // Without a readable position the stream could not be rewound, so the check fails instead of
    // consuming lines it cannot give back.
    const std::streampos start = stream.tellg();
    if (start == std::streampos(-1))
        return false;
    char buffer[1024];
    std::string content;
    int lines = 0;
    while (lines < kAffineTextLines && kvr::NextContentLine(content, buffer, 1024, stream))
        ++lines;
    // Reaching the end before 16 lines sets eof/fail, and seekg does nothing on a failed stream,
    // so the flags are cleared first.
    stream.clear();
    stream.seekg(start);
    // Needs both the full line count and a successful rewind; the caller then reads from the same
    // position.
    return lines == kAffineTextLines && stream.good();
}
} // namespace

// Every slot starts null, so the destructor, Allocate and CloneTo can delete any slot without
// checking it first.
kvrTransformMultipleAffines::kvrTransformMultipleAffines() : m_nNoLocalAffines(0)
{
    for (int i = 0; i < kMaxLocalAffines; ++i)
        m_pLocalAffines[i] = nullptr;
}

kvrTransformMultipleAffines::~kvrTransformMultipleAffines()
{
    // Entries beyond the count may hold objects of an earlier, larger count.
    for (int i = 0; i < kMaxLocalAffines; ++i)
    {
        // Deleting a null slot does nothing, so unused slots need no separate test.
        delete m_pLocalAffines[i];
        m_pLocalAffines[i] = nullptr;
    }
}

std::string kvrTransformMultipleAffines::GetTransformType() const { return "AFFS"; }

// ---------------------------------------------------------------------------
// Allocation of the local affines

template <class NewObject, class Keep>
bool kvrTransformMultipleAffines::Allocate(int n, const char* what, NewObject create, Keep keep)
{
    // A count of 0 is accepted and leaves only the global affine.
    if (n < 0 || n > kMaxLocalAffines)
    {
        std::cerr << "error: the number of local " << what << " is more than the maxmum\n";
        return false;
    }
    // The count is set before the loop, and slots from n upward keep their objects, so shrinking
    // and then growing again can reuse them.
    m_nNoLocalAffines = n;
    for (int i = 0; i < n; ++i)
    {
        // A slot that already holds the wanted type string keeps its values; going from 3 matrix
        // locals to 3 affine locals replaces all three, going from 3 to 5 affine locals keeps the
        // first three and creates two.
        if (m_pLocalAffines[i] != nullptr && keep(*m_pLocalAffines[i]))
            continue;
        delete m_pLocalAffines[i];
        m_pLocalAffines[i] = create();
        // New locals take this object's current dimension.
        m_pLocalAffines[i]->SetDimension(m_iDimension);
    }
    return true;
}

bool kvrTransformMultipleAffines::SetNoOfLocalAffines(int n)
{
    // The tag comes from a temporary instance, so the kept-slot test uses exactly the type string
    // the class reports.
    const std::string tag = kvrTransformAffine().GetTransformType();
    return Allocate(
        n, "affines", [] { return new kvrTransformAffine(); },
        [&tag](const kvrTransformAffine& t) { return t.GetTransformType() == tag; });
}

bool kvrTransformMultipleAffines::SetNoOfLocalMatrix(int n)
{
    const std::string tag = kvrTransformMatrix().GetTransformType();
    return Allocate(
        n, "matrix", [] { return static_cast<kvrTransformAffine*>(new kvrTransformMatrix()); },
        [&tag](const kvrTransformAffine& t) { return t.GetTransformType() == tag; });
}

bool kvrTransformMultipleAffines::SetNoOfLocalAffines(int n, const kvrTransformAffine* prototype)
{
    // A null prototype fails before the count or any slot changes.
    if (prototype == nullptr)
    {
        std::cerr << "error: local affines need a prototype transformation\n";
        return false;
    }
    const std::string tag = prototype->GetTransformType();
    return Allocate(
        n, "affines",
        [prototype] {
            kvrTransformBase* copy = nullptr;
            // Each new slot receives a clone of the prototype, so its kind and values come from
            // the prototype; slots with the same type string keep their own values.
            prototype->CloneTo(copy);
            return static_cast<kvrTransformAffine*>(copy);
        },
        [&tag](const kvrTransformAffine& t) { return t.GetTransformType() == tag; });
}

bool kvrTransformMultipleAffines::SetLocalAffines(kvrTransformAffine** list)
{
    if (list == nullptr)
        return false;
    // Every entry is checked before any slot changes, so a missing entry leaves the locals as they
    // were.
    for (int i = 0; i < m_nNoLocalAffines; ++i)
    {
        if (list[i] == nullptr)
        {
            std::cerr << "error: local affine " << i << " to set is missing\n";
            return false;
        }
    }
    for (int i = 0; i < m_nNoLocalAffines; ++i)
    {
        // Skipping an entry that is already the stored object keeps it from being deleted before
        // it is cloned.
        if (list[i] == m_pLocalAffines[i])
            continue;
        kvrTransformBase* copy = nullptr;
        // The clone is made before the old local is deleted; the caller keeps ownership of the
        // objects in list.
        list[i]->CloneTo(copy);
        delete m_pLocalAffines[i];
        m_pLocalAffines[i] = static_cast<kvrTransformAffine*>(copy);
    }
    return true;
}

bool kvrTransformMultipleAffines::SetLocalAffineRotateCentre(int index, const float* centre)
{
    // Checks both the index against the count and the slot for an object before calling the local.
    if (centre == nullptr || index < 0 || index >= m_nNoLocalAffines || m_pLocalAffines[index] == nullptr)
    {
        std::cerr << "error: no local affine " << index << " to set the rotation centre of\n";
        return false;
    }
    m_pLocalAffines[index]->SetCenter(centre);
    return true;
}

int kvrTransformMultipleAffines::GetNoLocalAffines() const { return m_nNoLocalAffines; }

// Hands out the owned array itself; the destructor deletes every slot, so callers may change the
// locals but not delete them.
kvrTransformAffine** kvrTransformMultipleAffines::GetLocalAffines() { return m_pLocalAffines; }

const kvrTransformAffine* const* kvrTransformMultipleAffines::GetLocalAffines() const { return m_pLocalAffines; }

// ---------------------------------------------------------------------------
// Images, copies, identity

bool kvrTransformMultipleAffines::SetImage(kvrImageDataT<short>* test, kvrImageDataT<short>* ref)
{
    // If the global part fails, no local is given the images.
    if (!kvrTransformAffine::SetImage(test, ref))
        return false;
    for (int i = 0; i < m_nNoLocalAffines; ++i)
        m_pLocalAffines[i]->SetImage(test, ref);
    return true;
}

kvrTransformBase* kvrTransformMultipleAffines::CloneTo(kvrTransformBase*& target) const
{
    if (target == nullptr)
        target = new kvrTransformMultipleAffines();
    // Cloning onto itself returns at once; otherwise the loop below would delete the locals it is
    // about to copy.
    if (target == this)
        return target;
    // Copies the global part into any target; a target that is not a several-affines object gets
    // only that part.
    kvrTransformAffine::CloneTo(target);
    kvrTransformMultipleAffines* t = dynamic_cast<kvrTransformMultipleAffines*>(target);
    if (t == nullptr)
        return target;
    t->m_nNoLocalAffines = m_nNoLocalAffines;
    // All slots are copied, not just the counted ones, so spare slots are mirrored and the
    // target's own objects are freed.
    for (int i = 0; i < kMaxLocalAffines; ++i)
    {
        delete t->m_pLocalAffines[i];
        t->m_pLocalAffines[i] = nullptr;
        if (m_pLocalAffines[i] == nullptr)
            continue;
        kvrTransformBase* copy = nullptr;
        m_pLocalAffines[i]->CloneTo(copy);
        t->m_pLocalAffines[i] = static_cast<kvrTransformAffine*>(copy);
    }
    return target;
}

bool kvrTransformMultipleAffines::SetTransformIdentity()
{
    // Resets the global part and then each counted local.
    kvrTransformAffine::SetTransformIdentity();
    for (int i = 0; i < m_nNoLocalAffines; ++i)
        m_pLocalAffines[i]->SetTransformIdentity();
    return true;
}

bool kvrTransformMultipleAffines::SetTransformAlignByCentre(int mode)
{
    // Only the global part is aligned; the locals are left as they are.
    return kvrTransformAffine::SetTransformAlignByCentre(mode);
}

bool kvrTransformMultipleAffines::SetTransformAlignByCentre(std::string mode)
{
    // "centre" maps to mode 2 and "gcentre" to mode 3; any other string returns false and changes
    // nothing.
    if (mode == "centre")
        return SetTransformAlignByCentre(2);
    if (mode == "gcentre")
        return SetTransformAlignByCentre(3);
    return false;
}

bool kvrTransformMultipleAffines::UpdateAffineParameterAndMatrix()
{
    bool ok = kvrTransformAffine::UpdateAffineParameterAndMatrix();
    // Stops at the first failing part, so locals after it are not refreshed.
    for (int i = 0; i < m_nNoLocalAffines && ok; ++i)
        ok = m_pLocalAffines[i]->UpdateAffineParameterAndMatrix();
    return ok;
}

// ---------------------------------------------------------------------------
// Parameters

int kvrTransformMultipleAffines::GetNoParameters() const { return (m_nNoLocalAffines + 1) * kAffineParameters; }

// Index 50 gives block 50/22 = 2, which is local 1, and parameter 50%22 = 6 within it.
float kvrTransformMultipleAffines::GetParameters(int index) const
{
    // Out-of-range reads give 0 rather than an error.
    if (index < 0 || index >= GetNoParameters())
        return 0.0f;
    if (index < kAffineParameters)
        return kvrTransformAffine::GetParameters(index);
    return m_pLocalAffines[index / kAffineParameters - 1]->GetParameters(index % kAffineParameters);
}

bool kvrTransformMultipleAffines::SetParameterValue(int index, float value)
{
    if (index < 0 || index >= GetNoParameters())
        return false;
    if (index < kAffineParameters)
        return kvrTransformAffine::SetParameterValue(index, value);
    return m_pLocalAffines[index / kAffineParameters - 1]->SetParameterValue(index % kAffineParameters, value);
}

bool kvrTransformMultipleAffines::SetParameterValueWithoutUpdate(int index, float value)
{
    if (index < 0 || index >= GetNoParameters())
        return false;
    if (index < kAffineParameters)
        return kvrTransformAffine::SetParameterValueWithoutUpdate(index, value);
    return m_pLocalAffines[index / kAffineParameters - 1]->SetParameterValueWithoutUpdate(index % kAffineParameters,
                                                                                         value);
}

// Counts the global part's degrees of freedom, then adds each local's.
int kvrTransformMultipleAffines::GetDegreeOfFreedom() const
{
    int n = kvrTransformAffine::GetDegreeOfFreedom();
    for (int i = 0; i < m_nNoLocalAffines; ++i)
        n += m_pLocalAffines[i]->GetDegreeOfFreedom();
    return n;
}

int kvrTransformMultipleAffines::GetDOFWithValue(float value) const
{
    int n = kvrTransformAffine::GetDOFWithValue(value);
    for (int i = 0; i < m_nNoLocalAffines; ++i)
        n += m_pLocalAffines[i]->GetDOFWithValue(value);
    return n;
}

// ---------------------------------------------------------------------------
// Arithmetic: the global affine's own operation, then each local's with the
// operands' local of the same index.

const kvrTransformMultipleAffines* kvrTransformMultipleAffines::Operand(const kvrTransformBase* t) const
{
    // The operand must have at least as many locals as this object; its extra locals are ignored.
    const kvrTransformMultipleAffines* m = dynamic_cast<const kvrTransformMultipleAffines*>(t);
    if (m == nullptr || m->m_nNoLocalAffines < m_nNoLocalAffines)
        return nullptr;
    return m;
}

template <class Op>
bool kvrTransformMultipleAffines::ForEachPart(const kvrTransformBase* a, const kvrTransformBase* b, Op op)
{
    const kvrTransformMultipleAffines* A = Operand(a);
    const kvrTransformMultipleAffines* B = Operand(b);
    // Both operands are checked before any part changes, so a mismatch leaves this object
    // untouched.
    if (A == nullptr || B == nullptr)
        return false;
    // The global part is always handled first, then locals in index order.
    op(*this, A, B, true);
    for (int i = 0; i < m_nNoLocalAffines; ++i)
        op(*m_pLocalAffines[i], A->m_pLocalAffines[i], B->m_pLocalAffines[i], false);
    return true;
}

// The global part calls the affine class's own operation (qualified), the
// locals their virtual one (a local may be of matrix kind).
#define KVR_EACH_PART(a, b, call)                                                                            \
    ForEachPart(a, b,                                                                                        \
                [&](kvrTransformAffine& t, const kvrTransformAffine* A, const kvrTransformAffine* B, bool global) { \
                    (void)A;                                                                                 \
                    (void)B;                                                                                 \
                    if (global)                                                                              \
                        t.kvrTransformAffine::call;                                                          \
                    else                                                                                     \
                        t.call;                                                                              \
                })

bool kvrTransformMultipleAffines::SetTransformPara(float value)
{
    // Passing this as both operands only satisfies the operand check; one-argument operations
    // ignore A and B.
    return KVR_EACH_PART(this, this, SetTransformPara(value));
}

bool kvrTransformMultipleAffines::GetAdd(const kvrTransformBase* a, const kvrTransformBase* b)
{
    // The parts' own return values are dropped, so the result reports only whether the operands
    // matched.
    return KVR_EACH_PART(a, b, GetAdd(A, B));
}

bool kvrTransformMultipleAffines::Add(const kvrTransformBase* t)
{
    // The second operand is this object, used only for the check; each local adds the operand's
    // local of the same index.
    return KVR_EACH_PART(t, this, Add(A));
}

bool kvrTransformMultipleAffines::GetSubtract(const kvrTransformBase* a, const kvrTransformBase* b)
{
    return KVR_EACH_PART(a, b, GetSubtract(A, B));
}

bool kvrTransformMultipleAffines::Subtract(const kvrTransformBase* t)
{
    return KVR_EACH_PART(t, this, Subtract(A));
}

bool kvrTransformMultipleAffines::GetMultiply(const kvrTransformBase* t, float s)
{
    return KVR_EACH_PART(t, this, GetMultiply(A, s));
}

bool kvrTransformMultipleAffines::Multiply(float s)
{
    return KVR_EACH_PART(this, this, Multiply(s));
}

bool kvrTransformMultipleAffines::GetMultiplyByPara(const kvrTransformBase* a, const kvrTransformBase* b)
{
    return KVR_EACH_PART(a, b, GetMultiplyByPara(A, B));
}

bool kvrTransformMultipleAffines::MultiplyByPara(const kvrTransformBase* t)
{
    return KVR_EACH_PART(t, this, MultiplyByPara(A));
}

bool kvrTransformMultipleAffines::GetCompareByPara(const kvrTransformBase* other, float threshold)
{
    // Compares this object with other part by part under the same threshold.
    return KVR_EACH_PART(other, this, GetCompareByPara(A, threshold));
}

bool kvrTransformMultipleAffines::CompareByPara(float threshold)
{
    return KVR_EACH_PART(this, this, CompareByPara(threshold));
}

bool kvrTransformMultipleAffines::AdvanceStep(const kvrTransformBase* delta, float step)
{
    if (!KVR_EACH_PART(delta, this, AdvanceStep(A, step)))
        return false;
    // Refreshes the parameters and matrices of the global part and of each local after the step;
    // that refresh's result is not returned.
    UpdateAffineParameterAndMatrix();
    return true;
}

#undef KVR_EACH_PART

float kvrTransformMultipleAffines::GetMagnitudeAsVector() const
{
    // Only the locals enter this sum: two locals with magnitudes 3 and 4 give 5.
    float sum = 0.0f;
    for (int i = 0; i < m_nNoLocalAffines; ++i)
    {
        const float m = m_pLocalAffines[i]->GetMagnitudeAsVector();
        sum += m * m;
    }
    return std::sqrt(sum);
}

float kvrTransformMultipleAffines::GetPointMutiplyAsVector(const kvrTransformBase* t) const
{
    // A mismatched operand gives 0 rather than a partial product.
    const kvrTransformMultipleAffines* T = Operand(t);
    if (T == nullptr)
        return 0.0f;
    // The global parts' product is computed by the affine class, then each local pair's product is
    // added.
    float sum = kvrTransformAffine::GetPointMutiplyAsVector(t);
    for (int i = 0; i < m_nNoLocalAffines; ++i)
        sum += m_pLocalAffines[i]->GetPointMutiplyAsVector(T->m_pLocalAffines[i]);
    return sum;
}

float kvrTransformMultipleAffines::GetMaxAbsValueFromParameters() const
{
    // The result is never below 0, even with no locals.
    float best = kvr::maxf(kvrTransformAffine::GetMaxAbsValueFromParameters(), 0.0f);
    for (int i = 0; i < m_nNoLocalAffines; ++i)
        best = kvr::maxf(best, m_pLocalAffines[i]->GetMaxAbsValueFromParameters());
    return best;
}

float kvrTransformMultipleAffines::GetMaxLocalMagnitudeAndNormalisation(bool each)
{
    float m = 0.0f;
    if (!each)
    {
        // Takes the largest magnitude among the global part and the locals, then scales every part
        // by 1/m; magnitudes 2 and 5 give m = 5 and every part multiplied by 0.2.
        m = kvrTransformAffine::GetMagnitudeAsVector();
        for (int i = 0; i < m_nNoLocalAffines; ++i)
            m = kvr::maxf(m, m_pLocalAffines[i]->GetMagnitudeAsVector());
        // A zero magnitude leaves every part unscaled and avoids dividing by zero.
        if (m > 0.0f)
            Multiply(1.0f / m);
    }
    else
    {
        // Each local, then the global part, runs the affine routine with false on its own; the
        // largest value any of them returns is kept.
        for (int i = 0; i < m_nNoLocalAffines; ++i)
            m = kvr::maxf(m, m_pLocalAffines[i]->GetMaxLocalMagnitudeAndNormalisation(false));
        m = kvr::maxf(m, kvrTransformAffine::GetMaxLocalMagnitudeAndNormalisation(false));
    }
    UpdateAffineParameterAndMatrix();
    return m;
}

// ---------------------------------------------------------------------------
// Finite-difference steps and the global affine's gradient

template <class Step>
void kvrTransformMultipleAffines::ForEachLocalStep(kvrTransformAffine* reference, Step step)
{
    const kvrTransformMultipleAffines* R = nullptr;
    // A null reference is allowed, and each local then gets a null reference of its own.
    if (reference != nullptr && (R = Operand(reference)) == nullptr)
    {
        std::cerr << "error: local affine steps need a several-affines reference with as many local affines\n";
        // A mismatched reference returns before any local is touched.
        return;
    }
    for (int i = 0; i < m_nNoLocalAffines; ++i)
        step(*m_pLocalAffines[i], R != nullptr ? R->m_pLocalAffines[i] : nullptr);
}

void kvrTransformMultipleAffines::InitialGradientDifferentialStep(const kvrImageInfo* info,
                                                                  kvrTransformAffine* reference,
                                                                  float translationStep, float rotationStep,
                                                                  float scalingStep, float stepLength)
{
    ForEachLocalStep(reference, [&](kvrTransformAffine& local, kvrTransformAffine* ref) {
        // Only the locals get steps here; the global part is left to the caller.
        local.InitialGradientDifferentialStep(info, ref, translationStep, rotationStep, scalingStep, stepLength);
    });
}

void kvrTransformMultipleAffines::InitialGradientDifferentialStep(const kvrImageInfo* info,
                                                                  kvrTransformAffine* reference,
                                                                  const float* translationSteps,
                                                                  const float* rotationSteps,
                                                                  const float* scalingSteps, float skewStep,
                                                                  float stepLength)
{
    ForEachLocalStep(reference, [&](kvrTransformAffine& local, kvrTransformAffine* ref) {
        local.InitialGradientDifferentialStep(info, ref, translationSteps, rotationSteps, scalingSteps, skewStep,
                                              stepLength);
    });
}

bool kvrTransformMultipleAffines::ComputeDeltaCostFunctionGlobalAffine(kvrMetricBase* metric,
                                                                       kvrTransformBase* differential)
{
    if (metric == nullptr)
        return false;
    // The metric evaluates its own transformation, so the global parameters are varied on that
    // object, not on this one.
    kvrTransformMultipleAffines* T = dynamic_cast<kvrTransformMultipleAffines*>(metric->GetTransform());
    if (T == nullptr)
    {
        std::cerr << "error: the global affine gradient needs a metric whose transformation holds local affines\n";
        return false;
    }
    if (differential == nullptr)
    {
        std::cerr << "Error: local affine gradient should be given the local affine object as differential step\n";
        return false;
    }
    for (int j = 0; j < kAffineParameters; ++j)
    {
        const float s = differential->GetParameters(j);
        // A step that is not positive, or is NaN, marks the parameter as fixed: its entry is set
        // to 0 and the metric is not evaluated.
        if (!(s > 0.0f))
        {
            kvrTransformAffine::SetParameterValue(j, 0.0f);
            continue;
        }
        // Only the first 22 parameters of differential are read, which is the global block when it
        // is a several-affines object.
        const float saved = T->kvrTransformAffine::GetParameters(j);
        T->kvrTransformAffine::SetParameterValue(j, saved + s);
        long double plus = 0.0L;
        metric->GetValue(plus);
        T->kvrTransformAffine::SetParameterValue(j, saved - s);
        long double minus = 0.0L;
        metric->GetValue(minus);
        // The parameter is restored before the next one, so each difference sees the others
        // unchanged.
        T->kvrTransformAffine::SetParameterValue(j, saved);
        // The stored entry is plus minus minus, not divided by twice the step; values 10.5 and 9.5
        // give 1.0.
        kvrTransformAffine::SetParameterValue(j, static_cast<float>(plus - minus));
    }
    return true;
}

// ---------------------------------------------------------------------------
// Text form and files

std::string kvrTransformMultipleAffines::GetPrintString() const
{
    // The order here, global text, count header and each region's header and text, is the order
    // ReadSeveralAffines expects.
    std::string text = kvrTransformAffine::GetPrintString();
    char buffer[128];
    std::snprintf(buffer, sizeof(buffer), "# No. of Local Affine Transformations #\n %i \n", m_nNoLocalAffines);
    text += buffer;
    for (int i = 0; i < m_nNoLocalAffines; ++i)
    {
        std::snprintf(buffer, sizeof(buffer), "# %ith region #\n", i);
        text += buffer;
        text += m_pLocalAffines[i]->GetPrintString();
    }
    return text;
}

bool kvrTransformMultipleAffines::ReadSeveralAffines(std::ifstream& stream, bool asMatrix)
{
    // The global part is read first with the affine class's own reader.
    if (!kvrTransformAffine::SetTransformFromStream(stream))
        return false;
    if (!AffineIsFinite(*this))
    {
        std::cerr << "error: several affines: the global affine holds a value that is not finite\n";
        return false;
    }
    char buffer[1024];
    std::string content;
    int count = -1;
    if (!kvr::NextContentLine(content, buffer, 1024, stream))
    {
        std::cerr << "error: several affines: the number of local affines is missing\n";
        return false;
    }
    if (!kvr::ParseIntegerLine(content, count))
    {
        kvr::ReportNumberLine(m_strTransformFileName, "No. of Local Affine Transformations", content,
                              "one whole number");
        return false;
    }
    if (glbVerboseOutput > 1)
        std::cout << "debug: m_nNoLocalAffines " << count << "\n";
    // A negative count or one above the maximum is rejected by Allocate.
    if (!(asMatrix ? SetNoOfLocalMatrix(count) : SetNoOfLocalAffines(count)))
        return false;
    for (int i = 0; i < m_nNoLocalAffines; ++i)
    {
        // The local's error lines name the file and the local's block.
        const std::string localName = m_pLocalAffines[i]->GetTransformFileName();
        // The name is swapped only for this read and restored before the result is checked, so it
        // is restored on failure too.
        SetFileNameOf(*m_pLocalAffines[i], m_strTransformFileName + " (" + std::to_string(i) + "th region)");
        // Completeness is checked first, since the affine reader alone would take a local that is
        // cut short as read.
        const bool read = CompleteAffineTextAhead(stream) && m_pLocalAffines[i]->SetTransformFromStream(stream);
        SetFileNameOf(*m_pLocalAffines[i], localName);
        if (!read)
        {
            // Returning here leaves the earlier locals already read; the file readers below read
            // into a working copy, so this object is not changed by a failed file read.
            std::cerr << "error: several affines: local affine " << i << " cannot be read\n";
            return false;
        }
        if (!AffineIsFinite(*m_pLocalAffines[i]))
        {
            std::cerr << "error: several affines: local affine " << i << " holds a value that is not finite\n";
            return false;
        }
    }
    return true;
}

bool kvrTransformMultipleAffines::SetTransformFromStream(std::ifstream& stream)
{
    return ReadSeveralAffines(stream, false);
}

kvrTransformMultipleAffines* kvrTransformMultipleAffines::NewEmptyOfSameClass() const
{
    // Gives the working object for file reads; the qualified CloneTo below then fills it from this
    // object.
    return new kvrTransformMultipleAffines();
}

void kvrTransformMultipleAffines::TakeFileContentFrom(const kvrTransformMultipleAffines& src)
{
    kvrTransformBase* self = this;
    // The qualified call copies through this class's own CloneTo, even when src or this has a
    // different dynamic type.
    src.kvrTransformMultipleAffines::CloneTo(self);
}

bool kvrTransformMultipleAffines::ReadFileIntoWorkingCopy(const char* name, bool asMatrix)
{
    if (name == nullptr)
        return false;
    // The working object starts as a copy of this object's several-affines
    // part, so that locals keep their kinds as an in-place read would.
    std::unique_ptr<kvrTransformMultipleAffines> work(NewEmptyOfSameClass());
    kvrTransformBase* w = work.get();
    // The working copy starts with this object's locals, so Allocate keeps slots whose type string
    // already matches.
    kvrTransformMultipleAffines::CloneTo(w);
    bool ok = false;
    if (asMatrix)
    {
        // The path must name a regular file before it is opened.
        if (!kvr::CheckRegularFile(name))
            return false;
        std::ifstream in(name);
        if (!in.is_open())
        {
            std::cerr << "error: Open Affine Transformation:" << name << " Failed in reading base stream!\n";
            return false;
        }
        // The name is set before reading so the error lines name the file.
        work->m_strTransformFileName = name;
        ok = work->ReadSeveralAffines(in, true);
        if (!ok)
            std::cerr << "error: Open Affine Transformation:" << name << " Failed in reading local matrices!\n";
    }
    else
    {
        // The plain path reads the working copy through the affine class's file reader.
        ok = work->kvrTransformAffine::SetTransformFromFile(name);
    }
    // On failure this object is unchanged, and the working copy is freed by unique_ptr.
    if (!ok)
        return false;
    TakeFileContentFrom(*work);
    // The name is set after the copy, so this object ends with the requested name whatever the
    // copy carried.
    m_strTransformFileName = name;
    return true;
}

bool kvrTransformMultipleAffines::SetTransformFromFile(const char* name)
{
    return ReadFileIntoWorkingCopy(name, false);
}

bool kvrTransformMultipleAffines::SetLocalMatrixFromFile(const char* name)
{
    return ReadFileIntoWorkingCopy(name, true);
}
