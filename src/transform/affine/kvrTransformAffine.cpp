/*
 * The affine map is kept twice: as 22 parameter slots (translation, rotation in degrees, scaling,
 * centre, six skew angles) and as a row-major homogeneous 4 x 4 matrix with its inverse and
 * derivative tables. Setters write slots and call UpdateAffineParameterAndMatrix, which composes R
 * Kyz Kzx Kxy S about the centre and then inverts. SetTransformFromMatrix goes the other way
 * through a Gram-Schmidt decomposition. The vector operations used by the gradient optimisers act
 * on the slots selected by the dimension. File readers fill copies and change the object only when
 * the whole text reads, using SaveState and RestoreState.
 */
#include "kvrTransformAffine.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

#include "kvrImageDataT.h"
#include "kvrImageInfo.h"
#include "kvrLengthUnit.h"
#include "kvrMetricBase.h"
#include "kvrSliceGeometry.h"
#include "kvrUtil.h"

namespace
{
// Degrees -> radians with the single-precision value of 3.14159, and back.
const double kDegToRad = 0.017453278435601127;
const double kRadToDeg = 57.29582574928754;
const long double kPiSingle = static_cast<long double>(3.14159f);

// The test i % 5 == 0 selects indices 0, 5, 10 and 15, the diagonal of a row-major 4 x 4.
void Identity44(float* m)
{
    for (int i = 0; i < 16; ++i)
        m[i] = (i % 5 == 0) ? 1.0f : 0.0f;
}

// Inverse of a homogeneous 4x4 matrix (row-major) whose upper-left 3x3 block
// is inverted by its adjugate. False, leaving inv untouched, when the block
// is singular or the result is not finite.
bool InvertHomogeneous(const float* m, float* inv)
{
    const float m00 = m[0], m01 = m[1], m02 = m[2];
    const float m10 = m[4], m11 = m[5], m12 = m[6];
    const float m20 = m[8], m21 = m[9], m22 = m[10];
    // This is the determinant of the upper-left 3 x 3 block, written out by the rule of Sarrus.
    const float d = m00 * m11 * m22 + m01 * m12 * m20 + m02 * m10 * m21 - m20 * m11 * m02 -
                    m10 * m01 * m22 - m00 * m21 * m12;
    if (d == 0.0f || !std::isfinite(d))
        return false;
    // B is the adjugate divided by the determinant, that is, the inverse of the 3 x 3 block.
    const float r = 1.0f / d;
    float B[9];
    B[0] = r * (m11 * m22 - m12 * m21);
    B[1] = r * (m02 * m21 - m01 * m22);
    B[2] = r * (m01 * m12 - m02 * m11);
    B[3] = r * (m12 * m20 - m10 * m22);
    B[4] = r * (m00 * m22 - m02 * m20);
    B[5] = r * (m02 * m10 - m00 * m12);
    B[6] = r * (m10 * m21 - m11 * m20);
    B[7] = r * (m01 * m20 - m00 * m21);
    B[8] = r * (m00 * m11 - m01 * m10);

    float P[16], Q[16], result[16];
    Identity44(P);
    Identity44(Q);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            P[i * 4 + j] = B[i * 3 + j];
    // Q subtracts the matrix's translation column, so result = P Q maps y to B (y - t), the
    // inverse of x -> A x + t.
    for (int i = 0; i < 3; ++i)
        Q[i * 4 + 3] = -m[i * 4 + 3];
    Q[15] = 1.0f / m[15];
    kvrTransformAffine::Multiply44(result, P, Q);
    // A nearly singular block can pass the zero test and still overflow here. Such a matrix is
    // refused as well.
    for (int i = 0; i < 16; ++i)
        if (!std::isfinite(result[i]))
            return false;
    std::memcpy(inv, result, sizeof(result));
    return true;
}

// Whether the 4 x 4 matrix `m` (row-major) has its third row and its third
// column zero, a 2-D map padded with no normal: z maps to no z at all.
bool PlanarMatrixWithoutNormal(const float* m)
{
    return m[2] == 0.0f && m[6] == 0.0f && m[8] == 0.0f && m[9] == 0.0f && m[10] == 0.0f && m[11] == 0.0f;
}

// Whether the upper-left 3 x 3 block of `m` (row-major) maps space onto a
// plane or a line: a column of zero length, or columns that span a volume no
// more than a millionth of their lengths' product (the images' grid rule),
// or entries that are not numbers.
bool SingularMatrixBlock(const float* m)
{
    double a[3][3];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            a[r][c] = m[r * 4 + c];
    double length[3];
    for (int c = 0; c < 3; ++c)
        length[c] = std::sqrt(a[0][c] * a[0][c] + a[1][c] * a[1][c] + a[2][c] * a[2][c]);
    const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                       a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                       a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    // The test is written as !(a > b), so a determinant or length that is not a number counts as
    // singular. The threshold is relative to the column lengths. Columns (1,0,0), (0,1,0),
    // (0,0,1e-7) pass: the determinant 1e-7 exceeds 1e-6 x 1e-7. Columns (1,0,0), (1,1e-7,0),
    // (0,0,1) fail: the determinant 1e-7 is below 1e-6 x 1 x 1.
    return !(std::fabs(det) > 1e-6 * length[0] * length[1] * length[2]);
}

// One value in the digits that read back to it (kvr::ExactText), then a tab.
void AppendValueTab(std::string& text, float value)
{
    text += kvr::ExactText(value);
    text += '\t';
}

void AppendTwoLines(std::string& text, float a, float b)
{
    text += kvr::ExactText(a);
    text += '\n';
    text += kvr::ExactText(b);
}

// Clamping to 0-4 keeps every axis loop inside the four-entry parameter arrays.
int ClampAxes(int dimension)
{
    if (dimension < 0)
        return 0;
    return dimension > 4 ? 4 : dimension;
}

// Copies the axes in use (per dimension) from in to out.
void CopyAxes(float* out, const float* in, int dimension)
{
    const int n = ClampAxes(dimension);
    for (int i = 0; i < n; ++i)
        out[i] = in[i];
}

// Fills all four entries of out with fill, then copies the axes in use.
void GetAxes(float* out, const float* in, int dimension, float fill)
{
    // The fill value stands for the axes not in use: 0 for offsets and angles, 1 for scalings.
    for (int i = 0; i < 4; ++i)
        out[i] = fill;
    CopyAxes(out, in, dimension);
}

// Reads the next content line of a block: lines without content (after the
// comment is removed and the rest trimmed) are skipped. A last line without a
// line feed counts; a line longer than the buffer ends the reading.
bool NextBlockLine(std::ifstream& in, std::string& content)
{
    char buffer[1024];
    while (true)
    {
        if (!in.good())
            return false;
        // getline sets failbit both when nothing could be extracted and when 1023 characters
        // arrive without a line feed. Either one ends the reading. A last line without a line feed
        // sets only eofbit and is returned.
        in.getline(buffer, sizeof(buffer));
        if (in.fail())
            return false;
        std::string line(buffer);
        std::string comment;
        kvr::ParseStringLine(content, comment, line);
        kvr::trim_both(content);
        if (!content.empty())
            return true;
    }
}

// Reads the next content line of a block as exactly n finite numbers; a
// single-value line (one value alone in its block) needs only to begin with
// its number, the rest of the line is ignored. 1: read; 0: the text ends
// before the line; -1: refused, with an error line naming the file and the
// block (a line too long for the buffer included).
int ReadBlock(std::ifstream& in, const std::string& file, const char* block, float* values, int n,
              bool singleValue = false)
{
    std::string content;
    if (!NextBlockLine(in, content))
    {
        // A plain end of text (eof without badbit) means "no block"; an over-long line fails
        // without reaching eof and becomes an error.
        if (in.eof() && !in.bad())
            return 0;
        std::cerr << "error: " << file << ": " << block << ": the line cannot be read\n";
        return -1;
    }
    if (singleValue ? kvr::ParseLeadingFloats(content, values, n) : kvr::ParseFloatLine(content, values, n))
        return 1;
    kvr::ReportNumberLine(file, block, content,
                          n == 1 ? std::string("one finite number") : std::to_string(n) + " finite numbers");
    return -1;
}

// A block the text must hold: as ReadBlock, the end of the text refused too.
bool ReadRequiredBlock(std::ifstream& in, const std::string& file, const char* block, float* values, int n)
{
    const int r = ReadBlock(in, file, block, values, n);
    // Only the "text ended" result is turned into an error here; a refusal already printed its own
    // line.
    if (r == 0)
        std::cerr << "error: " << file << ": " << block << ": the text ends before this block\n";
    return r == 1;
}
} // namespace

// ---------------------------------------------------------------------------
// Construction and copying

kvrTransformAffine::kvrTransformAffine()
{
    // The dimension is left as the base class sets it. Scaling 1 and zero angles make the
    // derivative tables computed below those of the identity.
    for (int i = 0; i < 4; ++i)
    {
        m_fRotation[i] = 0.0f;
        m_fTranslation[i] = 0.0f;
        m_fCenter[i] = 0.0f;
        m_fScaling[i] = 1.0f;
    }
    for (int i = 0; i < 6; ++i)
        m_fSkew[i] = 0.0f;
    Identity44(&m_fMatrix[0][0]);
    Identity44(&m_fInvertMatrix[0][0]);
    std::memset(m_fDerivativeScaling, 0, sizeof(m_fDerivativeScaling));
    std::memset(m_fDerivativeRotation, 0, sizeof(m_fDerivativeRotation));
    std::memset(m_fDerivativeTranslation, 0, sizeof(m_fDerivativeTranslation));
    ComputeDerivativeTables();
}

// This delegates to the default constructor for the identity values, then sets the dimension.
kvrTransformAffine::kvrTransformAffine(int dimension) : kvrTransformAffine() { m_iDimension = dimension; }

kvrTransformAffine::~kvrTransformAffine() = default;

std::string kvrTransformAffine::GetTransformType() const { return "AFF"; }

kvrTransformBase* kvrTransformAffine::CloneTo(kvrTransformBase*& target) const
{
    if (target == nullptr)
        target = new kvrTransformAffine();
    // Copying onto itself would change nothing, so it returns at once.
    if (target == this)
        return target;
    kvrGradientBase::CloneTo(target);
    kvrTransformAffine* t = dynamic_cast<kvrTransformAffine*>(target);
    // A target that is not an affine receives only the base and gradient fields.
    if (t == nullptr)
        return target;
    std::memcpy(t->m_fRotation, m_fRotation, sizeof(m_fRotation));
    std::memcpy(t->m_fTranslation, m_fTranslation, sizeof(m_fTranslation));
    std::memcpy(t->m_fCenter, m_fCenter, sizeof(m_fCenter));
    std::memcpy(t->m_fScaling, m_fScaling, sizeof(m_fScaling));
    std::memcpy(t->m_fSkew, m_fSkew, sizeof(m_fSkew));
    std::memcpy(t->m_fMatrix, m_fMatrix, sizeof(m_fMatrix));
    std::memcpy(t->m_fInvertMatrix, m_fInvertMatrix, sizeof(m_fInvertMatrix));
    std::memcpy(t->m_fDerivativeScaling, m_fDerivativeScaling, sizeof(m_fDerivativeScaling));
    std::memcpy(t->m_fDerivativeRotation, m_fDerivativeRotation, sizeof(m_fDerivativeRotation));
    std::memcpy(t->m_fDerivativeTranslation, m_fDerivativeTranslation, sizeof(m_fDerivativeTranslation));
    return target;
}

// Taking other by value makes self-assignment work. Only the axes in use are copied; the remaining
// slots keep this object's values. The matrix is rebuilt from the copied parameters rather than
// copied, so a matrix kept from a text block is not carried over.
kvrTransformAffine& kvrTransformAffine::operator=(kvrTransformAffine other)
{
    m_iDimension = other.m_iDimension;
    m_pImageTest = other.m_pImageTest;
    m_pImageRef = other.m_pImageRef;
    const int n = ClampAxes(m_iDimension);
    for (int i = 0; i < n; ++i)
    {
        m_fScaling[i] = other.m_fScaling[i];
        m_fRotation[i] = other.m_fRotation[i];
        m_fCenter[i] = other.m_fCenter[i];
        m_fTranslation[i] = other.m_fTranslation[i];
    }
    if (m_iDimension == 2)
        m_fRotation[2] = other.m_fRotation[2];
    for (int i = 0; i < 6; ++i)
        m_fSkew[i] = other.m_fSkew[i];
    // The qualified call avoids virtual dispatch to a derived class's update.
    kvrTransformAffine::UpdateAffineParameterAndMatrix();
    return *this;
}

// ---------------------------------------------------------------------------
// Parameters

int kvrTransformAffine::GetNoParameters() const { return 22; }

// Slot layout: 0-3 translation, 4-7 rotation, 8-11 scaling, 12-15 centre, 16-21 skew. Any index
// outside 0-21 reads as 0.
float kvrTransformAffine::GetParameters(int index) const
{
    if (index < 0 || index > 21)
        return 0.0f;
    if (index < 4)
        return m_fTranslation[index];
    if (index < 8)
        return m_fRotation[index - 4];
    if (index < 12)
        return m_fScaling[index - 8];
    if (index < 16)
        return m_fCenter[index - 12];
    return m_fSkew[index - 16];
}

// Nothing is rebuilt here. A caller that sets several slots this way must call
// UpdateAffineParameterAndMatrix afterwards.
bool kvrTransformAffine::SetParameterValueWithoutUpdate(int index, float value)
{
    if (index < 0 || index > 21)
        return false;
    if (index < 4)
        m_fTranslation[index] = value;
    else if (index < 8)
        m_fRotation[index - 4] = value;
    else if (index < 12)
        m_fScaling[index - 8] = value;
    else if (index < 16)
        m_fCenter[index - 12] = value;
    else
        m_fSkew[index - 16] = value;
    return true;
}

bool kvrTransformAffine::SetParameterValue(int index, float value)
{
    if (!SetParameterValueWithoutUpdate(index, value))
        return false;
    // The slot keeps the new value even when the rebuild refuses, for example for a zero scaling.
    // The matrix then keeps its previous value and false is returned.
    return kvrTransformAffine::UpdateAffineParameterAndMatrix();
}

int kvrTransformAffine::GetDegreeOfFreedom() const
{
    switch (m_iDimension)
    {
    case 1: return 2;
    case 2: return 7;
    case 3: return 18;
    case 4: return 20;
    default: return 0;
    }
}

// The centre is not reset, so the identity keeps its rotation centre for the next steps.
bool kvrTransformAffine::SetTransformIdentity()
{
    for (int i = 0; i < 4; ++i)
    {
        m_fScaling[i] = 1.0f;
        m_fRotation[i] = 0.0f;
        m_fTranslation[i] = 0.0f;
    }
    for (int i = 0; i < 6; ++i)
        m_fSkew[i] = 0.0f;
    return kvrTransformAffine::UpdateAffineParameterAndMatrix();
}

// ---------------------------------------------------------------------------
// Composition, inversion, decomposition

bool kvrTransformAffine::UpdateAffineParameterAndMatrix()
{
    // The matrix comes first because the inverse is taken from it. If only the inversion refuses,
    // the new matrix stays while the inverse keeps its old value.
    if (!ComputeMatrixFromParameters())
        return false;
    return ComputeInvertMatrix();
}

bool kvrTransformAffine::ComputeMatrixFromParameters()
{
    // The z scaling is checked only above two dimensions. On refusal the matrix, the inverse and
    // the derivative tables keep their previous values.
    if (std::fabs(m_fScaling[0]) < 1e-20 || std::fabs(m_fScaling[1]) < 1e-20 ||
        (m_iDimension > 2 && std::fabs(m_fScaling[2]) < 1e-20))
        return false;

    const float cx = static_cast<float>(std::cos(static_cast<double>(m_fRotation[0]) * kDegToRad));
    const float sx = static_cast<float>(std::sin(static_cast<double>(m_fRotation[0]) * kDegToRad));
    const float cy = static_cast<float>(std::cos(static_cast<double>(m_fRotation[1]) * kDegToRad));
    const float sy = static_cast<float>(std::sin(static_cast<double>(m_fRotation[1]) * kDegToRad));
    const float cz = static_cast<float>(std::cos(static_cast<double>(m_fRotation[2]) * kDegToRad));
    const float sz = static_cast<float>(std::sin(static_cast<double>(m_fRotation[2]) * kDegToRad));

    float R[16], S[16], Kxy[16], Kyz[16], Kzx[16];
    Identity44(R);
    Identity44(S);
    Identity44(Kxy);
    Identity44(Kyz);
    Identity44(Kzx);
    // With all angles zero R is the identity. With rz = 90 (cx = cy = 1, sx = sy = 0, cz ≈ 0, sz ≈
    // 1), R[0] ≈ 0, R[1] ≈ 1, R[4] ≈ -1 and R[5] ≈ 0.
    R[0] = cy * cz;
    R[1] = cy * sz;
    R[2] = -sy;
    R[4] = sx * sy * cz - cx * sz;
    R[5] = sx * sy * sz + cx * cz;
    R[6] = sx * cy;
    R[8] = cx * sy * cz + sx * sz;
    R[9] = cx * sy * sz - sx * cz;
    R[10] = cx * cy;
    S[0] = m_fScaling[0];
    S[5] = m_fScaling[1];
    // S[10] uses the z scaling in every dimension; in 2-D it is 1 unless set otherwise.
    S[10] = m_fScaling[2];
    auto tanDeg = [](float angle) {
        return static_cast<float>(std::tan(static_cast<double>(angle) * kDegToRad));
    };
    // Each skew angle's tangent goes off the diagonal. Skew 0 lets y take x; skew 1 lets x take y;
    // skews 2 and 3 pair y and z; skews 4 and 5 pair z and x.
    Kxy[4] = tanDeg(m_fSkew[0]);
    Kxy[1] = tanDeg(m_fSkew[1]);
    Kyz[6] = tanDeg(m_fSkew[2]);
    Kyz[9] = tanDeg(m_fSkew[3]);
    Kzx[8] = tanDeg(m_fSkew[4]);
    Kzx[2] = tanDeg(m_fSkew[5]);

    float T1[16], T2[16], T3[16], A[16];
    // A = R Kyz Kzx Kxy S. A vector is scaled first, then sheared in x-y, z-x and y-z, and rotated
    // last. ComputeDerivativeTables and ConvertMatrixToAffineParameters assume this same order.
    Multiply44(T1, Kyz, Kzx);
    Multiply44(T2, T1, Kxy);
    Multiply44(T3, T2, S);
    Multiply44(A, R, T3);

    float v[4];
    // Column 3 of A is zero in its first three rows, so v[0..2] is the 3 x 3 block applied to the
    // centre.
    for (int r = 0; r < 4; ++r)
    {
        float sum = 0.0f;
        for (int k = 0; k < 4; ++k)
            sum += A[r * 4 + k] * m_fCenter[k];
        v[r] = sum;
    }
    Identity44(&m_fMatrix[0][0]);
    for (int i = 0; i < 3; ++i)
    {
        for (int j = 0; j < 3; ++j)
            m_fMatrix[i][j] = A[i * 4 + j];
        // A translation column of t - A c + c gives x' = A (x - c) + c + t, so the centre maps to
        // c + t. Example: A = 2I, c = (10,0,0), t = 0. The column is -20 + 10 = -10, and x = 10
        // maps to 20 - 10 = 10.
        m_fMatrix[i][3] = (m_fTranslation[i] - v[i]) + m_fCenter[i];
        m_fMatrix[3][i] = 0.0f;
    }
    m_fMatrix[3][3] = 1.0f;
    // The tables depend on the angles, skews and scalings, so they are refreshed on every
    // successful rebuild.
    ComputeDerivativeTables();
    return true;
}

void kvrTransformAffine::ComputeDerivativeTables()
{
    // x' = R K S (x - c) + c + t. The tables hold, per parameter axis, the
    // 3x3 matrix that maps (x - c) to the derivative of x' (angles in degrees).
    const double k = kDegToRad;
    const double ax = m_fRotation[0] * k, ay = m_fRotation[1] * k, az = m_fRotation[2] * k;
    const double cx = std::cos(ax), sx = std::sin(ax);
    const double cy = std::cos(ay), sy = std::sin(ay);
    const double cz = std::cos(az), sz = std::sin(az);
    const double R[3][3] = {{cy * cz, cy * sz, -sy},
                            {sx * sy * cz - cx * sz, sx * sy * sz + cx * cz, sx * cy},
                            {cx * sy * cz + sx * sz, cx * sy * sz - sx * cz, cx * cy}};
    // dR[axis] is the derivative of R by that axis's angle in radians. Row 0 of R does not depend
    // on the x angle and column 2 does not depend on the z angle, hence the zero row and the zero
    // column.
    const double dR[3][3][3] = {
        {{0, 0, 0},
         {cx * sy * cz + sx * sz, cx * sy * sz - sx * cz, cx * cy},
         {-sx * sy * cz + cx * sz, -sx * sy * sz - cx * cz, -sx * cy}},
        {{-sy * cz, -sy * sz, -cy}, {sx * cy * cz, sx * cy * sz, -sx * sy}, {cx * cy * cz, cx * cy * sz, -cx * sy}},
        {{-cy * sz, cy * cz, 0},
         {-sx * sy * sz - cx * cz, sx * sy * cz - cx * sz, 0},
         {-cx * sy * sz + sx * cz, cx * sy * cz + sx * sz, 0}}};
    auto tanDeg = [k](float angle) { return std::tan(static_cast<double>(angle) * k); };
    double Kxy[3][3] = {{1, tanDeg(m_fSkew[1]), 0}, {tanDeg(m_fSkew[0]), 1, 0}, {0, 0, 1}};
    double Kyz[3][3] = {{1, 0, 0}, {0, 1, tanDeg(m_fSkew[2])}, {0, tanDeg(m_fSkew[3]), 1}};
    double Kzx[3][3] = {{1, 0, tanDeg(m_fSkew[5])}, {0, 1, 0}, {tanDeg(m_fSkew[4]), 0, 1}};
    auto mul = [](const double (*a)[3], const double (*b)[3], double (*out)[3]) {
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                out[r][c] = a[r][0] * b[0][c] + a[r][1] * b[1][c] + a[r][2] * b[2][c];
    };
    double T[3][3], K[3][3], KS[3][3], RK[3][3];
    mul(Kyz, Kzx, T);
    mul(T, Kxy, K);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            KS[r][c] = K[r][c] * m_fScaling[c];
    mul(R, K, RK);
    std::memset(m_fDerivativeRotation, 0, sizeof(m_fDerivativeRotation));
    std::memset(m_fDerivativeScaling, 0, sizeof(m_fDerivativeScaling));
    for (int axis = 0; axis < 3; ++axis)
    {
        double D[3][3];
        mul(dR[axis], KS, D);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
            {
                // The factor k converts the derivative per radian into one per degree, the unit of
                // the angles.
                m_fDerivativeRotation[axis][r][c] = static_cast<float>(D[r][c] * k);
                // The derivative of R K S by scaling c is column c of R K with the other columns
                // zero. It does not depend on the scaling's own value.
                m_fDerivativeScaling[axis][r][c] = (c == axis) ? static_cast<float>(RK[r][c]) : 0.0f;
            }
    }
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            m_fDerivativeTranslation[r][c] = (r == c) ? 1.0f : 0.0f;
}

// This null-checked wrapper lets callers invert a matrix that is not this object's.
bool kvrTransformAffine::ComputeInverseOfAffineMatrix(float* out, const float* in)
{
    if (out == nullptr || in == nullptr)
        return false;
    return InvertHomogeneous(in, out);
}

bool kvrTransformAffine::ComputeInvertMatrix()
{
    return InvertHomogeneous(&m_fMatrix[0][0], &m_fInvertMatrix[0][0]);
}

// The linear block is split as Q U by Gram-Schmidt on its columns. Q is a rotation, and U holds
// the scalings on its diagonal and the shear tangents above it. Output layout: 0-2 angles in
// degrees, 3-5 centre, 6-8 translation, 9-11 scaling, 12-17 skews. Only skews 1, 2 and 5 (output
// slots 13, 14 and 17) can be non-zero; they are the upper-triangular entries of Kyz Kzx Kxy.
bool kvrTransformAffine::ConvertMatrixToAffineParameters(float* out, const float* matrix, const float* centre,
                                                         float tolerance)
{
    if (out == nullptr || matrix == nullptr || centre == nullptr)
        return false;
    typedef long double ld;
    ld L[4][4];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            L[r][c] = matrix[r * 4 + c];
    L[3][0] = L[3][1] = L[3][2] = 0.0L;
    L[3][3] = 1.0L;
    for (int i = 0; i < 18; ++i)
        out[i] = 0.0f;
    // The homogeneous corner must be 1 within the tolerance.
    if (std::fabs(static_cast<double>(matrix[15]) - 1.0) > tolerance)
    {
        std::cerr << "error: AffineTransformation::UpdateParameter\n";
        std::cerr << "error: Value at affMatrix(3,3) must equal 1.\n";
        return false;
    }
    // Entries that are not finite are refused before any arithmetic; the output then holds zeros.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            if (!std::isfinite(static_cast<double>(L[r][c])))
                return false;

    ld b[3], c[3], d[3];
    for (int i = 0; i < 3; ++i)
    {
        b[i] = L[i][0];
        c[i] = L[i][1];
        d[i] = L[i][2];
    }
    auto dot = [](const ld* u, const ld* w) { return u[0] * w[0] + u[1] * w[1] + u[2] * w[2]; };
    auto norm = [&dot](const ld* u) { return std::sqrt(dot(u, u)); };

    // A column whose remainder, after removing its parts along the earlier
    // columns, vanishes (exactly, or to within rounding of its own length)
    // makes the linear part singular.
    const ld lengthC = norm(c), lengthD = norm(d);
    const ld rounding = 1e-10L;
    // Only a zero first column is refused here; the later columns are tested relative to their own
    // length.
    ld nx = norm(b);
    if (nx == 0.0L)
        return false;
    for (int i = 0; i < 3; ++i)
        b[i] /= nx;

    ld o = dot(b, c);
    for (int i = 0; i < 3; ++i)
        c[i] -= o * b[i];
    ld ny = norm(c);
    // The remainder of the second column is compared with 1e-10 of its original length, so a
    // column parallel to the first within rounding is refused however large it is.
    if (ny == 0.0L || ny <= rounding * lengthC)
        return false;
    for (int i = 0; i < 3; ++i)
        c[i] /= ny;
    // The second column equals ny (ĉ + (o / ny) b), so o / ny is the tangent of the x-y skew.
    // Example: columns (2,0,0) and (3,3,0) give b = (1,0,0), o = 3 and ny = 3. The tangent is 1,
    // so the skew is 45 degrees with y scaling 3.
    o /= ny;

    ld w = dot(b, d);
    for (int i = 0; i < 3; ++i)
        d[i] -= w * b[i];
    ld B = dot(c, d);
    for (int i = 0; i < 3; ++i)
        d[i] -= B * c[i];
    ld nz = norm(d);
    if (nz == 0.0L || nz <= rounding * lengthD)
        return false;
    for (int i = 0; i < 3; ++i)
        d[i] /= nz;
    w /= nz;
    B /= nz;

    const ld cross[3] = {c[1] * d[2] - c[2] * d[1], c[2] * d[0] - c[0] * d[2], c[0] * d[1] - c[1] * d[0]};
    // A negative b · (c × d) means Q is a reflection. Negating all three columns and all three
    // scalings leaves Q U unchanged and makes Q a rotation. Example: diag(-1,1,1) becomes Q =
    // diag(1,-1,-1) with scalings -1, -1, -1.
    if (dot(b, cross) < 0.0L)
    {
        nx = -nx;
        ny = -ny;
        nz = -nz;
        for (int i = 0; i < 3; ++i)
        {
            b[i] = -b[i];
            c[i] = -c[i];
            d[i] = -d[i];
        }
    }

    out[13] = static_cast<float>(std::atan(o) * 180.0L / kPiSingle);
    out[14] = static_cast<float>(std::atan(B) * 180.0L / kPiSingle);
    out[17] = static_cast<float>(std::atan(w) * 180.0L / kPiSingle);

    out[9] = static_cast<float>(nx);
    out[10] = static_cast<float>(ny);
    out[11] = static_cast<float>(nz);

    // Q has the columns b, c, d.
    const ld ry = std::asin(-d[0]);
    ld rx, rz;
    if (std::fabs(std::cos(ry)) > static_cast<ld>(tolerance))
    {
        rx = std::atan2(d[1], d[2]);
        rz = std::atan2(c[0], b[0]);
    }
    else
    {
        // When cos y is within the tolerance of 0, x and z cannot be told apart. The z angle is
        // set to 0, and the x angle is read from b, whose entries are then sy sx and sy cx.
        rx = std::atan2(-d[0] * b[1], -d[0] * b[2]);
        rz = 0.0L;
    }
    const ld angles[3] = {rx, ry, rz};
    for (int i = 0; i < 3; ++i)
    {
        const float radians = static_cast<float>(angles[i]);
        // The radians are narrowed to float before kRadToDeg converts them.
        out[i] = static_cast<float>(static_cast<double>(radians) * kRadToDeg);
    }

    // The translation undoes the column rule of ComputeMatrixFromParameters: t = L c + column - c.
    // Example: L = 2I, column -10, c = (10,0,0) gives t = 20 - 10 - 10 = 0.
    for (int i = 0; i < 3; ++i)
        out[3 + i] = centre[i];
    for (int i = 0; i < 3; ++i)
    {
        const ld moved = static_cast<ld>(centre[0]) * L[i][0] + static_cast<ld>(centre[1]) * L[i][1] +
                         static_cast<ld>(centre[2]) * L[i][2];
        out[6 + i] = static_cast<float>(moved + L[i][3] - static_cast<ld>(centre[i]));
    }
    // Entries near the float limit give scalings or translations beyond it:
    // such a matrix has no parameters.
    for (int i = 0; i < 18; ++i)
        if (!std::isfinite(out[i]))
            return false;
    return true;
}

bool kvrTransformAffine::SetTransformFromMatrix(const float* matrix, const float* centre, float tolerance)
{
    if (matrix == nullptr)
        return false;
    float m[16];
    std::memcpy(m, matrix, sizeof(m));
    // The decomposition is three-dimensional, so the dimension becomes 3 whatever it was.
    m_iDimension = 3;
    // Without a given centre, the present centre is kept as the centre the matrix is decomposed
    // about.
    float c[4] = {m_fCenter[0], m_fCenter[1], m_fCenter[2], m_fCenter[3]};
    if (centre != nullptr)
        for (int i = 0; i < 3; ++i)
            c[i] = centre[i];
    float out[18];
    if (!ConvertMatrixToAffineParameters(out, m, c, tolerance))
        return false;
    // The slots take the decomposition before the rebuild; they keep it even if the rebuild
    // refuses.
    SetParametersFromDecomposition(out);
    if (!ComputeMatrixFromParameters())
        return false;
    return ComputeInvertMatrix();
}

void kvrTransformAffine::SetParametersFromDecomposition(const float* out)
{
    for (int i = 0; i < 3; ++i)
    {
        m_fRotation[i] = out[i];
        m_fCenter[i] = out[3 + i];
        m_fTranslation[i] = out[6 + i];
        m_fScaling[i] = out[9 + i];
    }
    for (int i = 0; i < 6; ++i)
        m_fSkew[i] = out[12 + i];
}

void kvrTransformAffine::GetMatrix(float* out) const { std::memcpy(out, &m_fMatrix[0][0], 16 * sizeof(float)); }

// These pointers address the object's own storage and follow every later rebuild.
const float* kvrTransformAffine::GetMatrixPointer() const { return &m_fMatrix[0][0]; }

const float* kvrTransformAffine::GetInvertMatrixPointer() const { return &m_fInvertMatrix[0][0]; }

const float* kvrTransformAffine::GetCenter() const { return m_fCenter; }

// ---------------------------------------------------------------------------
// Component getters and setters

void kvrTransformAffine::GetRotationValue(float* out) const
{
    // In 2-D the in-plane angle lives in the z slot and is reported in out[2].
    GetAxes(out, m_fRotation, m_iDimension, 0.0f);
    if (m_iDimension == 2)
        out[2] = m_fRotation[2];
}

void kvrTransformAffine::GetCenterValue(float* out) const { GetAxes(out, m_fCenter, m_iDimension, 0.0f); }

void kvrTransformAffine::GetTranslationValue(float* out) const { GetAxes(out, m_fTranslation, m_iDimension, 0.0f); }

void kvrTransformAffine::GetScalingValue(float* out) const { GetAxes(out, m_fScaling, m_iDimension, 1.0f); }

void kvrTransformAffine::GetSkewValue(float* xy, float* yz, float* zx) const
{
    // Each of the three outputs must have room for two entries.
    xy[0] = m_fSkew[0];
    xy[1] = m_fSkew[1];
    yz[0] = m_fSkew[2];
    yz[1] = m_fSkew[3];
    zx[0] = m_fSkew[4];
    zx[1] = m_fSkew[5];
}

void kvrTransformAffine::SetRotation(const float* in)
{
    // In 2-D, in[2] is read as the in-plane angle, so the caller's array needs at least three
    // entries.
    CopyAxes(m_fRotation, in, m_iDimension);
    if (m_iDimension == 2)
        m_fRotation[2] = in[2];
    kvrTransformAffine::UpdateAffineParameterAndMatrix();
}

void kvrTransformAffine::SetCenter(const float* in)
{
    // As with the other setters, only the axes in use are copied before the rebuild.
    CopyAxes(m_fCenter, in, m_iDimension);
    kvrTransformAffine::UpdateAffineParameterAndMatrix();
}

void kvrTransformAffine::SetScaling(const float* in)
{
    CopyAxes(m_fScaling, in, m_iDimension);
    kvrTransformAffine::UpdateAffineParameterAndMatrix();
}

void kvrTransformAffine::SetTranslation(const float* in)
{
    CopyAxes(m_fTranslation, in, m_iDimension);
    kvrTransformAffine::UpdateAffineParameterAndMatrix();
}

void kvrTransformAffine::SetSkewxy(const float* in)
{
    m_fSkew[0] = in[0];
    m_fSkew[1] = in[1];
    kvrTransformAffine::UpdateAffineParameterAndMatrix();
}

void kvrTransformAffine::SetSkewyz(const float* in)
{
    m_fSkew[2] = in[0];
    m_fSkew[3] = in[1];
    kvrTransformAffine::UpdateAffineParameterAndMatrix();
}

void kvrTransformAffine::SetSkewzx(const float* in)
{
    m_fSkew[4] = in[0];
    m_fSkew[5] = in[1];
    kvrTransformAffine::UpdateAffineParameterAndMatrix();
}

// ---------------------------------------------------------------------------
// Mapping and Jacobians

void kvrTransformAffine::TransformWorldToWorld(const float* in, float* out) const
{
    // The fourth coordinate is mapped only in 4-D, by scaling[3] and translation[3]. Otherwise
    // out[3] is not written.
    const float x = in[0], y = in[1], z = in[2], t = in[3];
    for (int i = 0; i < 3; ++i)
        out[i] = m_fMatrix[i][0] * x + m_fMatrix[i][1] * y + m_fMatrix[i][2] * z + m_fMatrix[i][3];
    if (m_iDimension == 4)
        out[3] = t * m_fScaling[3] + m_fTranslation[3];
}

void kvrTransformAffine::InverseTransformWorld(const float* in, float* out) const
{
    // The inverse passes the fourth coordinate through unchanged in every dimension.
    const float x = in[0], y = in[1], z = in[2], t = in[3];
    for (int i = 0; i < 3; ++i)
        out[i] = m_fInvertMatrix[i][0] * x + m_fInvertMatrix[i][1] * y + m_fInvertMatrix[i][2] * z +
                 m_fInvertMatrix[i][3];
    out[3] = t;
}

bool kvrTransformAffine::GetJacobianMatrixWorld(const float*, float* jacobian) const
{
    // An affine map has the same Jacobian at every point: the 3 x 3 block inside a 4 x 4 identity.
    Identity44(jacobian);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            jacobian[i * 4 + j] = m_fMatrix[i][j];
    return true;
}

bool kvrTransformAffine::GetJacobianMatrix(const float* point, float* jacobian) const
{
    return GetJacobianMatrixWorld(point, jacobian);
}

// ---------------------------------------------------------------------------
// Derivatives

void kvrTransformAffine::ComputeDerivativeAgainstAffineMatrixParameter(float* dx, float* dy, float* dz,
                                                                       const float* point) const
{
    // The derivatives of x', y' and z' by the 12 upper matrix entries in row-major order. x'
    // depends only on entries 0-3, through (x, y, z, 1); y' and z' depend on entries 4-7 and 8-11.
    // Each output needs 12 entries.
    for (int i = 0; i < 12; ++i)
        dx[i] = dy[i] = dz[i] = 0.0f;
    for (int i = 0; i < 3; ++i)
    {
        dx[i] = point[i];
        dy[4 + i] = point[i];
        dz[8 + i] = point[i];
    }
    dx[3] = 1.0f;
    dy[7] = 1.0f;
    dz[11] = 1.0f;
}

void kvrTransformAffine::ComputeDerivativeAgainstTranslation(float* out, int axis, const float*) const
{
    // The result is column axis of the identity; axis 1 gives (0,1,0). Below three dimensions only
    // that many entries are written.
    const int n = m_iDimension < 3 ? ClampAxes(m_iDimension) : 3;
    for (int i = 0; i < n; ++i)
        out[i] = (axis >= 0 && axis < 3) ? m_fDerivativeTranslation[i][axis] : 0.0f;
}

namespace
{
// out = tables[axis] * (point - centre), the offset taken over the axes in use
// (at most three); zero for an axis outside 0-3.
void ApplyDerivativeTable(const float (*tables)[3][3], int axis, int dimension, const float* centre,
                          const float* point, float* out)
{
    float d[3] = {0, 0, 0};
    const int n = dimension < 3 ? ClampAxes(dimension) : 3;
    for (int i = 0; i < n; ++i)
        d[i] = point[i] - centre[i];
    for (int r = 0; r < 3; ++r)
    {
        float sum = 0.0f;
        if (axis >= 0 && axis < 4)
            for (int j = 0; j < 3; ++j)
                sum += tables[axis][r][j] * d[j];
        out[r] = sum;
    }
}
} // namespace

void kvrTransformAffine::ComputeDerivativeAgainstRotation(float* out, int axis, const float* point) const
{
    ApplyDerivativeTable(m_fDerivativeRotation, axis, m_iDimension, m_fCenter, point, out);
}

void kvrTransformAffine::ComputeDerivativeAgainstScaling(float* out, int axis, const float* point) const
{
    ApplyDerivativeTable(m_fDerivativeScaling, axis, m_iDimension, m_fCenter, point, out);
}

// Each column weight S[c] is m divided by the axis's extent. The extent is the largest absolute
// world coordinate among voxel 0, the middle voxel and the far corner, but at least a quarter of
// the box. The common factor m is at most 1. Example with a 1 mm unit and extents 100, 200 and 50
// mm: m = 1, S = 1/100, 1/200, 1/50. S[3], which the axis loop never sets, becomes m / 1 = 1.
void kvrTransformAffine::ComputeColumnWeights(const kvrImageInfo* geometry, int dimension, float* S)
{
    for (int i = 0; i < 4; ++i)
        S[i] = 1.0f;
    if (geometry == nullptr)
        return;
    if (dimension != 2 && dimension != 3)
    {
        std::cerr << "error: only works with dimension 2 or 3\n";
        return;
    }
    const int* N = geometry->iSize;
    float P0[4] = {0, 0, 0, 0};
    float P1[4], P2[4];
    for (int i = 0; i < 4; ++i)
    {
        // P1 is the middle voxel at (N - 1) / 2 and P2 the far corner. All four size entries are
        // used.
        P1[i] = static_cast<float>(static_cast<double>(N[i] - 1) * 0.5);
        P2[i] = static_cast<float>(N[i] - 1);
    }
    geometry->ImageToWorld(P0);
    geometry->ImageToWorld(P1);
    geometry->ImageToWorld(P2);

    // Axes along which the three points share one coordinate (no world
    // extent, e.g. a single slice) do not take part in the common factor m,
    // the half extent counted in the image's length unit: 1 (the steps as
    // given) but for an image of a few voxels, whose far points a step of
    // the image's unit would carry further than its own extent.
    //
    // The extent along a world axis is read off the grid's diagonal from
    // voxel 0 to the far corner, but never taken below a quarter of the
    // grid's world box along that axis (the largest coordinate of its
    // corners): a grid turned so that the diagonal lies nearly across a
    // world axis (45 degrees about y, say) would otherwise weigh that axis's
    // column tens of times the others, and the search, moving along it
    // alone, stalls far from the alignment.
    float box[3] = {0.0f, 0.0f, 0.0f};
    const int axes = dimension == 3 ? 3 : 2;
    for (int corner = 0; corner < (dimension == 3 ? 8 : 4); ++corner)
    {
        float C[4] = {0, 0, 0, 0};
        for (int a = 0; a < axes; ++a)
            C[a] = (corner >> a) & 1 ? static_cast<float>(N[a] - 1) : 0.0f;
        geometry->ImageToWorld(C);
        for (int i = 0; i < axes; ++i)
            box[i] = kvr::maxf(box[i], kvr::absf(C[i]));
    }
    float m = 1e20f;
    for (int i = 0; i < axes; ++i)
    {
        S[i] = kvr::maxf(kvr::maxf(kvr::absf(P0[i]), kvr::absf(P1[i])), kvr::absf(P2[i]));
        S[i] = kvr::maxf(S[i], 0.25f * box[i]);
        const bool flat = (P0[i] == P1[i] && P1[i] == P2[i]);
        if (!flat)
            m = kvr::minf(S[i], m);
    }
    m = kvr::minf(1.0f, m / kvr::LengthUnitMm(*geometry));
    for (int k = 0; k < 4; ++k)
        S[k] = (S[k] > 0.0f && m > 0.0f) ? m / S[k] : 1.0f;
    // In 2-D the z column is weighted 0, so a step never moves z.
    if (dimension == 2)
        S[2] = 0.0f;
}

// Column c of the first three rows is multiplied by S[c], so the translation column takes S[3]
// (m). Only 12 of the 16 entries change.
void kvrTransformAffine::AdjustDerivativeToDeltaCost(float* deriv, const kvrImageInfo* geometry) const
{
    float S[4];
    ComputeColumnWeights(geometry, m_iDimension, S);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            deriv[4 * r + c] = deriv[4 * r + c] * S[c];
}

// ---------------------------------------------------------------------------
// Gradient support

bool kvrTransformAffine::ComputeDeltaCostFunction(kvrMetricBase* metric, kvrTransformBase* step)
{
    if (step == nullptr)
    {
        // Unlike the base class, which steps by 1 without a step object, the affine gradient
        // requires one.
        std::cerr << "Error: affine gradient should be given the affine object as differential step\n";
        return false;
    }
    return kvrGradientBase::ComputeDeltaCostFunction(metric, step);
}

namespace
{
void FillStep(int dimension, kvrTransformAffine* step, const float* t, const float* r, const float* s,
              float skewStep, float length)
{
    // Every slot is cleared first, so centre slots and unused axes stay 0 and do not count in the
    // magnitude.
    for (int i = 0; i < 22; ++i)
        step->kvrTransformAffine::SetParameterValueWithoutUpdate(i, 0.0f);
    const int n = ClampAxes(dimension);
    for (int i = 0; i < n; ++i)
    {
        step->kvrTransformAffine::SetParameterValueWithoutUpdate(12 + i, 0.0f);
        step->kvrTransformAffine::SetParameterValueWithoutUpdate(i, t[i]);
        step->kvrTransformAffine::SetParameterValueWithoutUpdate(4 + i, r[i]);
        step->kvrTransformAffine::SetParameterValueWithoutUpdate(8 + i, s[i]);
    }
    // In 2-D the only rotation is the in-plane one, moved to slot 6.
    if (dimension == 2)
    {
        step->kvrTransformAffine::SetParameterValueWithoutUpdate(4, 0.0f);
        step->kvrTransformAffine::SetParameterValueWithoutUpdate(5, 0.0f);
        step->kvrTransformAffine::SetParameterValueWithoutUpdate(6, r[2]);
    }
    // In 3-D only skews 1, 2 and 5 (slots 17, 18, 21) get a step. These are the three that
    // ConvertMatrixToAffineParameters can produce.
    if (dimension == 3)
    {
        step->kvrTransformAffine::SetParameterValueWithoutUpdate(16, 0.0f);
        step->kvrTransformAffine::SetParameterValueWithoutUpdate(19, 0.0f);
        step->kvrTransformAffine::SetParameterValueWithoutUpdate(20, 0.0f);
        step->kvrTransformAffine::SetParameterValueWithoutUpdate(17, skewStep);
        step->kvrTransformAffine::SetParameterValueWithoutUpdate(18, skewStep);
        step->kvrTransformAffine::SetParameterValueWithoutUpdate(21, skewStep);
    }
    // The magnitude is taken over the vector entries, and the step is scaled so that their length
    // equals length. Example in 3-D with translation, rotation, scaling and skew steps all 1 and
    // length 1: twelve ones give a magnitude of about 3.46, and each becomes about 0.289.
    const float m = step->kvrTransformAffine::GetMagnitudeAsVector();
    if (m > 0.0f)
        step->Multiply(length / m);
    // In 2-D, the x-y skew that the decomposition produces (with the rotation
    // and the two scalings, every linear map of the plane), scaled as the
    // others but outside their length: the steps of the other parameters stay
    // those of the kinds without a skew.
    if (dimension == 2)
        step->kvrTransformAffine::SetParameterValueWithoutUpdate(17, m > 0.0f ? skewStep * length / m : 0.0f);
}
} // namespace

// The first argument is not used, and the same rotation step serves the skews.
void kvrTransformAffine::InitialGradientDifferentialStep(const kvrImageInfo*, kvrTransformAffine* step,
                                                         float translationStep, float rotationStep,
                                                         float scalingStep, float stepLength)
{
    if (step == nullptr)
        return;
    const float t[4] = {translationStep, translationStep, translationStep, translationStep};
    const float r[4] = {rotationStep, rotationStep, rotationStep, rotationStep};
    const float s[4] = {scalingStep, scalingStep, scalingStep, scalingStep};
    FillStep(m_iDimension, step, t, r, s, rotationStep, stepLength);
}

void kvrTransformAffine::InitialGradientDifferentialStep(const kvrImageInfo*, kvrTransformAffine* step,
                                                         const float* translationSteps,
                                                         const float* rotationSteps, const float* scalingSteps,
                                                         float skewStep, float stepLength)
{
    if (step == nullptr || translationSteps == nullptr || rotationSteps == nullptr || scalingSteps == nullptr)
        return;
    FillStep(m_iDimension, step, translationSteps, rotationSteps, scalingSteps, skewStep, stepLength);
}

// deriv is changed in place, normalised to unit length and scaled by 0.3, so the caller's array
// does not keep its values. The matrix is pushed by ± that direction and both results are
// decomposed about the transformation's centre. The difference, multiplied back by the norm, is
// divided per slot by the step size. result must be an affine, and it receives a copy of the
// outcome.
bool kvrTransformAffine::ComputeDeltaCostFromDerivativeMetricWRTMatrix(float delta, float* deriv,
                                                                       const kvrTransformAffine* transformation,
                                                                       const kvrTransformAffine* step,
                                                                       kvrTransformBase* result)
{
    if (deriv == nullptr || transformation == nullptr || step == nullptr || result == nullptr)
        return false;
    kvrTransformAffine* target = dynamic_cast<kvrTransformAffine*>(result);
    if (target == nullptr)
        return false;
    const float* M = transformation->GetMatrixPointer();

    float sum = 0.0f;
    for (int i = 0; i < 16; ++i)
        sum += deriv[i] * deriv[i];
    const float g = std::sqrt(sum);
    if (g > 0.0f)
        for (int i = 0; i < 16; ++i)
            deriv[i] /= g;
    for (int i = 0; i < 16; ++i)
        deriv[i] *= 0.3f;

    float D[16] = {0};
    for (int r = 0; r < 3; ++r)
    {
        // The 3 x 3 entries are pushed by delta and the translation column by 1, a whole world
        // unit.
        D[r * 4 + 0] = D[r * 4 + 1] = D[r * 4 + 2] = delta;
        D[r * 4 + 3] = 1.0f;
    }
    float Mplus[16], Mminus[16];
    Identity44(Mplus);
    Identity44(Mminus);
    for (int i = 0; i < 12; ++i)
    {
        Mplus[i] = M[i] + deriv[i] * D[i];
        Mminus[i] = M[i] - deriv[i] * D[i];
    }

    kvrTransformAffine plus, minus;
    plus.SetDimension(transformation->GetDimension());
    minus.SetDimension(transformation->GetDimension());
    plus.kvrTransformAffine::SetTransformPara(0.0f);
    minus.kvrTransformAffine::SetTransformPara(0.0f);
    // The centre is set first because SetTransformFromMatrix with a null centre decomposes about
    // the present one.
    plus.SetCenter(transformation->GetCenter());
    minus.SetCenter(transformation->GetCenter());
    plus.kvrTransformAffine::SetTransformFromMatrix(Mplus, nullptr, 1e-7f);
    minus.kvrTransformAffine::SetTransformFromMatrix(Mminus, nullptr, 1e-7f);
    plus.kvrTransformAffine::Subtract(&minus);
    plus.kvrTransformAffine::Multiply(g);
    for (int k = 0; k < 22; ++k)
    {
        const float h = step->kvrTransformAffine::GetParameters(k);
        // A step of zero, or a negative one, gives 0 for that slot instead of a division.
        if (h < 1e-20f)
            plus.kvrTransformAffine::SetParameterValue(k, 0.0f);
        else
            plus.kvrTransformAffine::SetParameterValue(k, plus.kvrTransformAffine::GetParameters(k) / h);
    }
    kvrTransformBase* out = target;
    // out is non-null, so CloneTo copies into target without allocating.
    plus.kvrTransformAffine::CloneTo(out);
    return true;
}

// ---------------------------------------------------------------------------
// Inverse and square root

bool kvrTransformAffine::InvertAffineTransform()
{
    // The inverse is decomposed about the same centre, so the rotation centre survives the
    // inversion.
    float inverse[16];
    if (!InvertHomogeneous(&m_fMatrix[0][0], inverse))
        return false;
    const float centre[3] = {m_fCenter[0], m_fCenter[1], m_fCenter[2]};
    return SetTransformFromMatrix(inverse, centre, 1e-7f);
}

// X = √A, and u = (X + I)⁻¹ t. Applying (X, u) twice gives X² x + X u + u = A x + (X + I) u = A x
// + t, the original map.
bool kvrTransformAffine::ComputeSquareRootOfAffineMatrix(float* out, const float* in, float tolerance)
{
    if (out == nullptr || in == nullptr)
        return false;
    const float block[9] = {in[0], in[1], in[2], in[4], in[5], in[6], in[8], in[9], in[10]};
    kvrMatrixT<float> A(block, 3, 3);
    kvrMatrixT<float> X(3, 3);
    if (!kvrMatrixOPT<float>::ComputeSquareRootOfMatrix3D(&X, &A, tolerance))
        return false;
    kvrMatrixT<float> I(3, 3);
    kvrMatrixOPT<float>::SetSquareMatrixToIdentity(&I);
    kvrMatrixT<float> B = X + I;
    if (!kvrMatrixOPT<float>::ComputeInvertOfMatrix3D(&B, &B))
        return false;
    const float t[3] = {in[3], in[7], in[11]};
    for (int r = 0; r < 3; ++r)
    {
        float u = 0.0f;
        for (int k = 0; k < 3; ++k)
            u += B.GetValue(r, k) * t[k];
        for (int c = 0; c < 3; ++c)
            out[r * 4 + c] = X.GetValue(r, c);
        out[r * 4 + 3] = u;
    }
    out[12] = out[13] = out[14] = 0.0f;
    out[15] = 1.0f;
    return true;
}

bool kvrTransformAffine::SquareRootAffineTransform()
{
    float root[16];
    if (!ComputeSquareRootOfAffineMatrix(root, &m_fMatrix[0][0], 1e-5f))
        return false;
    const float centre[3] = {m_fCenter[0], m_fCenter[1], m_fCenter[2]};
    return SetTransformFromMatrix(root, centre, 1e-7f);
}

// ---------------------------------------------------------------------------
// Vector operations on the vector entries

namespace
{
// Parameter indices of the vector entries of an affine of the given dimension.
int VectorEntryIndices(int dimension, int* indices)
{
    // Each axis in use contributes rotation, translation, centre and scaling; 2-D adds the
    // in-plane angle in slot 6; all six skews always count. That makes 10 entries in 1-D, 15 in
    // 2-D, 18 in 3-D and 22 in 4-D, which the 22-entry array below holds.
    int n = 0;
    const int axes = ClampAxes(dimension);
    for (int i = 0; i < axes; ++i)
    {
        indices[n++] = 4 + i;  // rotation
        indices[n++] = i;      // translation
        indices[n++] = 12 + i; // centre
        indices[n++] = 8 + i;  // scaling
    }
    if (dimension == 2)
        indices[n++] = 6; // rotation about z
    for (int i = 0; i < 6; ++i)
        indices[n++] = 16 + i;
    return n;
}

// Calls visit with the parameter index of each vector entry, in order.
template <class Visit>
void ForEachVectorEntry(int dimension, Visit visit)
{
    int idx[22];
    const int n = VectorEntryIndices(dimension, idx);
    for (int k = 0; k < n; ++k)
        visit(idx[k]);
}
} // namespace

// There is no range check: the index must be 0-21, or the skew array is read past its end.
float& kvrTransformAffine::Entry(int index)
{
    if (index < 4)
        return m_fTranslation[index];
    if (index < 8)
        return m_fRotation[index - 4];
    if (index < 12)
        return m_fScaling[index - 8];
    if (index < 16)
        return m_fCenter[index - 12];
    return m_fSkew[index - 16];
}

float kvrTransformAffine::Entry(int index) const
{
    // The const_cast only reuses the slot lookup; the slot is read, never written.
    return const_cast<kvrTransformAffine*>(this)->Entry(index);
}

// out must not be the same array as A or B, because entries are written while later ones are still
// being read.
void kvrTransformAffine::Multiply44(float* out, const float* A, const float* B)
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
        {
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k)
                sum += A[r * 4 + k] * B[k * 4 + c];
            out[r * 4 + c] = sum;
        }
}

const kvrTransformAffine* kvrTransformAffine::AsAffine(const kvrTransformBase* t)
{
    return dynamic_cast<const kvrTransformAffine*>(t);
}

float kvrTransformAffine::SignAgainst(float v, float threshold)
{
    // A value above the threshold gives 1, below gives -1, and an equal value or one that is not a
    // number gives 0.
    return v > threshold ? 1.0f : (v < threshold ? -1.0f : 0.0f);
}

template <class Op>
bool kvrTransformAffine::CombineEntries(const kvrTransformBase* a, const kvrTransformBase* b, Op op)
{
    const kvrTransformAffine* A = AsAffine(a);
    const kvrTransformAffine* B = AsAffine(b);
    if (A == nullptr || B == nullptr)
        return false;
    // The dimension, and with it the set of entries combined, is taken from the first argument.
    // Other slots keep this object's values.
    m_iDimension = A->GetDimension();
    ForEachVectorEntry(m_iDimension, [&](int i) { Entry(i) = op(A->Entry(i), B->Entry(i)); });
    kvrTransformAffine::UpdateAffineParameterAndMatrix();
    return true;
}

bool kvrTransformAffine::SetTransformPara(float value)
{
    // All 22 slots, scaling included, take the value. With 0 the scalings are zero, so the rebuild
    // refuses and the matrix and inverse keep their previous values; the return is true either
    // way.
    for (int i = 0; i < 22; ++i)
        Entry(i) = value;
    kvrTransformAffine::UpdateAffineParameterAndMatrix();
    return true;
}

bool kvrTransformAffine::GetAdd(const kvrTransformBase* a, const kvrTransformBase* b)
{
    return CombineEntries(a, b, [](float x, float y) { return x + y; });
}

bool kvrTransformAffine::Add(const kvrTransformBase* t)
{
    // Passing t first means t's dimension decides which entries are added.
    return CombineEntries(t, this, [](float other, float own) { return own + other; });
}

bool kvrTransformAffine::GetSubtract(const kvrTransformBase* a, const kvrTransformBase* b)
{
    return CombineEntries(a, b, [](float x, float y) { return x - y; });
}

bool kvrTransformAffine::Subtract(const kvrTransformBase* t)
{
    return CombineEntries(t, this, [](float other, float own) { return own - other; });
}

bool kvrTransformAffine::GetMultiply(const kvrTransformBase* t, float s)
{
    // This object's entries become t's multiplied by s; its own values are ignored.
    return CombineEntries(t, this, [s](float other, float) { return other * s; });
}

bool kvrTransformAffine::Multiply(float s)
{
    ForEachVectorEntry(m_iDimension, [&](int i) { Entry(i) = Entry(i) * s; });
    kvrTransformAffine::UpdateAffineParameterAndMatrix();
    return true;
}

bool kvrTransformAffine::GetMultiplyByPara(const kvrTransformBase* a, const kvrTransformBase* b)
{
    return CombineEntries(a, b, [](float x, float y) { return x * y; });
}

bool kvrTransformAffine::MultiplyByPara(const kvrTransformBase* t)
{
    return CombineEntries(t, this, [](float other, float own) { return own * other; });
}

bool kvrTransformAffine::AdvanceStep(const kvrTransformBase* delta, float step)
{
    const kvrTransformAffine* T = AsAffine(delta);
    if (T == nullptr)
        return false;
    // Each vector entry moves by step times delta's entry, over this object's dimension.
    ForEachVectorEntry(m_iDimension, [&](int i) { Entry(i) = Entry(i) + T->Entry(i) * step; });
    kvrTransformAffine::UpdateAffineParameterAndMatrix();
    return true;
}

float kvrTransformAffine::GetMagnitudeAsVector() const
{
    float sum = 0.0f;
    // The centre and all six skews count in the length as well as the moving slots.
    ForEachVectorEntry(m_iDimension, [&](int i) { sum += Entry(i) * Entry(i); });
    return std::sqrt(sum);
}

float kvrTransformAffine::GetMaxAbsValueFromParameters() const
{
    float best = 0.0f;
    ForEachVectorEntry(m_iDimension, [&](int i) { best = kvr::maxf(best, kvr::absf(Entry(i))); });
    return best;
}

float kvrTransformAffine::GetPointMutiplyAsVector(const kvrTransformBase* t) const
{
    const kvrTransformAffine* T = AsAffine(t);
    if (T == nullptr)
        return 0.0f;
    float sum = 0.0f;
    ForEachVectorEntry(m_iDimension, [&](int i) { sum += Entry(i) * T->Entry(i); });
    return sum;
}

int kvrTransformAffine::GetDOFWithValue(float value) const
{
    if (m_iDimension < 1 || m_iDimension > 4)
        return 0;
    int count = 0;
    // This counts the vector entries that are at least value.
    ForEachVectorEntry(m_iDimension, [&](int i) { count += (value <= Entry(i)) ? 1 : 0; });
    return count;
}

// Without perGroup, the whole vector is scaled to unit length and its old length returned; a zero
// vector returns 0 unchanged. With perGroup, scaling, rotation, translation, centre and skew are
// each scaled to unit length, and the largest group length is returned without rebuilding the
// matrix. Example: translation (3,4,0) and rotation (0,0,1) become (0.6,0.8,0) and (0,0,1), and 5
// is returned.
float kvrTransformAffine::GetMaxLocalMagnitudeAndNormalisation(bool perGroup)
{
    if (!perGroup)
    {
        const float g = kvrTransformAffine::GetMagnitudeAsVector();
        if (g == 0.0f)
            return 0.0f;
        ForEachVectorEntry(m_iDimension, [&](int i) { Entry(i) = Entry(i) / g; });
        kvrTransformAffine::UpdateAffineParameterAndMatrix();
        return g;
    }
    const int axes = ClampAxes(m_iDimension);
    float a = 0.0f, b = 0.0f, c = 0.0f, d = 0.0f, e = 0.0f;
    for (int i = 0; i < axes; ++i)
    {
        a += m_fScaling[i] * m_fScaling[i];
        b += m_fRotation[i] * m_fRotation[i];
        c += m_fTranslation[i] * m_fTranslation[i];
        d += m_fCenter[i] * m_fCenter[i];
    }
    if (m_iDimension == 2)
        b += m_fRotation[2] * m_fRotation[2];
    for (int i = 0; i < 6; ++i)
        e += m_fSkew[i] * m_fSkew[i];
    a = std::sqrt(a);
    b = std::sqrt(b);
    c = std::sqrt(c);
    d = std::sqrt(d);
    e = std::sqrt(e);
    for (int i = 0; i < axes; ++i)
    {
        if (a > 0.0f)
            m_fScaling[i] /= a;
        if (b > 0.0f)
            m_fRotation[i] /= b;
        if (c > 0.0f)
            m_fTranslation[i] /= c;
        if (d > 0.0f)
            m_fCenter[i] /= d;
    }
    if (m_iDimension == 2 && b > 0.0f)
        m_fRotation[2] /= b;
    if (e > 0.0f)
        for (int i = 0; i < 6; ++i)
            m_fSkew[i] /= e;
    return kvr::maxf(kvr::maxf(kvr::maxf(kvr::maxf(a, b), c), d), e);
}

bool kvrTransformAffine::GetCompareByPara(const kvrTransformBase* other, float threshold)
{
    // This object's entries become the signs of the other's entries against the threshold.
    return CombineEntries(other, this, [threshold](float value, float) { return SignAgainst(value, threshold); });
}

bool kvrTransformAffine::CompareByPara(float threshold)
{
    ForEachVectorEntry(m_iDimension, [&](int i) { Entry(i) = SignAgainst(Entry(i), threshold); });
    kvrTransformAffine::UpdateAffineParameterAndMatrix();
    return true;
}

// ---------------------------------------------------------------------------
// Text form and files

std::string kvrTransformAffine::GetPrintString() const
{
    // The blocks are written in the order SetTransformFromStream reads them. In 2-D only the
    // in-plane angle is written as the rotation.
    std::string text = kvrTransformBase::GetPrintString();
    const int d = ClampAxes(m_iDimension);
    text += "#rotation center#\n";
    for (int i = 0; i < d; ++i)
        AppendValueTab(text, m_fCenter[i]);
    text += "\n#rotation angle#\n";
    if (m_iDimension == 2)
        AppendValueTab(text, m_fRotation[2]);
    else
        for (int i = 0; i < d; ++i)
            AppendValueTab(text, m_fRotation[i]);
    text += "\n#scaling#\n";
    for (int i = 0; i < d; ++i)
        AppendValueTab(text, m_fScaling[i]);
    text += "\n#translation#\n";
    for (int i = 0; i < d; ++i)
        AppendValueTab(text, m_fTranslation[i]);
    text += "\n#skew in x-y and y-x plane#\n";
    // Each skew pair takes two lines, one value per line, matching the one-value blocks the reader
    // expects.
    AppendTwoLines(text, m_fSkew[0], m_fSkew[1]);
    text += "\n#skew in y-z and z-y plane#\n";
    AppendTwoLines(text, m_fSkew[2], m_fSkew[3]);
    text += "\n#skew in z-x and x-z plane#\n";
    AppendTwoLines(text, m_fSkew[4], m_fSkew[5]);
    text += "\n";
    text += "#matrix#\n";
    for (int r = 0; r < 4; ++r)
    {
        for (int c = 0; c < 4; ++c)
            AppendValueTab(text, m_fMatrix[r][c]);
        text += "\n";
    }
    return text;
}

bool kvrTransformAffine::SetTransformFromStream(std::ifstream& stream)
{
    if (!kvrTransformBase::SetTransformFromStream(stream))
    {
        std::cerr << "error: Open Affine Transformation Failed in reading base stream!\n";
        return false;
    }
    // A header that is no dimension of an image (such as the 0 a line of
    // text gives) marks a file that is no affine transformation at all.
    if (m_iDimension < 1 || m_iDimension > 4)
    {
        std::cerr << "error: Open Affine Transformation: dimension " << m_iDimension
                  << " in the header is not 1, 2, 3 or 4!\n";
        return false;
    }
    const int d = m_iDimension;
    const std::string& file = m_strTransformFileName;
    // Every block is read into a copy; the object changes only when the
    // whole text reads.
    float centre[4], rotation[4], scaling[4], translation[4], skew[6];
    std::memcpy(centre, m_fCenter, sizeof(centre));
    std::memcpy(rotation, m_fRotation, sizeof(rotation));
    std::memcpy(scaling, m_fScaling, sizeof(scaling));
    std::memcpy(translation, m_fTranslation, sizeof(translation));
    std::memcpy(skew, m_fSkew, sizeof(skew));
    // In 2-D the single rotation value is read into the in-plane slot 2.
    if (!ReadRequiredBlock(stream, file, "rotation center", centre, d) ||
        !ReadRequiredBlock(stream, file, "rotation angle", d == 2 ? &rotation[2] : rotation, d == 2 ? 1 : d) ||
        !ReadRequiredBlock(stream, file, "scaling", scaling, d) ||
        !ReadRequiredBlock(stream, file, "translation", translation, d))
        return false;

    // The skews and the matrix are optional: the text may end before any
    // skew or before the matrix; a matrix present must be complete.
    int skews = 0;
    int state = 1;
    // Skews are read one per line until six are read or the text ends. A text ending after four
    // skews leaves skews 4 and 5 at their previous values and reads no matrix.
    while (skews < 6 && (state = ReadBlock(stream, file, "skew", &skew[skews], 1, true)) == 1)
        ++skews;
    if (state < 0)
        return false;
    if (skews < 6 && glbVerboseOutput > 0)
        std::cout << "success: warning affine transformation without skew degree \n";
    float rows[4][4];
    std::memcpy(rows, m_fMatrix, sizeof(rows));
    // A matrix is looked for only after all six skews; its first row may be absent.
    const int matrix = skews == 6 ? ReadBlock(stream, file, "matrix", rows[0], 4) : 0;
    if (matrix < 0)
        return false;
    // Once a first row is present, rows 2-4 are required.
    for (int r = 1; r < 4 && matrix == 1; ++r)
        if (!ReadRequiredBlock(stream, file, "matrix", rows[r], 4))
            return false;

    std::memcpy(m_fCenter, centre, sizeof(centre));
    std::memcpy(m_fRotation, rotation, sizeof(rotation));
    std::memcpy(m_fScaling, scaling, sizeof(scaling));
    std::memcpy(m_fTranslation, translation, sizeof(translation));
    std::memcpy(m_fSkew, skew, sizeof(skew));
    if (matrix)
    {
        std::memcpy(m_fMatrix, rows, sizeof(rows));
        // The inverse's result is not checked here, because TakeReadText rebuilds and checks
        // afterwards.
        ComputeInvertMatrix();
        // The flag tells TakeReadText that a matrix block was read, so it can decide between the
        // block and the composed matrix.
        m_bTextHeldMatrix = true;
    }
    return true;
}

// The derivative tables are not part of the state.
kvrTransformAffine::State kvrTransformAffine::SaveState() const
{
    State s;
    s.dimension = m_iDimension;
    s.oneToOne = m_bOneToOne;
    std::memcpy(s.rotation, m_fRotation, sizeof(s.rotation));
    std::memcpy(s.translation, m_fTranslation, sizeof(s.translation));
    std::memcpy(s.centre, m_fCenter, sizeof(s.centre));
    std::memcpy(s.scaling, m_fScaling, sizeof(s.scaling));
    std::memcpy(s.skew, m_fSkew, sizeof(s.skew));
    std::memcpy(s.matrix, m_fMatrix, sizeof(s.matrix));
    std::memcpy(s.inverse, m_fInvertMatrix, sizeof(s.inverse));
    return s;
}

void kvrTransformAffine::RestoreState(const State& s)
{
    m_iDimension = s.dimension;
    m_bOneToOne = s.oneToOne;
    std::memcpy(m_fRotation, s.rotation, sizeof(s.rotation));
    std::memcpy(m_fTranslation, s.translation, sizeof(s.translation));
    std::memcpy(m_fCenter, s.centre, sizeof(s.centre));
    std::memcpy(m_fScaling, s.scaling, sizeof(s.scaling));
    std::memcpy(m_fSkew, s.skew, sizeof(s.skew));
    std::memcpy(m_fMatrix, s.matrix, sizeof(s.matrix));
    std::memcpy(m_fInvertMatrix, s.inverse, sizeof(s.inverse));
}

bool kvrTransformAffine::ReadAffineTextFile(const std::string& name, bool dispatch)
{
    if (!kvr::CheckRegularFile(name))
        return false;
    std::ifstream in(name.c_str());
    if (!in.is_open())
    {
        std::cerr << "error: Open Affine Transformation:" << name << " Failed!\n";
        return false;
    }
    const State before = SaveState();
    // The flag is cleared before reading so that a block from an earlier read cannot be taken for
    // this one.
    m_bTextHeldMatrix = false;
    // With dispatch, a derived class's reader runs; without it, only the affine blocks are read.
    const bool ok = dispatch ? SetTransformFromStream(in) : kvrTransformAffine::SetTransformFromStream(in);
    in.close();
    if (!ok)
    {
        RestoreState(before);
        std::cerr << "error: Open Affine Transformation:" << name << " Failed in reading affine stream!\n";
        return false;
    }
    // A rebuild that refuses (zero scaling or singular matrix) restores the state from before the
    // file, so a failed read changes nothing.
    if (!TakeReadText())
    {
        RestoreState(before);
        std::cerr << "error: Open Affine Transformation:" << name
                  << " holds a degenerate transformation (zero scaling or singular matrix)!\n";
        return false;
    }
    return true;
}

// The read block is kept only if decomposing it gives the read parameters exactly, compared as
// floats; otherwise the matrix composed from the parameters stands.
bool kvrTransformAffine::BlockGivesTheParameters(const float* block) const
{
    float out[18];
    if (!ConvertMatrixToAffineParameters(out, block, m_fCenter, 1e-7f))
        return false;
    const float* read[18] = {&m_fRotation[0], &m_fRotation[1], &m_fRotation[2],    &m_fCenter[0],      &m_fCenter[1],
                             &m_fCenter[2],   &m_fTranslation[0], &m_fTranslation[1], &m_fTranslation[2], &m_fScaling[0],
                             &m_fScaling[1],  &m_fScaling[2],   &m_fSkew[0],        &m_fSkew[1],        &m_fSkew[2],
                             &m_fSkew[3],     &m_fSkew[4],      &m_fSkew[5]};
    for (int i = 0; i < 18; ++i)
        if (out[i] != *read[i])
            return false;
    return true;
}

void kvrTransformAffine::KeepReadBlock(const float* block)
{
    // Each of the 12 upper entries must lie within 1e-5 × (1 + |entry|) of the composed matrix. An
    // entry of 100 allows a difference of up to 1.01e-3. Any entry further off, or not a number,
    // keeps the composed matrix.
    for (int i = 0; i < 12; ++i)
        if (!(std::fabs(block[i] - (&m_fMatrix[0][0])[i]) <= 1e-5f * (1.0f + std::fabs(block[i]))))
            return;
    TakeBlockRows(block, 3);
}

void kvrTransformAffine::TakeBlockRows(const float* block, int rows)
{
    const State composed = SaveState();
    // With rows 3 the composed last row stays; with 4 all rows are taken. If the block cannot be
    // inverted, the composed matrix and its inverse come back.
    std::memcpy(&m_fMatrix[0][0], block, static_cast<std::size_t>(rows) * 4 * sizeof(float));
    if (!ComputeInvertMatrix())
        RestoreState(composed);
}

bool kvrTransformAffine::TakeReadText()
{
    float block[16];
    // The block is copied before the rebuild overwrites m_fMatrix.
    std::memcpy(block, m_fMatrix, sizeof(block));
    const bool held = m_bTextHeldMatrix;
    if (!kvrTransformAffine::UpdateAffineParameterAndMatrix())
        return false;
    if (held && BlockGivesTheParameters(block))
        TakeBlockRows(block, 4);
    return true;
}

bool kvrTransformAffine::SetTransformFromFile(const char* name)
{
    if (name == nullptr)
        return false;
    const std::string ext = kvr::str_get_lowercase(kvr::GetExtension(name));
    // The extension decides the reader, compared in lower case.
    if (ext == "matrix" || ext == "mat")
        return SetTransformFromMatrixFile(name);
    m_strTransformFileName = name;
    // The name is tried as given, then with the .MTX extension, then with .AFF; the first file
    // found is read.
    if (!CheckAndResetAFFMTXFileName(m_strTransformFileName))
    {
        std::cerr << "error: can not find Affine Transformation:" << name << "!\n";
        return false;
    }
    const std::string tried = m_strTransformFileName;
    return ReadAffineTextFile(tried, true);
}

bool kvrTransformAffine::SetOneAffineTransformFromFile(const char* name)
{
    if (name == nullptr)
        return false;
    m_strTransformFileName = name;
    // Here there is no fallback name and no dispatch: the affine blocks alone are read.
    return ReadAffineTextFile(name, false);
}

bool kvrTransformAffine::CheckAndResetAFFMTXFileName(std::string& name)
{
    if (kvr::FileExist(name))
        return true;
    const std::string stem = kvr::GetFileNameNoExtension(name);
    if (kvr::FileExist(stem + ".MTX"))
    {
        name = stem + ".MTX";
        return true;
    }
    if (kvr::FileExist(stem + ".AFF"))
    {
        name = stem + ".AFF";
        return true;
    }
    return false;
}

bool kvrTransformAffine::SetTransformFromMatrixFile(const char* name)
{
    if (name == nullptr)
        return false;
    const std::string ext = kvr::str_get_lowercase(kvr::GetExtension(name));
    if (ext != "matrix" && ext != "mat")
        return false;
    m_strTransformFileName = name;
    if (!kvr::CheckRegularFile(name))
        return false;
    std::ifstream in(name);
    if (!in.is_open())
    {
        std::cerr << "error: Open matrix affine transformation:" << name << " Failed!\n";
        return false;
    }
    // Three rows of four numbers; a fourth row, as the writer puts it, is
    // ignored (the last row is always 0 0 0 1), and nothing may follow it.
    float m[16];
    // Starting from the identity makes the last row 0 0 0 1 whatever the file holds.
    Identity44(m);
    for (int r = 0; r < 3; ++r)
        if (!ReadRequiredBlock(in, name, "matrix row", &m[r * 4], 4))
            return false;
    float last[4];
    const int fourth = ReadBlock(in, name, "matrix row", last, 4);
    if (fourth < 0)
        return false;
    std::string content;
    // After a fourth row, any further content line, or a read that stopped before the end of the
    // file, is refused.
    if (fourth == 1 && (NextBlockLine(in, content) || !in.eof()))
    {
        std::cerr << "error: " << name << ": matrix: the file holds more than four rows\n";
        return false;
    }
    in.close();
    // A 2-D map padded to 4 x 4 by a tool that knows no third axis leaves its
    // third row and column zero: it is the in-plane map, and the normal is
    // kept (the identity's third row and column), said.
    const bool planar = PlanarMatrixWithoutNormal(m);
    // Example: the rows (2 0 0 5), (0 3 0 7), (0 0 0 0) get a third row of (0 0 1 0), mapping x
    // and y and keeping z.
    if (planar)
        m[10] = 1.0f;
    float inverse[16];
    // The relative test catches blocks that are nearly singular, which the inversion's zero test
    // alone would accept.
    if (SingularMatrixBlock(m) || !InvertHomogeneous(m, inverse))
    {
        std::cerr << "error: " << name << ": matrix: the matrix is singular (its 3 x 3 block maps space onto a "
                  << (planar ? "line: the in-plane 2 x 2 block is singular" : "plane or a line")
                  << "), so it is no transformation of an image; a map of 2-D images is given with its third row "
                     "and column those of the identity (0 0 1 0) or all zero\n";
        return false;
    }
    if (planar)
        std::cerr << "warning: " << name << ": matrix: its third row and third column are zero (a 2-D map padded "
                     "to 4 x 4 with no normal); it is read as that map of x and y with z kept (the third row and "
                     "column of the identity)\n";
    const State before = SaveState();
    if (!SetTransformFromMatrix(m, nullptr, 1e-7f))
    {
        RestoreState(before);
        std::cerr << "error: Open matrix affine transformation:" << name
                  << " Failed: the matrix cannot be decomposed!\n";
        return false;
    }
    // The parameters are the matrix decomposed; the map is the matrix as
    // written, not its composition from them, which may differ in the last
    // bits (as the block of an affine text is taken: TakeReadText).
    KeepReadBlock(m);
    if (fourth == 1 && (last[0] != 0.0f || last[1] != 0.0f || last[2] != 0.0f || last[3] != 1.0f))
        std::cerr << "warning: " << name << ": matrix row: the fourth row "
                  << kvr::FormatC("%g %g %g %g", static_cast<double>(last[0]), static_cast<double>(last[1]),
                                  static_cast<double>(last[2]), static_cast<double>(last[3]))
                  << " is not 0 0 0 1 and is ignored (taken as 0 0 0 1)\n";
    return true;
}

// ---------------------------------------------------------------------------
// Alignment by centres

bool kvrTransformAffine::SetTransformAlignByCentre(int mode)
{
    // Mode 2 uses each grid's geometric centre at voxel (N - 1) / 2, and mode 3 each image's
    // grey-level centre. The translation is the reference image's centre minus the test image's,
    // over the axes in use.
    if (m_pImageTest == nullptr || m_pImageRef == nullptr)
        return false;
    float target[4] = {0, 0, 0, 0};
    float source[4] = {0, 0, 0, 0};
    kvrImageDataT<short>* images[2] = {m_pImageTest, m_pImageRef};
    float* centres[2] = {target, source};
    if (mode == 2)
    {
        for (int k = 0; k < 2; ++k)
        {
            int n[4];
            images[k]->GetImageSize(n[0], n[1], n[2], n[3]);
            for (int i = 0; i < 4; ++i)
                centres[k][i] = static_cast<float>(n[i] - 1) / 2.0f;
            images[k]->ImageToWorld(centres[k]);
        }
    }
    else if (mode == 3)
    {
        for (int k = 0; k < 2; ++k)
        {
            images[k]->ComputeGreyCentre(true);
            images[k]->GetGreyCentre(centres[k][0], centres[k][1], centres[k][2], centres[k][3]);
            images[k]->ImageToWorld(centres[k]);
        }
    }
    else
    {
        return false;
    }
    const int d = ClampAxes(m_iDimension);
    for (int i = 0; i < d; ++i)
        m_fTranslation[i] = source[i] - target[i];
    // A placed single slice beside a volume: the centres are put together in
    // the slice's plane alone. The slice's centre lies in its plane, the
    // volume's in its middle, and the slice crosses the volume where its
    // header places it: along its normal the centres say nothing (a slice
    // of the example head 27 or 32 mm from its middle, put on the middle,
    // ended 37 to 57 mm off the known map, status 0). A slice whose header
    // places it beside the volume, not across it (scans at table positions
    // far apart), is put on the volume's centre as before.
    const kvrImageInfo& test = *m_pImageTest->GetImageInfo();
    const kvrImageInfo& ref = *m_pImageRef->GetImageInfo();
    kvrSliceGeometry::Slab slab;
    if (d == 3 && kvrSliceGeometry::IsSingleSlice(test) && !kvrSliceGeometry::NoPlacement(test) &&
        ref.iDimension == 3 && !kvrSliceGeometry::IsSingleSlice(ref) && !kvrSliceGeometry::IsSlab(ref, &slab))
    {
        const kvrImageInfo flat = kvrSliceGeometry::LaidFlat(test);
        const double length = kvrSliceGeometry::ColumnLength(flat, 2);
        if (length > 0.0 && std::isfinite(length))
        {
            double normal[3], along = 0.0;
            for (int r = 0; r < 3; ++r)
            {
                // The slice normal is the third column of the laid-flat image-to-world matrix,
                // divided by its length.
                normal[r] = flat.fImageToWorldMatrix[r][2] / length;
                along += normal[r] * m_fTranslation[r];
            }
            float inPlane[4] = {0, 0, 0, 0};
            // The in-plane part is the translation minus its component along the normal. Example:
            // normal (0,0,1) and translation (4,-2,30) give (4,-2,0).
            for (int r = 0; r < 3; ++r)
                inPlane[r] = static_cast<float>(m_fTranslation[r] - along * normal[r]);
            float at[4] = {target[0] + inPlane[0], target[1] + inPlane[1], target[2] + inPlane[2], 0};
            m_pImageRef->WorldToImage(at);
            bool across = true;
            for (int r = 0; r < 3; ++r)
                across = across && at[r] > -0.5f && at[r] < ref.iSize[r] - 0.5f;
            if (across)
                for (int r = 0; r < 3; ++r)
                    m_fTranslation[r] = inPlane[r];
        }
    }
    return kvrTransformAffine::UpdateAffineParameterAndMatrix();
}

bool kvrTransformAffine::SetTransformAlignByCentre(std::string mode)
{
    // The string form accepts both spellings and maps them to modes 2 and 3; any other text
    // returns false without changing anything.
    if (mode == "centre" || mode == "center")
        return SetTransformAlignByCentre(2);
    if (mode == "gcentre" || mode == "gcenter")
        return SetTransformAlignByCentre(3);
    return false;
}
