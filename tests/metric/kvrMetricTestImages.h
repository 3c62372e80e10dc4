#pragma once
// Small images and set-up helpers shared by the metric tests.

#include <functional>
#include <string>

#include "kvrImageDataT.h"
#include "kvrImageInfo.h"

namespace kvrtest
{
// An axis-aligned image with voxel 0 at the world origin; pixel (x, y, z, t)
// takes value(x, y, z, t).
inline void MakeImage(kvrImageDataT<short>& image, int dim, const int* size, const float* spacing,
                      const std::function<short(int, int, int, int)>& value)
{
    kvrImageInfo info;
    int s[4] = {1, 1, 1, 1};
    float sp[4] = {1, 1, 1, 1};
    for (int i = 0; i < dim; ++i)
    {
        s[i] = size[i];
        sp[i] = spacing[i];
    }
    image.NewImage(dim, s, sp, &info);
    for (int t = 0; t < s[3]; ++t)
        for (int z = 0; z < s[2]; ++z)
            for (int y = 0; y < s[1]; ++y)
                for (int x = 0; x < s[0]; ++x)
                    image.SetPixelByGreyscale(x, y, z, t, value(x, y, z, t));
}

inline std::string HeadImage(const char* name) { return std::string(KVR_DATA_DIR) + "/head3d/" + name; }
} // namespace kvrtest
