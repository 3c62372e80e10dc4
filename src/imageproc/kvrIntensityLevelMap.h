#pragma once

#include <cstdint>

#include "kvrImageDataT.h"

// The intensities of an image of few levels (a mask, a label image) in units
// of its level spacing: a value v is held as (v - from) / step x scale, where
// `from` is the lowest level, `step` the greatest common divisor of the
// levels' distances from it, and `scale` a power of two that leaves room for
// the levels and one step more within the 16-bit store. A mask stored as
// 0/1, 0/255, 0/1000 or 20000/20001 becomes the same image 0/scale, and what
// smoothing and interpolation make between its levels keeps its fraction of a
// level to 1/scale: a similarity then sees the image by where its values lie
// between the levels, whatever values and type the file used.
//
// The map is active for an image of 2 to kMaxLevels distinct values whose
// levels fit the store so; otherwise it leaves every value as it is.
class kvrIntensityLevelMap
{
public:
    // Images of at most this many distinct values count as few-level images.
    static const int kMaxLevels = 8;

    // Works the map out from the image's values (inactive without pixels).
    void SetFromImage(const kvrImageDataT<short>& image);
    bool IsActive() const { return m_bActive; }
    int GetFrom() const { return m_iFrom; }
    int GetStep() const { return m_iStep; }
    int GetScale() const { return m_iScale; }
    // The stored value of one level step (the mapped distance of neighbouring
    // levels): scale when active, 1 otherwise.
    int GetLevelUnit() const { return m_bActive ? m_iScale : 1; }
    // v mapped, rounded to the nearest whole number and held to 16 bits
    // (v itself when inactive).
    short Map(long double v) const;
    // `out` takes `in`'s grid with every value mapped (a copy when inactive).
    void Apply(const kvrImageDataT<short>& in, kvrImageDataT<short>& out) const;

private:
    bool m_bActive = false;
    int m_iFrom = 0;
    int m_iStep = 1;
    int m_iScale = 1;
};
