#pragma once
// Fixed capacities of the registration record.

namespace kvr {

// Registration levels held by the per-level settings (index 0..19).
constexpr int REG_MAX_LEVELS = 20;
// Metric slots: index 0 the main metric, 1..9 those of the extra image pairs.
constexpr int REG_MAX_METRICS = 10;
// Extra image pairs (pair k lives at array index k-1, k = 1..9).
constexpr int REG_MAX_OTHER_PAIRS = REG_MAX_METRICS - 1;
// Local regions of the locally affine set-ups.
constexpr int REG_MAX_LOCAL_REGIONS = 256;

}  // namespace kvr
