/*
 * Implements the behaviour every transformation shares, built on the abstract world-to-world
 * mapping and the flat parameter vector that subclasses expose through GetNoParameters,
 * GetParameters and SetParameterValue. Grid-point methods convert through the test image into
 * world space, call TransformWorldToWorld, then convert through the ref image, so SetImage must
 * have stored both images before any of them runs. Jacobians and gradient mapping are computed by
 * finite differences that call the mapping itself. Parameter arithmetic, norms and counts loop
 * over the parameter index, so a subclass only has to supply the accessors. A two-number text
 * header (dimension, one-to-one flag) is read from a stream and written back by GetPrintString.
 */
#include "kvrTransformBase.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "kvrImageDataT.h"
#include "kvrSliceGeometry.h"
#include "kvrUtil.h"

// The dimension starts at 0, which is outside 1..4, so the first SetImage call takes the dimension
// from the images.
kvrTransformBase::kvrTransformBase()
    : m_iDimension(0), m_bOneToOne(true), m_pImageTest(nullptr), m_pImageRef(nullptr)
{
}

kvrTransformBase::~kvrTransformBase() = default;

bool kvrTransformBase::SetImage(kvrImageDataT<short>* test, kvrImageDataT<short>* ref)
{
    // The check comes before either pointer is stored, so a failed call leaves the previous images
    // in place.
    if (test == nullptr || ref == nullptr)
    {
        std::cerr << "error: a transformation's SetImage needs a test and a reference image, not a null pointer\n";
        return false;
    }
    m_pImageTest = test;
    m_pImageRef = ref;
    // A dimension that is already set, by SetDimension or by a header that was read, wins over the
    // images; only a value outside 1..4 lets the images decide.
    const int dim = GetDimension();
    if (dim >= 1 && dim <= 4)
        return true;
    // A 2-D image and a volume of one slice (its single voxel along any
    // axis) are one kind of image: a pair of them is registered in the plane.
    const auto singleSlice = [](const kvrImageDataT<short>* image) {
        const int* n = image->GetImageSize();
        // Example: an image of dimension 3 sized {256,256,1,1} counts as a single slice; one sized
        // {256,256,20,1} does not, and neither does any 4-D image.
        return image->GetDimension() <= 3 && n[3] <= 1 && (n[0] == 1 || n[1] == 1 || n[2] == 1);
    };
    // Example: a test image of dimension 2 sized {256,256,1,1} and a ref image of dimension 3 with
    // the same size differ in dimension but are both single slices, so the pair is registered in
    // 2-D.
    if (test->GetDimension() != ref->GetDimension() && singleSlice(test) && singleSlice(ref))
    {
        SetDimension(2);
        return true;
    }
    // A 2-D image beside a slab or a volume is the volume of one slice its
    // file stores.
    if (kvrSliceGeometry::FlatBesideSlices(*test->GetImageInfo(), *ref->GetImageInfo()))
    {
        SetDimension(3);
        return true;
    }
    // This is reached only when neither special case matched; differing dimensions then stop the
    // whole process, not just this call.
    if (test->GetDimension() != ref->GetDimension())
    {
        std::cerr << "error: test image and ref image should have same dimension\n";
        std::exit(1);
    }
    SetDimension(test->GetDimension());
    return true;
}

kvrImageDataT<short>* kvrTransformBase::GetTestImage() const { return m_pImageTest; }
kvrImageDataT<short>* kvrTransformBase::GetRefImage() const { return m_pImageRef; }
int kvrTransformBase::GetDimension() const { return m_iDimension; }

bool kvrTransformBase::SetDimension(int dimension)
{
    m_iDimension = dimension;
    return true;
}

std::string kvrTransformBase::GetTransformType() const { return "TFM"; }

bool kvrTransformBase::SameTransformType(const kvrTransformBase* other) const
{
    if (other == nullptr)
        return false;
    return GetTransformType() == other->GetTransformType();
}

kvrTransformBase* kvrTransformBase::CloneTo(kvrTransformBase*& target) const
{
    // This level cannot create an object, so a null target gives null; overrides allocate the
    // target first and then call here.
    if (target == nullptr)
        return nullptr;
    if (target == this)
        return target;
    target->m_iDimension = m_iDimension;
    target->m_bOneToOne = m_bOneToOne;
    // Only the pointers are copied, so the clone and its source share the same images, which
    // neither of them owns.
    target->m_pImageTest = m_pImageTest;
    target->m_pImageRef = m_pImageRef;
    target->m_strTransformFileName = m_strTransformFileName;
    return target;
}

void kvrTransformBase::AdjustTestImageToWorld(float* point) const
{
    if (m_pImageTest == nullptr)
    {
        std::cerr << "error: no set transform images to AdjustTestToworld\n";
        std::exit(1);
    }
    m_pImageTest->ImageToWorld(point);
}

void kvrTransformBase::AdjustWorldToRefImage(float* point) const
{
    if (m_pImageRef == nullptr)
    {
        std::cerr << "error: no set transform images to AdjustToRefGrid\n";
        std::exit(1);
    }
    m_pImageRef->WorldToImage(point);
}

void kvrTransformBase::TransformPointToWorld(const float* gridTest, float* worldRef) const
{
    // The four components are copied so that the in-place conversion leaves the caller's grid
    // point untouched.
    float p[4] = {gridTest[0], gridTest[1], gridTest[2], gridTest[3]};
    AdjustTestImageToWorld(p);
    TransformWorldToWorld(p, worldRef);
}

bool kvrTransformBase::TransformPointTo(const float* gridTest, float* gridRef) const
{
    // The worldRef result is written into gridRef and then converted to a grid point in place.
    TransformPointToWorld(gridTest, gridRef);
    AdjustWorldToRefImage(gridRef);
    // The result of InsideImage is negated, so true means the point falls outside the ref grid.
    return !m_pImageRef->InsideImage(gridRef);
}

void kvrTransformBase::InverseTransformWorld(const float*, float*) const
{
    std::cerr << "error: inverse transform world has not be implemented.\n";
}

bool kvrTransformBase::GetJacobianMatrix(const float* gridTest, float* jacobian) const
{
    float p[4] = {gridTest[0], gridTest[1], gridTest[2], gridTest[3]};
    AdjustTestImageToWorld(p);
    return GetJacobianMatrixWorld(p, jacobian);
}

bool kvrTransformBase::GetJacobianMatrixWorld(const float* worldTest, float* jacobian) const
{
    // i % 5 == 0 selects entries 0, 5, 10 and 15, the diagonal, so any rows and columns beyond the
    // dimension stay those of the identity.
    for (int i = 0; i < 16; ++i)
        jacobian[i] = (i % 5 == 0) ? 1.0f : 0.0f;
    float q[4], a[4], b[4];
    for (int i = 0; i < 4; ++i)
        q[i] = a[i] = b[i] = worldTest[i];
    const int dim = GetDimension();
    // Each pass fills column j. q is moved to +0.5 and then to -0.5 mm along axis j, and the
    // difference of the two mapped points over that 1 mm spacing is d(out_i)/d(in_j). Example: for
    // x' = 2x, a[0]-b[0] = 2(x+0.5) - 2(x-0.5) = 2.
    for (int j = 0; j < dim && j < 4; ++j)
    {
        q[j] = q[j] + 0.5f;
        TransformWorldToWorld(q, a);
        q[j] = q[j] - 2 * 0.5f;
        TransformWorldToWorld(q, b);
        // This puts q[j] back, so the next axis is perturbed from the original point.
        q[j] = q[j] + 0.5f;
        for (int i = 0; i < dim && i < 4; ++i)
            jacobian[i * 4 + j] = a[i] - b[i];
    }
    return true;
}

void kvrTransformBase::TransformIntensityGradientVectorTo(const float* gradient, float* out,
                                                          const float* worldTest) const
{
    for (int i = 0; i < 4; ++i)
        out[i] = 0.0f;
    const int dim = GetDimension() < 4 ? GetDimension() : 4;
    float sum = 0.0f;
    for (int i = 0; i < dim; ++i)
        sum += gradient[i] * gradient[i];
    const float m = std::sqrt(sum);
    // A zero gradient has no direction to map, so the output stays all zeros.
    if (m == 0.0f)
        return;
    float a[4] = {0, 0, 0, 0}, b[4] = {0, 0, 0, 0};
    // a and b lie 0.5 mm on either side of worldTest along the unit gradient; components past the
    // dimension stay 0.
    for (int i = 0; i < dim; ++i)
    {
        a[i] = static_cast<float>(static_cast<double>(worldTest[i]) + 0.5 * gradient[i] / m);
        b[i] = static_cast<float>(static_cast<double>(worldTest[i]) - 0.5 * gradient[i] / m);
    }
    float a2[4] = {0, 0, 0, 0}, b2[4] = {0, 0, 0, 0};
    TransformWorldToWorld(a, a2);
    TransformWorldToWorld(b, b2);
    for (int i = 0; i < dim; ++i)
        out[i] = a2[i] - b2[i];
    float sum2 = 0.0f;
    for (int i = 0; i < dim; ++i)
        sum2 += out[i] * out[i];
    // m2 is the length that the mapping gives to the 1 mm step.
    const float m2 = std::sqrt(sum2);
    // When the mapping collapses the step, the differences are all zero and are returned as they
    // are.
    if (m2 == 0.0f)
        return;
    // The result points along the mapped step with length m / m2, so stretching weakens the
    // gradient. Example: a gradient of (3,4,0) gives m = 5; under a uniform scale by 2 the step
    // maps to (1.2,1.6,0), so m2 = 2 and out = (1.2,1.6,0)*5/4 = (1.5,2,0).
    for (int i = 0; i < dim; ++i)
        out[i] = out[i] * m / (m2 * m2);
}

void kvrTransformBase::InverseTransformIntensityGradientVector(const float* gradient, float* out,
                                                               const float* worldTest) const
{
    float J[16] = {0};
    GetJacobianMatrixWorld(worldTest, J);
    for (int i = 0; i < 4; ++i)
        out[i] = 0.0f;
    const int dim = GetDimension() < 4 ? GetDimension() : 4;
    // This computes out = J transposed times the gradient: out_i sums gradient_k *
    // d(out_k)/d(in_i) over k = 0..2, so only the first three gradient components are read,
    // whatever the dimension.
    for (int i = 0; i < dim; ++i)
        out[i] = gradient[0] * J[0 * 4 + i] + gradient[1] * J[1 * 4 + i] + gradient[2] * J[2 * 4 + i];
}

bool kvrTransformBase::SetTransformPara(float value)
{
    const int n = GetNoParameters();
    // Each write goes through SetParameterValue, so any update that a subclass ties to it runs
    // once per parameter.
    for (int i = 0; i < n; ++i)
        SetParameterValue(i, value);
    return true;
}

bool kvrTransformBase::SetTransformParaWithoutUpdate(float value)
{
    const int n = GetNoParameters();
    for (int i = 0; i < n; ++i)
        SetParameterValueWithoutUpdate(i, value);
    return true;
}

bool kvrTransformBase::GetAdd(const kvrTransformBase* a, const kvrTransformBase* b)
{
    bool ok = true;
    const int n = GetNoParameters();
    for (int i = 0; i < n; ++i)
        ok = SetParameterValue(i, a->GetParameters(i) + b->GetParameters(i)) && ok;
    return ok;
}

bool kvrTransformBase::Add(const kvrTransformBase* t)
{
    bool ok = true;
    const int n = GetNoParameters();
    for (int i = 0; i < n; ++i)
        ok = SetParameterValue(i, GetParameters(i) + t->GetParameters(i)) && ok;
    return ok;
}

bool kvrTransformBase::GetSubtract(const kvrTransformBase* a, const kvrTransformBase* b)
{
    bool ok = true;
    const int n = GetNoParameters();
    for (int i = 0; i < n; ++i)
        ok = SetParameterValue(i, a->GetParameters(i) - b->GetParameters(i)) && ok;
    return ok;
}

bool kvrTransformBase::Subtract(const kvrTransformBase* t)
{
    bool ok = true;
    const int n = GetNoParameters();
    for (int i = 0; i < n; ++i)
        ok = SetParameterValue(i, GetParameters(i) - t->GetParameters(i)) && ok;
    return ok;
}

bool kvrTransformBase::GetMultiply(const kvrTransformBase* t, float s)
{
    bool ok = true;
    const int n = GetNoParameters();
    for (int i = 0; i < n; ++i)
        ok = SetParameterValue(i, t->GetParameters(i) * s) && ok;
    return ok;
}

bool kvrTransformBase::Multiply(float s)
{
    const int n = GetNoParameters();
    // The results of SetParameterValue are ignored here, in GetMultiplyByPara and in
    // MultiplyByPara, so these three always report true.
    for (int i = 0; i < n; ++i)
        SetParameterValue(i, GetParameters(i) * s);
    return true;
}

bool kvrTransformBase::GetMultiplyByPara(const kvrTransformBase* a, const kvrTransformBase* b)
{
    const int n = GetNoParameters();
    for (int i = 0; i < n; ++i)
        SetParameterValue(i, a->GetParameters(i) * b->GetParameters(i));
    return true;
}

bool kvrTransformBase::MultiplyByPara(const kvrTransformBase* t)
{
    const int n = GetNoParameters();
    for (int i = 0; i < n; ++i)
        SetParameterValue(i, GetParameters(i) * t->GetParameters(i));
    return true;
}

float kvrTransformBase::GetMagnitudeAsVector() const
{
    float sum = 0.0f;
    const int n = GetNoParameters();
    for (int i = 0; i < n; ++i)
    {
        const float p = GetParameters(i);
        sum += p * p;
    }
    return std::sqrt(sum);
}

float kvrTransformBase::GetMaxLocalMagnitudeAndNormalisation(bool)
{
    // The flag is not read at this level. Example: parameters (3,4) become (0.6,0.8) and 5 is
    // returned; an all-zero vector is left as it is and 0 is returned.
    const float m = GetMagnitudeAsVector();
    if (m > 0.0f)
        Multiply(1.0f / m);
    return m;
}

float kvrTransformBase::GetMaxAbsValueFromParameters() const
{
    // Starting at 0 makes a transformation with no parameters return 0.
    float best = 0.0f;
    const int n = GetNoParameters();
    for (int i = 0; i < n; ++i)
        best = kvr::maxf(best, kvr::absf(GetParameters(i)));
    return best;
}

float kvrTransformBase::GetPointMutiplyAsVector(const kvrTransformBase* t) const
{
    float sum = 0.0f;
    const int n = GetNoParameters();
    for (int i = 0; i < n; ++i)
        sum += GetParameters(i) * t->GetParameters(i);
    return sum;
}

bool kvrTransformBase::SetTransformFromStream(std::ifstream& stream)
{
    // Both header values are whole numbers alone on their lines; nothing is
    // set unless both read.
    char buffer[1024];
    std::string content;
    int values[2] = {0, 0};
    const char* const blocks[2] = {"dimension", "one to one"};
    for (int k = 0; k < 2; ++k)
    {
        // Each header value comes from the next content line in turn, and a failure on either
        // returns before SetDimension runs.
        if (!kvr::NextContentLine(content, buffer, 1024, stream))
            return false;
        if (!kvr::ParseIntegerLine(content, values[k]))
        {
            // The message names m_strTransformFileName, which SetTransformFromFile stores before
            // it reads the stream.
            kvr::ReportNumberLine(m_strTransformFileName, blocks[k], content, "one whole number");
            return false;
        }
    }
    SetDimension(values[0]);
    // Any nonzero number counts as true; for example, 2 gives true.
    m_bOneToOne = (values[1] != 0);
    return true;
}

bool kvrTransformBase::SetTransformFromFile(const char* name)
{
    // The name is stored before reading so the reader's error lines can name the file, and it is
    // cleared again if the stream read fails.
    m_strTransformFileName = name;
    if (!kvr::CheckRegularFile(name))
        return false;
    std::ifstream in(name);
    if (!in.is_open())
    {
        std::cerr << "error: fail in opening transformation file " << name << "!\n";
        return false;
    }
    in.seekg(0, std::ios::beg);
    const bool ok = SetTransformFromStream(in);
    if (!ok)
    {
        m_strTransformFileName.clear();
        std::cerr << "error: failed in reading file stream of " << name << "\n";
    }
    in.close();
    return ok;
}

std::string kvrTransformBase::GetTransformFileName() const { return m_strTransformFileName; }

std::string kvrTransformBase::GetPrintString() const
{
    char text[128];
    std::snprintf(text, sizeof(text), "#dimension#\n%i\n#one to one#\n%i\n", m_iDimension,
                  m_bOneToOne ? 1 : 0);
    return text;
}

bool kvrTransformBase::SaveTransform2Disc(std::string name) const
{
    const std::string tag = GetTransformType();
    // The tag is appended only when the extension differs from it, so a name that already carries
    // the tag is written as given.
    if (kvr::GetExtension(name) != tag)
        name += "." + tag;
    return kvr::WriteTransformTextFile(name, GetPrintString());
}

// This level gives no one-to-one guarantee and returns -1.
float kvrTransformBase::Guarantee1To1() { return -1.0f; }

void kvrTransformBase::SetGuarantee1To1Effected(bool flag) { m_bOneToOne = flag; }

bool kvrTransformBase::AdvanceStep(const kvrTransformBase* delta, float step)
{
    kvrTransformBase* scaled = nullptr;
    // Concrete CloneTo overrides allocate an object of delta's class into scaled; at this level
    // scaled stays null and the step fails.
    delta->CloneTo(scaled);
    if (scaled == nullptr)
        return false;
    // scaled becomes delta * step, is added to this object, and is then deleted, because this
    // method owns the clone.
    scaled->GetMultiply(delta, step);
    const bool ok = Add(scaled);
    delete scaled;
    return ok;
}

bool kvrTransformBase::SetParameterValueWithoutUpdate(int index, float value)
{
    // This level has no separate path that skips the update, so it forwards to SetParameterValue;
    // overrides that write without updating replace it.
    return SetParameterValue(index, value);
}

int kvrTransformBase::GetDegreeOfFreedom() const { return GetNoParameters(); }

int kvrTransformBase::GetDOFWithValue(float value) const
{
    int count = 0;
    const int n = GetNoParameters();
    for (int i = 0; i < n; ++i)
        if (GetParameters(i) >= value)
            ++count;
    return count;
}

// This counts the parameters that are at least 1e-20, so zeros, negatives and smaller positive
// values are left out.
int kvrTransformBase::GetActiveDof() const { return GetDOFWithValue(1e-20f); }
