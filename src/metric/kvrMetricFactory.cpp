/*
 * Maps a metric name, lowercased, to a newly allocated metric of the matching class, testing whole
 * names in a fixed chain. The first match wins.
 */
#include "kvrMetricFactory.h"

#include <iostream>

#include "kvrMetricCC.h"
#include "kvrMetricMIConstraint.h"
#include "kvrMetricNV.h"
#include "kvrMetricRMS.h"
#include "kvrStringUtils.h"

namespace kvr
{
bool NewMetricFromTypeName(kvrMetricBase*& metric, std::string name)
{
    // Lowercasing works on the by-value copy, so the caller's string is untouched.
    kvr::case_lower(name);
    if (name == "ffdmi" || name == "mi")
        metric = new kvrMetricMIConstraint();
    else if (name == "ffdnv" || name == "nv")
        metric = new kvrMetricNV();
    else if (name == "cc")
        metric = new kvrMetricCC();
    else if (name == "gd")
        metric = new kvrMetricRMS();
    else
    {
        std::cerr << "error: metric type " << name << " unrecognized!\n";
        return false;
    }
    return true;
}
} // namespace kvr
