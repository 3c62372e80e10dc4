#pragma once
// Metric factory: the one place that maps short metric names to metric classes.

#include <string>

class kvrMetricBase;

namespace kvr
{
// Points `metric` at a new metric of the class named by `name` (ASCII case
// ignored, no trimming): "ffdmi" and "mi" mutual information with volume
// constraints, "ffdnv" and "nv" the gradient-vector metric, "cc" correlation,
// "gd" root mean square. The new metric belongs to the caller; whatever
// `metric` pointed to before is not deleted. An unknown name gives
// "error: metric type <name in lower case> unrecognized!" and false, with the
// pointer unchanged.
bool NewMetricFromTypeName(kvrMetricBase*& metric, std::string name);
} // namespace kvr
