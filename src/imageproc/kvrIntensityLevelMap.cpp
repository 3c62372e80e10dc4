/*
 * Works out, from the distinct values of a 16-bit image, an affine map that puts the lowest level
 * at 0 and each level step at a power-of-two scale, then applies it value by value. SetFromImage
 * must run before Map or Apply give a mapped result; until it finds 2 to kMaxLevels levels that
 * fit the store, the map stays inactive and Apply only copies.
 */
#include "kvrIntensityLevelMap.h"

#include <cmath>
#include <numeric>
#include <vector>

void kvrIntensityLevelMap::SetFromImage(const kvrImageDataT<short>& image)
{
    // Resetting first means every early return below leaves an inactive identity map, not the one
    // set from an earlier image.
    m_bActive = false;
    m_iFrom = 0;
    m_iStep = 1;
    m_iScale = 1;
    const short* p = image.GetImageData();
    const std::int64_t n = image.GetNumberOfPixels();
    if (p == nullptr || n <= 0)
        return;
    // One flag per 16-bit value (offset by 32768) gathers the distinct values in order of first
    // appearance, and the scan gives up as soon as a ninth distinct value appears.
    std::vector<bool> seen(65536, false);
    std::vector<int> levels;
    for (std::int64_t i = 0; i < n; ++i)
    {
        const std::size_t k = static_cast<std::size_t>(static_cast<int>(p[i]) + 32768);
        if (seen[k])
            continue;
        seen[k] = true;
        levels.push_back(p[i]);
        if (static_cast<int>(levels.size()) > kMaxLevels)
            return;
    }
    if (levels.size() < 2)
        return;
    int from = levels[0], to = levels[0];
    for (int v : levels)
    {
        from = std::min(from, v);
        to = std::max(to, v);
    }
    // gcd(0, d) is d, so step ends as the gcd of all distances from the minimum, positive because
    // there are two distinct levels. Example: levels 0 and 255 give step 255 and units 1; the loop
    // stops at scale 8192, the largest power of two with 2 x scale <= 32767, so 255 maps to 8192.
    int step = 0;
    for (int v : levels)
        step = std::gcd(step, v - from);
    // The levels and one step above the highest (the histogram's range ends
    // one level unit above it): units + 1 level units in the store.
    const long long units = (static_cast<long long>(to) - from) / step;
    long long scale = 1;
    while ((units + 1) * scale * 2 <= 32767)
        scale *= 2;
    // Reached only when units + 1 exceeds 32767 even at scale 1.
    if ((units + 1) * scale > 32767)
        return;
    m_bActive = true;
    m_iFrom = from;
    m_iStep = step;
    m_iScale = static_cast<int>(scale);
}

short kvrIntensityLevelMap::Map(long double v) const
{
    if (!m_bActive)
        return static_cast<short>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
    const long double m = std::round((v - m_iFrom) / m_iStep * m_iScale);
    return static_cast<short>(m < -32768 ? -32768 : (m > 32767 ? 32767 : m));
}

void kvrIntensityLevelMap::Apply(const kvrImageDataT<short>& in, kvrImageDataT<short>& out) const
{
    out.CloneFrom(&in);
    if (!m_bActive)
        return;
    short* p = out.GetImageData();
    const std::int64_t n = out.GetNumberOfPixels();
    for (std::int64_t i = 0; i < n; ++i)
        p[i] = Map(p[i]);
}
