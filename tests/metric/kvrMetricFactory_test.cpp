// Metrics created by name.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kvrMetricBase.h"
#include "kvrMetricFactory.h"

namespace
{
TEST(MetricFactory, NamesInAnyCaseCreateTheirClasses)
{
    const struct
    {
        const char* name;
        const char* type;
    } table[] = {
        {"mi", "_MIBase_MI__MI__CNST_"}, {"MI", "_MIBase_MI__MI__CNST_"}, {"Mi", "_MIBase_MI__MI__CNST_"},
        {"FFDmi", "_MIBase_MI__MI__CNST_"}, {"nv", "_NV__FFD_"},         {"FFDNV", "_NV__FFD_"},
        {"cc", "_CC_"},                     {"CC", "_CC_"},              {"gd", "_RMS__FFD_"},
        {"GD", "_RMS__FFD_"},
    };
    for (const auto& row : table)
    {
        kvrMetricBase* metric = nullptr;
        ASSERT_TRUE(kvr::NewMetricFromTypeName(metric, row.name)) << row.name;
        // Ownership is taken at once, so the metric is deleted even when a later check fails.
        std::unique_ptr<kvrMetricBase> owned(metric);
        ASSERT_NE(metric, nullptr);
        EXPECT_EQ(metric->GetMetricType(), row.type) << row.name;
    }
}

TEST(MetricFactory, UnknownNamesLeaveThePointer)
{
    // Names with surrounding spaces, the empty name and other unknown names are all refused.
    for (const char* name : {"ssd", " cc", "", "SSD", "mi "})
    {
        // A sentinel address that is compared but never dereferenced; failure must leave it
        // unchanged.
        kvrMetricBase* metric = reinterpret_cast<kvrMetricBase*>(0x1234);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(kvr::NewMetricFromTypeName(metric, name));
        std::string lower = name;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The error message quotes the name in lower case.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: metric type " + lower + " unrecognized!\n");
        EXPECT_EQ(metric, reinterpret_cast<kvrMetricBase*>(0x1234));
    }
}
} // namespace
