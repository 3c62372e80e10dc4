#pragma once
// Helpers shared by the image file readers and writers: checked voxel counts,
// file sizes, byte-order access to header fields and the conversions of values
// into stored pixel types (saturating, never wrapping).

#include <nifti1_io.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <new>
#include <numeric>
#include <string>
#include <type_traits>
#include <vector>

#include "kvrConsole.h"
#include "kvrFileUtils.h"
#include "kvrImageInfo.h"
#include "kvrNumberText.h"
#include "kvrResultFileSet.h"
#include "kvrStringUtils.h"

namespace kvr {

// True on a little-endian machine.
inline bool IsLittleEndianMachine() {
  const std::uint16_t one = 1;
  unsigned char first;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

// Size in bytes of a regular file (symbolic links followed); -1 when the name
// is not a regular file.
inline std::int64_t RegularFileSize(const std::string& name) {
  struct stat st;
  if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

// Product of n sizes (each at least 1) in 64 bits. False when the product
// exceeds `limit`; `product` is then unspecified.
inline bool CheckedProduct(const std::int64_t* sizes, int n, std::int64_t limit, std::int64_t& product) {
  std::int64_t p = 1;
  for (int i = 0; i < n; ++i) {
    const std::int64_t s = sizes[i] < 1 ? 1 : sizes[i];
    if (s > limit / p) return false;
    p *= s;
  }
  product = p;
  return true;
}

// A value of type V read from `bytes`, byte-reversed when `swap` is set.
template <class V>
inline V ReadField(const unsigned char* bytes, bool swap) {
  V v;
  std::memcpy(&v, bytes, sizeof(V));
  if (swap && sizeof(V) > 1) SwapBytes(&v, static_cast<unsigned char>(sizeof(V)));
  return v;
}

// Writes v into `bytes`, byte-reversed when `swap` is set.
template <class V>
inline void WriteField(unsigned char* bytes, V v, bool swap) {
  if (swap && sizeof(V) > 1) SwapBytes(&v, static_cast<unsigned char>(sizeof(V)));
  std::memcpy(bytes, &v, sizeof(V));
}

// Byte-reverses n values of `size` bytes in place (sizes 2, 4 and 8).
inline void SwapBlock(void* data, std::int64_t n, int size) {
  unsigned char* p = static_cast<unsigned char*>(data);
  if (size < 2) return;
  for (std::int64_t i = 0; i < n; ++i, p += size) SwapBytes(p, static_cast<unsigned char>(size));
}

// A floating value into integer D: NaN gives 0, values outside D's range
// saturate at its limits, others are rounded (halves away from zero) when
// `round` is set and truncated toward zero otherwise.
template <class D, class S>
inline D SaturateFloating(S v, bool round) {
  using W = typename std::conditional<std::is_same<S, long double>::value, long double, double>::type;
  const W x = static_cast<W>(v);
  if (x != x) return D(0);
  const W lo = static_cast<W>(std::numeric_limits<D>::min());
  const W hi = static_cast<W>(std::numeric_limits<D>::max());
  if (x <= lo) return std::numeric_limits<D>::min();
  if (x >= hi) return std::numeric_limits<D>::max();
  if (!round) return static_cast<D>(x);
  return static_cast<D>(x >= 0 ? std::floor(x + W(0.5)) : -std::floor(-x + W(0.5)));
}

// Conversion into the stored type D:
//  - integer D: NaN gives 0, halves are rounded away from zero, values outside
//    D's range saturate at its limits (40000 into 16 bits gives 32767);
//  - floating D: a plain conversion.
template <class D, class S>
inline D SaturateRound(S v) {
  if constexpr (!std::is_integral<D>::value) {
    return static_cast<D>(v);
  } else if constexpr (std::is_integral<S>::value) {
    constexpr long long lo = static_cast<long long>(std::numeric_limits<D>::min());
    constexpr long long hi = static_cast<long long>(std::numeric_limits<D>::max());
    if constexpr (std::is_signed<S>::value) {
      const long long x = static_cast<long long>(v);
      return static_cast<D>(x < lo ? lo : (x > hi ? hi : x));
    } else {
      const unsigned long long x = static_cast<unsigned long long>(v);
      return static_cast<D>(x > static_cast<unsigned long long>(hi) ? hi : static_cast<long long>(x));
    }
  } else {
    return SaturateFloating<D>(v, true);
  }
}

// As SaturateRound, but floating values are truncated toward zero.
template <class D, class S>
inline D SaturateTruncate(S v) {
  if constexpr (!std::is_integral<D>::value || std::is_integral<S>::value) {
    return SaturateRound<D>(v);
  } else {
    return SaturateFloating<D>(v, false);
  }
}

// A computed (rescaled) value stored into a pixel of type T by the rule of the
// data-type code: an integer code rounds to the nearest integer (halves away
// from zero), any other code truncates toward zero for integer pixels and keeps
// the value for floating pixels. Integer pixels saturate; NaN gives 0.
template <class T, class V>
inline T StoreByDataType(V v, bool integerCode) {
  if constexpr (std::is_integral<T>::value) {
    return integerCode ? SaturateRound<T>(v) : SaturateTruncate<T>(v);
  } else {
    if (integerCode) {
      using W = typename std::conditional<std::is_same<V, long double>::value, long double, double>::type;
      const W x = static_cast<W>(v);
      // Beyond 2^52 every double is already whole; NaN and infinities stay.
      if (std::isfinite(x) && std::fabs(x) < W(4503599627370496.0))
        return static_cast<T>(x >= 0 ? std::floor(x + W(0.5)) : -std::floor(-x + W(0.5)));
      return static_cast<T>(x);
    }
    return static_cast<T>(v);
  }
}

// Whether the stored value s differs from the pixel v it was made from (NaN
// stored as NaN counts as the same).
template <class S, class T>
inline bool StoredValueDiffers(S s, T v) {
  if constexpr (std::is_floating_point<T>::value) {
    if (std::isnan(v)) return !std::isnan(static_cast<long double>(s));
  }
  return static_cast<long double>(s) != static_cast<long double>(v);
}

// The warning of a writer that stored `altered` of the `total` pixels of the
// file `name` rounded or clipped into the type of `code`; nothing when none was.
inline void WarnAlteredPixels(const std::string& name, unsigned short code, std::int64_t altered, std::int64_t total) {
  if (altered <= 0) return;
  std::cerr << "warning: Save image " << name << ": " << altered << " of " << total
            << " pixels do not fit the stored type " << kvrImageInfo::GetDataTypeName(code)
            << " (stored rounded or clipped)\n";
}

// Calls fn with a null pointer of the C type stored under a pixel type code
// (7, 8, 15, 16, 31, 32, 64, 65); false for any other code.
template <class Fn>
inline bool DispatchDataType(unsigned short code, Fn&& fn) {
  switch (code) {
    case KVR_TYPE_CHAR: fn(static_cast<const std::int8_t*>(nullptr)); return true;
    case KVR_TYPE_U_CHAR: fn(static_cast<const std::uint8_t*>(nullptr)); return true;
    case KVR_TYPE_SHORT: fn(static_cast<const std::int16_t*>(nullptr)); return true;
    case KVR_TYPE_U_SHORT: fn(static_cast<const std::uint16_t*>(nullptr)); return true;
    case KVR_TYPE_U_INT: fn(static_cast<const std::uint32_t*>(nullptr)); return true;
    case KVR_TYPE_INT: fn(static_cast<const std::int32_t*>(nullptr)); return true;
    case KVR_TYPE_FLOAT: fn(static_cast<const float*>(nullptr)); return true;
    case KVR_TYPE_DOUBLE: fn(static_cast<const double*>(nullptr)); return true;
    default: return false;
  }
}

// Stored value `index` of an array of S at possibly unaligned bytes.
template <class S>
inline S LoadStored(const void* bytes, std::int64_t index) {
  S s;
  std::memcpy(&s, static_cast<const unsigned char*>(bytes) + index * static_cast<std::int64_t>(sizeof(S)), sizeof(S));
  return s;
}

// Converts n stored values of type S (read from possibly unaligned bytes) into
// pixels of type T by value, saturating into T's range. `src` and `dst` may be
// the same buffer when sizeof(S) >= sizeof(T).
template <class S, class T>
inline void ConvertStoredToPixels(const void* src, T* dst, std::int64_t n) {
  if constexpr (std::is_same<S, T>::value) {
    if (static_cast<const void*>(dst) != src) std::memmove(dst, src, static_cast<std::size_t>(n) * sizeof(T));
  } else {
    for (std::int64_t i = 0; i < n; ++i) dst[i] = SaturateRound<T>(LoadStored<S>(src, i));
  }
}

// The linear rule by which 16-bit pixels hold a file's values:
// value = pixel * slope + intercept (NIfTI's scl_slope / scl_inter rule).
struct ShortRescale {
  float slope = 1.0f;
  float intercept = 0.0f;
  bool Identity() const { return slope == 1.0f && intercept == 0.0f; }
  // The value pixel p gives back, in double precision (as
  // kvrImageInfo::PixelToValue computes it).
  double Value(int p) const { return static_cast<double>(p) * slope + intercept; }
};

// How 16-bit pixels hold a file's values, and what that cost: values merged
// into one pixel, voxels clipped at the limits of the store.
struct ShortStoreLoss {
  std::int64_t voxels = 0;        // voxels stored
  std::int64_t clipped = 0;       // voxels clipped at the limits of the store
  std::int64_t fileDistinct = 0;  // distinct values in the file; 0 when not counted (nothing merged)
  std::int64_t keptDistinct = 0;  // distinct pixel values; 0 when not counted
  long double low = 0;            // the file's smallest and largest value
  long double high = 0;           // (after its own rescale)
  long double largestError = 0;   // largest distance of a value from what its pixel gives back
  ShortRescale rescale;           // the rule the pixels follow
  int offset = 0;                 // pixels are the file's stored integers minus this (a uint16 file's own rescale)
  bool exact = false;             // every value given back exactly
  bool merged = false;            // some pixel holds several of the file's values
  // Most of the voxels left few pixel values (CountBulkLevels): the voxels
  // from the bulkFrom-th to the bulkTo-th percentile of the values keep
  // bulkLevels pixel values (0: no such bulk), some holding several values;
  // bulkLow and bulkHigh are the file's values at those percentiles.
  std::int64_t bulkLevels = 0;
  int bulkFrom = 0;
  int bulkTo = 0;
  long double bulkLow = 0;
  long double bulkHigh = 0;
  // The file's scl_inter is no number beside a valid scl_slope: it was read
  // as 0, so the values are the file's only as far as that reading goes.
  bool interceptUnread = false;
  // A merge is lost beyond the store's precision (said in a warning) when the
  // file holds few distinct values (a label image, a mask: each is meant) or
  // most of its voxels are left with fewer pixel values than this (a few far
  // values stretching the range).
  static constexpr std::int64_t kFewLevels = 256;
  bool Lost() const { return clipped > 0 || merged; }
  bool FewDistinctMerged() const { return merged && fileDistinct > 0 && fileDistinct <= kFewLevels; }
  bool FewBulkLevels() const { return merged && bulkLevels > 0 && bulkLevels < kFewLevels; }
  bool LostBeyondPrecision() const { return clipped > 0 || FewDistinctMerged() || FewBulkLevels(); }
};

// The rescale that spreads finite values low..high over the 16-bit pixels,
// each value then within half a step of what its pixel gives back. Values
// none of which is negative are spread from 0 (0 on pixel -32768 exactly, the
// intercept being 32768 steps), so that the outside value of a resampling,
// min(0, smallest value), is a pixel whatever the values: a step of at most
// the largest value / 65535. A range with negative values spreads from its
// smallest value (the outside value) to its largest. The identity for an
// empty, non-finite or all-zero range, or one whose step single precision
// cannot hold.
inline ShortRescale ChooseShortRescale(long double low, long double high) {
  ShortRescale r;
  if (!(low <= high) || !std::isfinite(low) || !std::isfinite(high) || (low == 0 && high == 0)) return r;
  const float tiny = std::numeric_limits<float>::denorm_min();
  if (low >= 0) {
    float s = static_cast<float>(high / 65535);
    if (!(s > 0)) s = tiny;
    while (std::isfinite(s) && high / s > 65535.0L) s = std::nextafter(s, HUGE_VALF);
    r.slope = s;
    r.intercept = 32768.0f * s;
  } else {
    // low on pixel -32768 and high on 32767, as near as single precision puts them.
    const float c = static_cast<float>(high / 65535 * 32768 + low / 65535 * 32767);
    float s = static_cast<float>(std::max((high - c) / 32767.0L, (c - low) / 32768.0L));
    if (!(s > 0)) s = tiny;
    while (std::isfinite(s) && ((high - c) / s > 32767.0L || (c - low) / s > 32768.0L))
      s = std::nextafter(s, HUGE_VALF);
    r.slope = s;
    r.intercept = c;
  }
  if (!(r.slope > 0) || !std::isfinite(r.slope) || !std::isfinite(r.intercept)) return ShortRescale();
  return r;
}

// The 16-bit pixel that holds the value v under the rescale r: rounded
// (halves away from zero), saturating; not-a-number gives the pixel of 0.
inline short StoreRescaled(long double v, const ShortRescale& r) {
  if (v != v) v = 0;
  return SaturateRound<short>((v - static_cast<long double>(r.intercept)) / static_cast<long double>(r.slope));
}

// The finest step of which every value added is a whole multiple: odd * 2^e,
// odd the greatest common divisor of the values' odd mantissas. Values on
// such a step that span at most 65535 of it are held by 16-bit pixels
// exactly (a uint16 file, values 0 and 0.5, halves of a float file). Adding
// stops counting once the values span more steps than that: the step only
// shrinks.
class ShortLattice {
 public:
  // `span`: how far the values reach (their range, from 0 when none is
  // negative), which 65535 steps must cover.
  explicit ShortLattice(long double span) : m_span(span) {}
  void Add(long double v) {
    if (!m_fits || v == 0 || v != v) return;
    int e = 0;
    const long double f = std::frexp(std::fabs(v), &e);
    std::uint64_t m = static_cast<std::uint64_t>(std::ldexp(f, 64));
    const int zeros = __builtin_ctzll(m);  // m >= 2^63: not 0
    m >>= zeros;
    e += zeros - 64;
    m_odd = std::gcd(m_odd, m);
    m_exponent = std::min(m_exponent, e);
    m_fits = m_span / Step() <= 65535.0L;
  }
  // Whether the values added so far still span few enough steps.
  bool Counting() const { return m_fits; }
  bool Fits() const { return m_fits && m_odd != 0; }
  long double Step() const { return std::ldexp(static_cast<long double>(m_odd), m_exponent); }
  // The exact rescale of values low..high on the step: the finest power-of-two
  // part of the step that the pixels still span, the intercept a multiple of
  // 32768 of it (0 on pixel -32768 or 0 when no value is negative); false
  // when single precision holds none.
  bool Choose(long double low, long double high, ShortRescale& r) const {
    if (!Fits()) return false;
    const long double step = Step();
    const long double lo = low / step, hi = high / step;
    for (int j = 40; j >= 0; --j) {
      const long double scale = std::ldexp(1.0L, j);
      if ((hi - lo) * scale > 65535.0L) continue;
      const float s = static_cast<float>(std::ldexp(step, -j));
      if (static_cast<long double>(s) != std::ldexp(step, -j) || !(s > 0)) continue;
      for (long double t : {0.0L, 32768.0L, -32768.0L}) {
        if (lo * scale - t < -32768.0L || hi * scale - t > 32767.0L) continue;
        const float c = static_cast<float>(t * s);
        if (!std::isfinite(c) || static_cast<long double>(c) != t * static_cast<long double>(s)) continue;
        r.slope = s;
        r.intercept = c;
        return true;
      }
    }
    return false;
  }

 private:
  long double m_span;
  std::uint64_t m_odd = 0;
  int m_exponent = std::numeric_limits<int>::max();
  bool m_fits = true;
};

// The windows of percentiles of the values in which CountBulkLevels looks
// for most of the voxels, widest first: the 1st to the 99th, the 5th to the
// 95th, then halves of the voxels from the 1st to the 51st percentile up to
// the 49th to the 99th. Far values of up to a quarter of the voxels on both
// sides, or of up to almost half of them on one side, leave one of them
// within the rest.
struct BulkWindow {
  int from;
  int to;
};
inline const std::vector<BulkWindow>& BulkWindows() {
  static const std::vector<BulkWindow> windows = [] {
    std::vector<BulkWindow> w{{1, 99}, {5, 95}, {1, 51}};
    for (int from = 5; from < 49; from += 5) w.push_back({from, from + 50});
    w.push_back({49, 99});
    return w;
  }();
  return windows;
}

// Whether most of n stored values (not-a-number ones left out) are left few
// pixel values: the first window of BulkWindows whose voxels keep fewer than
// ShortStoreLoss::kFewLevels pixel values, one of them holding several of
// the file's values (`severalValues`, by pixel + 32768), goes into `loss`
// (bulkFrom, bulkTo, bulkLevels, and bulkLow, bulkHigh: the file's values at
// those percentiles, the values of ranks floor(total * from / 100) and
// total - 1 - floor(total * (100 - to) / 100) in ascending order); bulkLevels
// stays 0 where there is none. (A background of one value on its own pixel
// is no such bulk, whatever share of the voxels it takes.)
template <class ValueOf>
void CountBulkLevels(const short* out, std::int64_t n, ValueOf valueOf, const std::vector<char>& severalValues,
                     ShortStoreLoss& loss) {
  // below[k]: the voxels on pixels under k + 32768; occupied and several
  // count pixels the same way.
  std::vector<std::int64_t> below(65537, 0), occupied(65537, 0), several(65537, 0);
  for (std::int64_t i = 0; i < n; ++i) {
    const long double v = valueOf(i);
    if (v == v) ++below[static_cast<std::size_t>(out[i] + 32768) + 1];
  }
  for (std::size_t k = 0; k < 65536; ++k) {
    occupied[k + 1] = occupied[k] + (below[k + 1] > 0 ? 1 : 0);
    several[k + 1] = several[k] + (below[k + 1] > 0 && severalValues[k] ? 1 : 0);
    below[k + 1] += below[k];
  }
  const std::int64_t total = below[65536];
  if (total == 0) return;
  // The pixel (+ 32768) of the value of rank r.
  const auto pixelOf = [&below](std::int64_t r) {
    return static_cast<std::size_t>(std::upper_bound(below.begin() + 1, below.end(), r) - (below.begin() + 1));
  };
  for (const BulkWindow& w : BulkWindows()) {
    const std::int64_t lowRank = total * w.from / 100, highRank = total - 1 - total * (100 - w.to) / 100;
    const std::size_t lo = pixelOf(lowRank), hi = pixelOf(highRank);
    const std::int64_t levels = occupied[hi + 1] - occupied[lo];
    if (levels >= ShortStoreLoss::kFewLevels || several[hi + 1] == several[lo]) continue;
    // The values of the two ranks, among those of their pixels.
    std::vector<long double> low, high;
    for (std::int64_t i = 0; i < n; ++i) {
      const long double v = valueOf(i);
      if (v != v) continue;
      const std::size_t k = static_cast<std::size_t>(out[i] + 32768);
      if (k == lo) low.push_back(v);
      if (k == hi) high.push_back(v);
    }
    const auto nth = [](std::vector<long double>& values, std::int64_t r) {
      std::nth_element(values.begin(), values.begin() + r, values.end());
      return values[static_cast<std::size_t>(r)];
    };
    loss.bulkFrom = w.from;
    loss.bulkTo = w.to;
    loss.bulkLevels = levels;
    loss.bulkLow = nth(low, lowRank - below[lo]);
    loss.bulkHigh = nth(high, highRank - below[hi]);
    return;
  }
}

// Stores n integers of 8 or 16 bits (type S, at possibly unaligned bytes) of a
// file that states its own rescale, value = stored * slope + inter (not the
// identity; slope finite and not 0, inter finite), as the 16-bit pixels `out`:
// the stored integers themselves under the file's rescale, every value
// exactly as the file means it (in double precision, as nibabel computes it).
// Integers beyond 32767 (a uint16 file) give pixels 32768 below them, the
// intercept 32768 steps higher: exactly where single precision holds that
// intercept (a slope of a few significant bits, an intercept of 0), else
// rounded to it, each value then within half its spacing (`largestError`)
// and no two merged. `out` may be the memory the integers are read from when
// they have 16 bits.
template <class S>
ShortStoreLoss StoreScaledIntegers(const void* stored, std::int64_t n, float slope, float inter, short* out) {
  static_assert(std::is_integral<S>::value && sizeof(S) <= 2, "8- and 16-bit integers");
  ShortStoreLoss loss;
  loss.voxels = n;
  for (std::int64_t i = 0; i < n && loss.offset == 0; ++i)
    if (static_cast<long long>(LoadStored<S>(stored, i)) > 32767) loss.offset = 32768;
  const long double shifted = static_cast<long double>(inter) + static_cast<long double>(loss.offset) * slope;
  loss.rescale.slope = slope;
  loss.rescale.intercept = static_cast<float>(shifted);
  loss.exact = static_cast<long double>(loss.rescale.intercept) == shifted;
  for (std::int64_t i = 0; i < n; ++i) {
    const long long s = static_cast<long long>(LoadStored<S>(stored, i));
    const long double v = static_cast<long double>(s) * slope + inter;
    if (i == 0 || v < loss.low) loss.low = v;
    if (i == 0 || v > loss.high) loss.high = v;
    out[i] = static_cast<short>(s - loss.offset);
    if (!loss.exact) loss.largestError = std::max(loss.largestError, std::fabs(loss.rescale.Value(out[i]) - v));
  }
  return loss;
}

// Stores the n values valueOf(i) of a file (long double; not-a-number is no
// value and gets the pixel of 0, which the rescale then reaches, but it is
// neither counted among the file's values nor sets their range) into the
// 16-bit pixels `out`:
//  - as whole numbers (the identity) when every value is a whole number in
//    -32768..32767;
//  - else exactly through the rescale of ShortLattice where the values lie on
//    a step they span at most 65535 times (a uint16 file, 0 and 0.5);
//  - else through ChooseShortRescale, each value within half a step; values
//    closer than that may share a pixel, which the result counts (`merged`,
//    the file's distinct values and the pixels' values) with the largest
//    distance of a value from what its pixel gives back;
//  - a range whose step single precision cannot hold is stored as whole
//    numbers, clipped at the 16-bit limits (`clipped`).
// valueOf is called several times per voxel; `out` may be the memory the
// values are read from only when they are 16-bit integers (which are always
// held exactly: each is read before its pixel is written).
template <class ValueOf>
ShortStoreLoss StoreShortValues(std::int64_t n, ValueOf valueOf, short* out) {
  ShortStoreLoss loss;
  loss.voxels = n;
  bool first = true, whole = true, none = false;
  for (std::int64_t i = 0; i < n; ++i) {
    const long double v = valueOf(i);
    if (v != v) {
      none = true;
      continue;
    }
    if (first || v < loss.low) loss.low = v;
    if (first || v > loss.high) loss.high = v;
    first = false;
    if (whole && !(v >= -32768.0L && v <= 32767.0L && v == std::floor(v))) whole = false;
  }
  // The range the pixels span: the values', and 0 for voxels of no value.
  const long double low = none ? std::min(loss.low, 0.0L) : loss.low;
  const long double high = none ? std::max(loss.high, 0.0L) : loss.high;
  if (whole) {
    for (std::int64_t i = 0; i < n; ++i) {
      const long double v = valueOf(i);
      out[i] = v == v ? static_cast<short>(v) : short(0);
    }
    loss.exact = true;
    return loss;
  }
  ShortLattice lattice(low >= 0 ? high : high - low);
  for (std::int64_t i = 0; i < n && lattice.Counting(); ++i) lattice.Add(valueOf(i));
  ShortRescale r;
  loss.exact = lattice.Choose(low, high, r);
  if (!loss.exact) r = ChooseShortRescale(low, high);
  loss.rescale = r;
  if (loss.exact) {
    for (std::int64_t i = 0; i < n; ++i) out[i] = StoreRescaled(valueOf(i), r);
    return loss;
  }
  // Each pixel's smallest and largest value tell whether it holds several.
  std::vector<long double> lowest(65536, HUGE_VALL), highest(65536, -HUGE_VALL);
  const long double s = r.slope, c = r.intercept;
  for (std::int64_t i = 0; i < n; ++i) {
    const long double v = valueOf(i);
    const short p = StoreRescaled(v, r);
    out[i] = p;
    if (v != v) continue;
    const std::size_t k = static_cast<std::size_t>(p + 32768);
    lowest[k] = std::min(lowest[k], v);
    highest[k] = std::max(highest[k], v);
    const long double q = (v - c) / s;
    if (q > 32767.5L || q < -32768.5L) ++loss.clipped;
    loss.largestError = std::max(loss.largestError, std::fabs(static_cast<long double>(r.Value(p)) - v));
  }
  std::int64_t shared = 0;  // voxels of pixels that hold several values
  std::vector<char> several(65536, 0);
  for (std::size_t k = 0; k < 65536; ++k) {
    if (!(lowest[k] <= highest[k])) continue;
    ++loss.keptDistinct;
    several[k] = lowest[k] < highest[k];
    if (several[k]) loss.merged = true;
  }
  if (loss.merged) CountBulkLevels(out, n, valueOf, several, loss);
  if (!loss.merged) {
    loss.fileDistinct = loss.keptDistinct;
    // A rescale chosen for its spread may still give every value back
    // (values -32767..32768 on a step of 1).
    loss.exact = loss.clipped == 0 && loss.largestError == 0;
    return loss;
  }
  // The file's distinct values: those of the pixels that hold one, and the
  // values of each pixel that holds several, sorted pixel by pixel.
  try {
    std::vector<std::int64_t> start(65537, 0);
    for (std::int64_t i = 0; i < n; ++i) {
      const std::size_t k = static_cast<std::size_t>(out[i] + 32768);
      const long double v = lowest[k] < highest[k] ? valueOf(i) : 0.0L;
      if (lowest[k] < highest[k] && v == v) ++start[k + 1];
    }
    for (std::size_t k = 0; k < 65536; ++k) start[k + 1] += start[k];
    shared = start[65536];
    std::vector<double> values(static_cast<std::size_t>(shared));
    std::vector<std::int64_t> next(start.begin(), start.end() - 1);
    for (std::int64_t i = 0; i < n; ++i) {
      const std::size_t k = static_cast<std::size_t>(out[i] + 32768);
      if (lowest[k] < highest[k]) {
        const long double v = valueOf(i);
        if (v == v) values[static_cast<std::size_t>(next[k]++)] = static_cast<double>(v);
      }
    }
    std::int64_t distinct = 0;
    for (std::size_t k = 0; k < 65536; ++k) {
      if (!(lowest[k] <= highest[k])) continue;
      if (!(lowest[k] < highest[k])) {
        ++distinct;
        continue;
      }
      const auto from = values.begin() + start[k], to = values.begin() + start[k + 1];
      std::sort(from, to);
      distinct += std::unique(from, to) - from;
    }
    loss.fileDistinct = distinct;
  } catch (const std::bad_alloc&) {
    loss.fileDistinct = 0;
  }
  return loss;
}

// "value = pixel * SLOPE + INTERCEPT" (seven significant digits), a negative
// intercept written "- " and its size.
inline std::string RescaleFormula(double slope, double intercept) {
  return FormatC("value = pixel * %.7g ", slope) +
         (intercept < 0 ? FormatC("- %.7g", -intercept) : FormatC("+ %.7g", intercept == 0 ? 0.0 : intercept));
}

// What `loss` lost, in words ("" when nothing was).
inline std::string DescribeShortStoreLoss(const ShortStoreLoss& loss) {
  if (!loss.Lost()) return "";
  const std::string range =
      FormatC("%.7g to %.7g", static_cast<double>(loss.low), static_cast<double>(loss.high));
  std::string s;
  if (loss.clipped > 0)
    s = FormatC("%lld of %lld voxels hold values beyond the 16-bit range -32768 to 32767 and were clipped to its "
                "limits (the file's values span ",
                static_cast<long long>(loss.clipped), static_cast<long long>(loss.voxels)) +
        range + ")";
  if (loss.merged) {
    if (!s.empty()) s += "; ";
    s += loss.fileDistinct > 0
             ? FormatC("the file holds %lld distinct values", static_cast<long long>(loss.fileDistinct))
             : std::string("the file holds more distinct values");
    s += (loss.clipped > 0 ? std::string() : " from " + range) +
         ", which 16-bit pixels (" +
         RescaleFormula(static_cast<double>(loss.rescale.slope), static_cast<double>(loss.rescale.intercept)) +
         FormatC(") hold as %lld: ", static_cast<long long>(loss.keptDistinct)) +
         (loss.fileDistinct > 0
              ? FormatC("%lld of them merged into neighbouring values",
                        static_cast<long long>(loss.fileDistinct - loss.keptDistinct))
              : std::string("values merged into neighbouring values")) +
         FormatC(", each value moved by at most %.3g", static_cast<double>(loss.largestError));
  }
  return s;
}

// "1st", "2nd", "3rd", "4th", ..., "11th", ..., "51st".
inline std::string Ordinal(int k) {
  const char* suffix = "th";
  if (k % 100 < 11 || k % 100 > 13) {
    if (k % 10 == 1) suffix = "st";
    if (k % 10 == 2) suffix = "nd";
    if (k % 10 == 3) suffix = "rd";
  }
  return std::to_string(k) + suffix;
}

// The text of the "warning: " line, after the image's name, for what `loss`
// lost beyond the store's precision (ShortStoreLoss::LostBeyondPrecision:
// voxels clipped, values of a file of few distinct values merged, the bulk
// of the values left with few levels); "" when nothing was. A smooth scan
// whose neighbouring values share pixels lost nothing beyond the store's
// precision: its note says what that is.
inline std::string ShortStoreWarningText(const ShortStoreLoss& loss) {
  if (!loss.LostBeyondPrecision()) return "";
  std::string s = DescribeShortStoreLoss(loss);
  if (loss.FewBulkLevels() && !loss.FewDistinctMerged())
    s += FormatC("; the bulk of its values (%.7g to %.7g, the ", static_cast<double>(loss.bulkLow),
                 static_cast<double>(loss.bulkHigh)) +
         Ordinal(loss.bulkFrom) + " to the " + Ordinal(loss.bulkTo) +
         FormatC(" percentile) keeps %lld levels", static_cast<long long>(loss.bulkLevels));
  if (loss.clipped > 0) return s + "; rescale the data into -32768 to 32767 to keep them\n";
  return s + "; 16-bit pixels keep at most 65536 evenly spaced values" +
         (loss.low >= 0 ? " (from 0 up when none is negative)" : "") + "\n";
}

// The text of the "note: " line, after the image's name, that says how the
// rescale of `loss` holds the file's values and within what (printed at a
// verbosity above 0); "" for values held as whole numbers. It says "nothing
// clipped or rounded away" only where that is so, and never "every value
// exactly" of a file whose intercept was read as 0 (its values are not
// known).
inline std::string ShortStoreNoteText(const ShortStoreLoss& loss) {
  const ShortRescale& r = loss.rescale;
  if (r.Identity()) return "";
  std::string s = FormatC("values %.7g to %.7g are held as 16-bit pixels through the rescale ",
                          static_cast<double>(loss.low), static_cast<double>(loss.high)) +
                  RescaleFormula(static_cast<double>(r.slope), static_cast<double>(r.intercept));
  if (!loss.Lost()) {
    const double within = static_cast<double>(loss.largestError);
    std::string how;
    if (loss.interceptUnread)
      how = loss.exact ? "every value as read with the intercept 0"
                       : FormatC("each value as read with the intercept 0 within %.3g", within);
    else
      how = loss.exact ? "every value exactly" : FormatC("each value within %.3g, no two merged", within);
    return s + " (nothing clipped or rounded away: " + how + ")\n";
  }
  // Values rounded to the store's step lie within half of it; clipped ones
  // beyond it, by the largest distance.
  if (loss.clipped == 0)
    s += FormatC(", each value within %.3g (the store's precision: half its step of %.3g)",
                 static_cast<double>(r.slope) / 2, static_cast<double>(r.slope));
  else
    s += FormatC(", each value within %.3g", static_cast<double>(loss.largestError));
  if (loss.fileDistinct > 0)
    s += FormatC("; its %lld distinct values take %lld pixel values", static_cast<long long>(loss.fileDistinct),
                 static_cast<long long>(loss.keptDistinct));
  return s + "\n";
}

// Keeps in the 16-bit image `image` what its reader's store did (`loss`):
// the file's distinct values and the loss in words, for a later check, and
// the texts of the warning and note lines, which whoever reads the image
// prints with its role (kvr::ReportImageStore).
// `readWarnings` are the texts of further warning lines about the file's
// values (a header's rescale that gives none, non-finite voxels), each after
// the image's name, said before the store's own.
template <class Image>
void KeepShortStoreReport(Image* image, const ShortStoreLoss& loss, const std::string& readWarnings = "") {
  image->SetStoredValueLoss(loss.fileDistinct, DescribeShortStoreLoss(loss));
  image->SetStoreReport(readWarnings + ShortStoreWarningText(loss), ShortStoreNoteText(loss));
}

// Counts of the floating voxels that are no finite number.
struct NonFiniteCount {
  std::int64_t nan = 0;
  std::int64_t positive = 0;  // +inf
  std::int64_t negative = 0;  // -inf
  std::int64_t voxels = 0;    // voxels counted, finite or not
  std::int64_t Total() const { return nan + positive + negative; }
};

// The text of the "warning: " line, after the image's name, for the
// non-finite voxels that `count` counts, all read as the value 0 ("" when
// there are none). That infinite values do not set the range of the others is
// said only where there are both; a file of no finite value is said to be one.
inline std::string NonFiniteWarningText(const NonFiniteCount& count) {
  if (count.Total() == 0) return "";
  const auto voxels = [](std::int64_t k) {
    return FormatC("%lld ", static_cast<long long>(k)) + (k == 1 ? "voxel holds" : "voxels hold");
  };
  std::string what;
  if (count.nan > 0) what = voxels(count.nan) + " not-a-number";
  const std::int64_t infinite = count.positive + count.negative;
  if (infinite > 0) {
    if (!what.empty()) what += " and ";
    what += voxels(infinite) + FormatC(" an infinite value (%lld +inf, %lld -inf)",
                                       static_cast<long long>(count.positive), static_cast<long long>(count.negative));
  }
  // Whether some voxel holds a finite value (unknown when no voxel was counted).
  const bool others = count.voxels == 0 || count.Total() < count.voxels;
  return what + (count.Total() == 1 ? "; it is" : "; they are") + " stored as 0" +
         (!others ? " (the file holds no finite value)"
                  : infinite > 0 ? " (infinite values do not set the range of the others)" : "") +
         "\n";
}

// Counts the non-finite values among n floating values (at possibly
// unaligned bytes).
template <class F>
NonFiniteCount CountNonFinite(const void* bytes, std::int64_t n) {
  NonFiniteCount count;
  count.voxels = n;
  for (std::int64_t i = 0; i < n; ++i) {
    const F v = LoadStored<F>(bytes, i);
    if (std::isfinite(v)) continue;
    if (v != v)
      ++count.nan;
    else if (v > 0)
      ++count.positive;
    else
      ++count.negative;
  }
  return count;
}

// Sets the non-finite values among n floating values to 0.
template <class F>
void ZeroNonFinite(F* v, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) v[i] = 0;
}

// Whether a file's stored value is a finite number (integers always are).
template <class S>
inline bool FiniteStored(S s) {
  if constexpr (std::is_integral<S>::value)
    return true;
  else
    return std::isfinite(s);
}

// The value a file's stored value s means: s * slope + inter, in extended
// precision; a stored value that is no finite number (not-a-number, an
// infinity) means 0, whatever the rescale, as in a file without one.
template <class S>
inline long double StoredValue(S s, long double slope, long double inter) {
  if (!FiniteStored(s)) return 0;
  long double v;
  if constexpr (std::is_integral<S>::value)
    v = static_cast<long double>(static_cast<std::int64_t>(s));
  else
    v = static_cast<long double>(s);
  return v * slope + inter;
}

// The value a file's stored value s means (StoredValue), or not-a-number for
// a stored value that is no finite number: no value of the file's, which the
// 16-bit store (StoreShortValues) holds as 0 without counting it among the
// file's values.
template <class S>
inline long double StoredValueOrNone(S s, long double slope, long double inter) {
  return FiniteStored(s) ? StoredValue(s, slope, inter) : std::numeric_limits<long double>::quiet_NaN();
}

// Whether storing values of type S (meaning stored * slope + inter, `rescale`
// telling whether that differs from the stored value) as 16-bit pixels can lose
// any: only 8-bit values and signed 16-bit ones, unscaled, always fit.
template <class S>
constexpr bool ShortStoreCanLose(bool rescale) {
  return rescale || !(std::is_integral<S>::value && (sizeof(S) == 1 || (sizeof(S) == 2 && std::is_signed<S>::value)));
}

// Whether the grid-to-world matrix of `info` maps the voxel grid onto no
// volume: an axis of zero length, or two axes parallel (within a
// micro-radian), or a matrix that is not a number.
inline bool SingularGrid(const kvrImageInfo& info) {
  double a[3][3];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) a[r][c] = info.fImageToWorldMatrix[r][c];
  double length[3];
  for (int c = 0; c < 3; ++c) length[c] = std::sqrt(a[0][c] * a[0][c] + a[1][c] * a[1][c] + a[2][c] * a[2][c]);
  const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                     a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                     a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  return !(std::fabs(det) > 1e-6 * length[0] * length[1] * length[2]);
}

// Whether every representation of the orientation of `info` holds finite
// numbers: both matrices, the centre, the rotation and the quaternion (voxel
// sizes or positions near the limits of single precision overflow them).
inline bool FiniteGrid(const kvrImageInfo& info) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      if (!std::isfinite(info.fImageToWorldMatrix[r][c]) || !std::isfinite(info.fWorldToImageMatrix[r][c]))
        return false;
  for (int r = 0; r < 3; ++r) {
    if (!std::isfinite(info.fOrigin[r])) return false;
    for (int c = 0; c < 3; ++c)
      if (!std::isfinite(info.fOrientationRotation[r][c])) return false;
  }
  const float q[7] = {info.fQf, info.fQb, info.fQc, info.fQd, info.fQx, info.fQy, info.fQz};
  for (float v : q)
    if (!std::isfinite(v)) return false;
  return true;
}

// The 16-bit pixel nearest to the value v under the rescale of `info`
// (saturating at the 16-bit limits).
inline short NearestPixelOf(const kvrImageInfo& info, long double v) {
  return SaturateRound<short>(static_cast<long double>(info.ValueToPixel(static_cast<double>(v))));
}

// The 16-bit pixel of the outside value of a resampling, min(0, smallest
// value), in the file's units, for pixels under the rescale of `info` whose
// smallest is `lowest`: `lowest` itself when its value is not above 0, else
// the pixel that gives back 0 (the nearest one where none does). Under the
// identity: min(0, lowest).
inline short OutsidePixel(const kvrImageInfo& info, short lowest) {
  if (info.PixelToValue(lowest) <= 0) return lowest;
  return std::min(lowest, NearestPixelOf(info, 0));
}

// The record of 16-bit pixels read from a file: its rescale says what the
// pixels mean (the rescale of `loss`, the identity when they hold the file's
// values as whole numbers).
inline void KeepShortRescale(kvrImageInfo& info, const ShortStoreLoss& loss) {
  info.fRescaleSlope = loss.rescale.slope;
  info.fRescaleIntercept = loss.rescale.intercept;
}

// The largest voxel size (mm) an image file may state along an axis of more
// than one voxel: a kilometre, the bound on the spacings and positions of the
// transformation files' grids.
constexpr float kMaxVoxelMillimetres = 1.0e6f;
// The smallest: a nanometre. A smaller size along an axis of more than one
// voxel (a header's 1e-30) gathers the whole image into a point beside any
// image of ordinary voxels.
constexpr float kMinVoxelMillimetres = 1.0e-6f;

// Whether `size` (mm, its sign aside) is a voxel size the readers take: a
// finite number from kMinVoxelMillimetres to kMaxVoxelMillimetres.
inline bool UsableVoxelSize(double size) {
  const double s = std::fabs(size);
  return s >= kMinVoxelMillimetres && s <= kMaxVoxelMillimetres;
}

// How single precision rounds the world positions of the grid of `info`:
// `farthest[r]`, the largest size of world coordinate r over the corners of
// the grid's voxels, and `step[r]`, the spacing between floats there (a
// position is rounded by up to half of it).
struct GridRounding {
  double farthest[3] = {0, 0, 0};
  double step[3] = {0, 0, 0};
};

inline GridRounding RoundingOfGrid(const kvrImageInfo& info) {
  GridRounding g;
  for (int corner = 0; corner < 8; ++corner) {
    double p[3];
    for (int i = 0; i < 3; ++i) p[i] = (corner >> i & 1) ? info.iSize[i] - 0.5 : -0.5;
    for (int r = 0; r < 3; ++r) {
      double x = info.fImageToWorldMatrix[r][3];
      for (int c = 0; c < 3; ++c) x += static_cast<double>(info.fImageToWorldMatrix[r][c]) * p[c];
      g.farthest[r] = std::max(g.farthest[r], std::fabs(x));
    }
  }
  for (int r = 0; r < 3; ++r) {
    const float at = g.farthest[r] < FLT_MAX ? static_cast<float>(g.farthest[r]) : FLT_MAX;
    g.step[r] = static_cast<double>(std::nextafter(at, std::numeric_limits<float>::infinity())) - at;
  }
  return g;
}

// The spacing of single precision along the grid axis c of `info` (mm): the
// float steps of the world coordinates (RoundingOfGrid) taken along the
// axis's direction. Column c of the matrix is that direction times the
// axis's voxel size.
inline double RoundingAlongAxis(const kvrImageInfo& info, const GridRounding& g, int c) {
  double moved = 0;
  for (int r = 0; r < 3; ++r) moved += g.step[r] * std::fabs(info.fImageToWorldMatrix[r][c]);
  return moved / info.fSpacing[c];
}

// Why single precision cannot place the voxels of the grid of `info` (one
// whose representations are finite: FiniteGrid): "" when it can. The world
// positions of a grid far from the origin for its voxel size are rounded by
// more than a voxel: the images are sampled and written on the wrong voxels.
// Each world coordinate is rounded to the spacing between the floats at the
// grid's farthest voxel corner (by up to half of it); that spacing, taken on
// the three coordinates, may span no more than a voxel along each grid axis
// (a grid 1e7 mm away with 1 mm voxels along x, y and z is still placed; one
// 1e8 mm away is not). Otherwise the words "its position ... is too far from
// the origin for its voxel size ...". The thickness of a single slice is held
// to the same bound by the readers before (UseUsableSliceThickness), which
// take a thinner one as 1 mm: it is refused here only where even 1 mm is.
// A voxel size beyond kMaxVoxelMillimetres along an axis of more than one
// voxel is refused as such a position is ("its voxel size of ... mm along axis
// ... is beyond ..."): its grid is self-consistent, but placed beside an image
// of ordinary voxels its positions hold none of theirs (a pixdim of 1e30 ends a
// registration with a translation of 1e32 mm); so is one below
// kMinVoxelMillimetres ("... is below ..."), whatever gave it (a pixdim, a
// qform, an sform, an orientation matrix). The size of an axis of one voxel (a
// slice's thickness) places no position of the grid and is not bounded here
// (the readers take an unusable one as 1 mm, with a warning).
inline std::string FarGridFault(const kvrImageInfo& info) {
  for (int c = 0; c < 3; ++c) {
    if (info.iSize[c] > 1 && !(info.fSpacing[c] <= kMaxVoxelMillimetres))
      return FormatC("its voxel size of %g mm along axis %d is beyond %g mm, the largest voxel size read",
                     static_cast<double>(info.fSpacing[c]), c + 1, static_cast<double>(kMaxVoxelMillimetres));
    if (info.iSize[c] > 1 && !(info.fSpacing[c] >= kMinVoxelMillimetres))
      return FormatC("its voxel size of %g mm along axis %d is below %g mm, the smallest voxel size read",
                     static_cast<double>(info.fSpacing[c]), c + 1, static_cast<double>(kMinVoxelMillimetres));
  }
  const GridRounding g = RoundingOfGrid(info);
  // The axis that rounding moves by the most voxels is reported.
  double worst = 0;
  int axis = 0;
  for (int c = 0; c < 3; ++c) {
    const double moved = RoundingAlongAxis(info, g, c) / info.fSpacing[c];
    if (moved > worst) {
      worst = moved;
      axis = c;
    }
  }
  if (!(worst > 1)) return "";
  return FormatC("its position (voxel corners up to %g mm from the origin) is too far from the origin for its voxel "
                 "size of %g mm: single precision places positions there only to within %g mm",
                 std::max({g.farthest[0], g.farthest[1], g.farthest[2]}), static_cast<double>(info.fSpacing[axis]),
                 std::max({g.step[0], g.step[1], g.step[2]}));
}

// The thickness of a single slice given by the columns of a matrix that
// places its grid (`columns[k]`, the world vector of grid axis k): axis `c`,
// of one voxel, gives no thickness where its column is not a number, infinite,
// 0, or negligible beside the other two (shorter than kNegligibleColumn times
// the shorter of them: a column of 1e-30 in each entry would otherwise be read
// as an axis turned off the slice's normal, a shear). Such a column is set to
// 1 mm along the normal of the other two (their cross product, in the order x,
// y, z: a right-handed grid) and the warning line for the file `name`, naming
// the matrix as `field` ("sform", "orientation matrix"), returned. Where the
// other two are not finite or give no normal (of zero length or parallel),
// nothing is changed and "" returned; so for a usable column.
constexpr double kNegligibleColumn = 1e-6;
inline std::string UseSingleSliceColumn(double (&columns)[3][3], int c, const std::string& name,
                                        const std::string& field) {
  if (c < 0 || c > 2) return "";
  bool finite[3] = {true, true, true};
  double length[3];
  for (int k = 0; k < 3; ++k) {
    for (int r = 0; r < 3; ++r) finite[k] = finite[k] && std::isfinite(columns[k][r]);
    length[k] = std::sqrt(columns[k][0] * columns[k][0] + columns[k][1] * columns[k][1] +
                          columns[k][2] * columns[k][2]);
  }
  const int a = (c + 1) % 3, b = (c + 2) % 3;
  if (!finite[a] || !finite[b]) return "";
  const bool negligible = length[c] < kNegligibleColumn * std::min(length[a], length[b]);
  if (finite[c] && length[c] > 0 && !negligible) return "";
  const double* u = columns[a];
  const double* v = columns[b];
  const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
  const double norm = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  if (!(norm > 0) || !std::isfinite(norm)) return "";
  bool nan = false;
  for (int r = 0; r < 3; ++r) nan = nan || std::isnan(columns[c][r]);
  std::string value;
  if (!finite[c])
    value = nan ? "not a number" : "infinite";
  else if (length[c] > 0)
    value = FormatC("%g mm long, negligible beside its other two (%g and %g mm)", length[c], length[a], length[b]);
  else
    value = "0 mm long";
  for (int r = 0; r < 3; ++r) columns[c][r] = n[r] / norm;
  return "warning: " + name + ": axis " + std::to_string(c + 1) + " of its " + field + " is " + value +
         FormatC(", no thickness of its single slice (%g to %g mm): 1 mm is used for it, along the normal of its "
                 "other two axes\n",
                 static_cast<double>(kMinVoxelMillimetres), static_cast<double>(kMaxVoxelMillimetres));
}

// The thickness of a single slice (the voxel size along an axis of one voxel
// of the grid of `info`, whose column in the grid-to-world matrix is finite
// and not of zero length), by one rule for every reader and every field that
// gives it: it is used where it is a voxel size read (UsableVoxelSize: 1e-6
// to 1e6 mm) and single precision places the slice's positions to within it
// (the spacing of floats at its farthest voxel corner, taken along its normal,
// is no more than the thickness, FarGridFault's bound: an axial section
// 0.001 mm thick is read up to 16384 mm from the origin, one of 1e-6 mm only
// within 16 mm of it); else 1 mm is used for it, the positions of the
// voxels kept. Up to 1e6 mm a thinner slice is never read where a thicker one
// is not, and none is refused for its thickness here. `fields[c]` names the
// header field that gave axis c its thickness, with its value ("pixdim[3] is
// 1e-06"); the warning lines for the file `name` are returned, "" when every
// thickness is used.
inline std::string UseUsableSliceThickness(kvrImageInfo& info, const std::string& name, const std::string* fields) {
  std::string warnings;
  for (int c = 0; c < 3; ++c) {
    if (info.iSize[c] > 1) continue;
    const double length = std::sqrt(static_cast<double>(info.fImageToWorldMatrix[0][c]) * info.fImageToWorldMatrix[0][c] +
                                    static_cast<double>(info.fImageToWorldMatrix[1][c]) * info.fImageToWorldMatrix[1][c] +
                                    static_cast<double>(info.fImageToWorldMatrix[2][c]) * info.fImageToWorldMatrix[2][c]);
    if (!std::isfinite(length) || !(length > 0)) continue;
    const double thickness = info.fSpacing[c];
    std::string why;
    if (!UsableVoxelSize(thickness)) {
      why = FormatC(", no thickness of its single slice (%g to %g mm)", static_cast<double>(kMinVoxelMillimetres),
                    static_cast<double>(kMaxVoxelMillimetres));
    } else {
      const GridRounding g = RoundingOfGrid(info);
      const double rounding = RoundingAlongAxis(info, g, c);
      if (!(rounding > thickness)) continue;
      why = FormatC(", thinner than single precision places its slice (positions %g mm from the origin only to "
                    "within %g mm)",
                    std::max({g.farthest[0], g.farthest[1], g.farthest[2]}), rounding);
    }
    warnings += "warning: " + name + ": " + fields[c] + why + ": 1 mm is used for it\n";
    const int method = info.iOrientationMethod;
    for (int r = 0; r < 3; ++r)
      info.fImageToWorldMatrix[r][c] = static_cast<float>(info.fImageToWorldMatrix[r][c] / length);
    info.fSpacing[c] = 1.0f;
    info.UpdateOrientationInfo(3);
    info.iOrientationMethod = method;
  }
  return warnings;
}

// The header file of the image pair named by `name` (extension "hdr", "img" or
// any other): the name's stem followed by ".hdr".
inline std::string PairHeaderName(const std::string& name) { return GetFileNameNoExtension(name) + ".hdr"; }

// Whether the header file of the pair named by `name` (PairHeaderName) is a
// NIfTI-1 header (magic "ni1", as nibabel and ITK write ".hdr" files, or
// "n+1") rather than an Analyze 7.5 one: such a pair is read by the NIfTI-1
// reader, with its qform or sform. False when the file cannot be read.
inline bool IsNifti1PairHeader(const std::string& name) {
  const std::string header = PairHeaderName(name);
  if (RegularFileSize(header) < 348) return false;
  std::FILE* f = std::fopen(header.c_str(), "rb");
  if (f == nullptr) return false;
  unsigned char h[348];
  const bool read = std::fread(h, 1, sizeof(h), f) == sizeof(h);
  std::fclose(f);
  if (!read) return false;
  const std::uint32_t size = ReadField<std::uint32_t>(h, false);
  if (size != 348u && ReadField<std::uint32_t>(h, true) != 348u) return false;
  return std::memcmp(h + 344, "ni1", 4) == 0 || std::memcmp(h + 344, "n+1", 4) == 0;
}

// Whether two axes of the grid-to-world matrix of `info` are not at right
// angles (a shear): the cosine of the angle between two axes exceeds 1e-5.
inline bool ShearedGrid(const kvrImageInfo& info) {
  double a[3][3], n[3];
  for (int c = 0; c < 3; ++c) {
    for (int r = 0; r < 3; ++r) a[c][r] = info.fImageToWorldMatrix[r][c];
    n[c] = std::sqrt(a[c][0] * a[c][0] + a[c][1] * a[c][1] + a[c][2] * a[c][2]);
  }
  for (int i = 0; i < 3; ++i)
    for (int j = i + 1; j < 3; ++j) {
      const double dot = a[i][0] * a[j][0] + a[i][1] * a[j][1] + a[i][2] * a[j][2];
      if (std::fabs(dot) > 1e-5 * n[i] * n[j]) return true;
    }
  return false;
}

// How far apart two grid-to-world matrices place a grid of `size` voxels:
// the largest distance in mm between where they put the eight outer corners
// of its voxels, and the distance between where they put its centre. Within
// `rounding` (mm) the two are one placement up to the digits a header holds:
// a thousandth of the smallest voxel size plus a millionth of the farthest
// corner's distance from the origin (a qform's quaternion and offsets in
// single precision round a placement to well under that).
struct PlacementsApart {
  double corners = 0;
  double centre = 0;
  double rounding = 0;
};
inline PlacementsApart PlacementDistance(const float a[4][4], const float b[4][4], const int size[3]) {
  PlacementsApart apart;
  double smallest = 0, farthest = 0;
  for (int c = 0; c < 3; ++c) {
    const double length = std::sqrt(static_cast<double>(a[0][c]) * a[0][c] + static_cast<double>(a[1][c]) * a[1][c] +
                                     static_cast<double>(a[2][c]) * a[2][c]);
    smallest = c == 0 ? length : std::min(smallest, length);
  }
  for (int corner = 0; corner < 9; ++corner) {
    double p[3];
    for (int i = 0; i < 3; ++i)
      p[i] = corner == 8 ? (size[i] - 1) / 2.0 : ((corner >> i & 1) ? size[i] - 0.5 : -0.5);
    double d2 = 0, r2 = 0;
    for (int r = 0; r < 3; ++r) {
      double pa = a[r][3], pb = b[r][3];
      for (int c = 0; c < 3; ++c) {
        pa += static_cast<double>(a[r][c]) * p[c];
        pb += static_cast<double>(b[r][c]) * p[c];
      }
      d2 += (pa - pb) * (pa - pb);
      r2 += pa * pa;
    }
    if (corner == 8)
      apart.centre = std::sqrt(d2);
    else
      apart.corners = std::max(apart.corners, std::sqrt(d2));
    farthest = std::max(farthest, std::sqrt(r2));
  }
  apart.rounding = 1e-3 * smallest + 1e-6 * farthest;
  return apart;
}

// The "warning: " line for the NIfTI-1 file `name` whose qform (`qform`, the
// matrix the reader uses) and sform (`sform`, both codes above 0) place its
// grid of `size` voxels apart beyond rounding; "" where they agree, or where
// the sform is not finite or singular (it places nothing then). The qform is
// used, as it always is where both are set: files written and results rely
// on it.
inline std::string QformSformApartWarning(const float qform[4][4], const float sform[4][4], const int size[3],
                                          const std::string& name) {
  kvrImageInfo s;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      if (!std::isfinite(sform[r][c])) return "";
      s.fImageToWorldMatrix[r][c] = sform[r][c];
    }
  if (SingularGrid(s)) return "";
  const PlacementsApart apart = PlacementDistance(qform, sform, size);
  if (!(apart.corners > apart.rounding)) return "";
  return "warning: " + name + ": its qform and sform place the image differently, up to " +
         FormatC("%.3g", apart.corners) + " mm apart at its corners (" +
         FormatC("%.3g", apart.centre > apart.rounding ? apart.centre : 0.0) +
         " mm at its centre); the qform is used, as it is wherever both are set (nibabel's affine and ITK take the "
         "sform, so they place the image and every result on its grid elsewhere); to have the sform used, write "
         "the file with qform code 0, or with its qform set to the sform (nibabel: img.set_qform(img.get_sform()))\n";
}

// Replaces the grid-to-world matrix of `info` (a non-singular one) by its
// nearest rotation times the lengths of its axes, which become the spacings on
// x, y and z: the conversion of a NIfTI-1 sform into a qform that nifticlib and
// nibabel make (axes normalised, then the nearest orthogonal matrix by polar
// decomposition). The grid point `anchor` (three grid coordinates) keeps its
// world position. The record is then held as quaternion, spacings and origin,
// as every copy of it rebuilds it; its iOrientationMethod is kept. A length
// within a relative 1e-5 of the spacing the record stated gives way to it.
// For a sheared matrix (ShearedGrid) returns the "warning: " line for the
// file `name`, whose matrix `noun` names ("sform", "orientation matrix"),
// with the largest distance in mm by which a corner of the grid's voxels
// moves; "" otherwise.
inline std::string SetNearestRotationGrid(kvrImageInfo& info, const float* anchor, const std::string& name,
                                          const std::string& noun) {
  const int method = info.iOrientationMethod;
  const bool sheared = ShearedGrid(info);
  const float stated[3] = {info.fSpacing[0], info.fSpacing[1], info.fSpacing[2]};
  float before[4][4];
  std::memcpy(before, info.fImageToWorldMatrix, sizeof(before));
  mat44 m;
  std::memcpy(m.m, before, sizeof(m.m));
  float dx = 1, dy = 1, dz = 1;
  nifti_mat44_to_quatern(m, &info.fQb, &info.fQc, &info.fQd, &info.fQx, &info.fQy, &info.fQz, &dx, &dy, &dz,
                         &info.fQf);
  const float lengths[3] = {dx, dy, dz};
  for (int i = 0; i < 3; ++i)
    info.fSpacing[i] = std::fabs(lengths[i] - stated[i]) <= 1e-5f * lengths[i] ? stated[i] : lengths[i];
  info.UpdateOrientationInfo(-2);
  // Keep the anchor's world position: move the offsets by its displacement.
  double shift[3];
  for (int r = 0; r < 3; ++r) {
    double was = before[r][3], now = info.fImageToWorldMatrix[r][3];
    for (int c = 0; c < 3; ++c) {
      was += static_cast<double>(before[r][c]) * anchor[c];
      now += static_cast<double>(info.fImageToWorldMatrix[r][c]) * anchor[c];
    }
    shift[r] = was - now;
  }
  if (shift[0] != 0 || shift[1] != 0 || shift[2] != 0) {
    info.fQx = static_cast<float>(info.fQx + shift[0]);
    info.fQy = static_cast<float>(info.fQy + shift[1]);
    info.fQz = static_cast<float>(info.fQz + shift[2]);
    info.UpdateOrientationInfo(-2);
  }
  double largest = 0;
  for (int corner = 0; corner < 8; ++corner) {
    double p[3];
    for (int i = 0; i < 3; ++i) p[i] = (corner >> i & 1) ? info.iSize[i] - 0.5 : -0.5;
    double d2 = 0;
    for (int r = 0; r < 3; ++r) {
      double d = static_cast<double>(before[r][3]) - info.fImageToWorldMatrix[r][3];
      for (int c = 0; c < 3; ++c) d += (static_cast<double>(before[r][c]) - info.fImageToWorldMatrix[r][c]) * p[c];
      d2 += d * d;
    }
    largest = std::max(largest, std::sqrt(d2));
  }
  info.iOrientationMethod = method;
  if (!sheared) return "";
  return "warning: " + name + ": the " + noun +
         " has a shear (axes not at right angles); it is read as its nearest rotation and spacings, which places "
         "voxel corners up to " + FormatC("%.3g", largest) + " mm from where the " + noun.substr(noun.rfind(' ') + 1) +
         " puts them\n";
}

// The header file of the NIfTI-1 pair named by `name` (extension "hdr" or
// "img", and a NIfTI-1 header: IsNifti1PairHeader); "" for any other name.
inline std::string Nifti1PairHeader(const std::string& name) {
  const std::string e = GetExtension(name);
  return (e == "hdr" || e == "img") && IsNifti1PairHeader(name) ? PairHeaderName(name) : std::string();
}

// Why the voxel file `img` of an image pair cannot be read when it does not
// exist: "its voxel file IMG is missing", with a note when only IMG.gz lies
// beside it (the voxels of a pair are read from the uncompressed file alone);
// empty when the name exists (whatever it is).
inline std::string MissingPairVoxelFile(const std::string& img) {
  struct stat st;
  if (img.empty() || ::stat(img.c_str(), &st) == 0) return "";
  std::string why = "its voxel file " + img + " is missing";
  if (::stat((img + ".gz").c_str(), &st) == 0)
    why += " (" + img + ".gz beside it is not read: the voxels of a pair are read from an uncompressed .img file)";
  return why;
}

// The files a reader of the image `name` may open: the name itself, for
// NIfTI-1 names the compressed or plain sibling, for an Analyze pair both the
// ".hdr" and the ".img" file.
inline std::vector<std::string> ImageFileNames(const std::string& name) {
  const std::string e = GetExtension(name);
  if (e == "nii.gz") return {name, name.substr(0, name.size() - 3)};
  if (e == "nii") return {name, name + ".gz"};
  if (e == "hdr" || e == "img") {
    const std::string stem = GetFileNameNoExtension(name);
    return {stem + ".hdr", stem + ".img"};
  }
  return {name};
}

// The name under which a writer builds the file `name` before renaming it
// into place: beside it, in the same folder and with the same image
// extension, so that `name` never holds a half-written image and an existing
// file survives a failed write. Names without a known image extension, and
// names that are links or special files (written through, as before), are
// written in place.
inline std::string TemporarySiblingName(const std::string& name) {
  const std::string::size_type slash = name.find_last_of('/');
  // The extension is matched in any case ("x.Nii" is saved as NIfTI-1 too);
  // the temporary name carries it in lower case, which nifticlib always
  // recognises, so the file ends up under exactly `name`.
  const std::string lower = str_get_lowercase(slash == std::string::npos ? name : name.substr(slash + 1));
  for (const char* e : {".nii.gz", ".nii", ".gipl"}) {
    const std::string ext(e);
    if (lower.size() >= ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0) {
      const std::string temporary = TemporaryNameBeside(name, ext);
      return temporary.empty() ? name : temporary;
    }
  }
  return name;
}

// The end of a writer that built its file under `temporary`: moves it to
// `name` (or hands it to the active result file set, which moves it with the
// other files of its result) and reports success when verbose; when the file
// was not written completely (or cannot be moved) prints an "error: " line and
// removes the temporary file (a name written in place, a link or a special
// file, is left where it is). Returns whether the image is complete.
inline bool FinishImageSave(bool written, const std::string& temporary, const std::string& name, int verbosity) {
  if (written && !kvrResultFileSet::Place(temporary, name)) written = false;
  if (!written) {
    std::cerr << "error: Save image " << name << " failed: the file could not be written completely\n";
    if (temporary != name) std::remove(temporary.c_str());
    return false;
  }
  if (verbosity > 0) std::cout << "success: Save image " << name << "\n";
  return true;
}

}  // namespace kvr
