#pragma once
// Small helpers shared by the affine transformation tests; the files they
// write go in a kvrtest::ScratchDir.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "kvrImageDataT.h"
#include "kvrImageInfo.h"
#include "kvrScratchDir.h"

namespace affinetest
{
inline std::string ReadFile(const std::string& name)
{
    std::ifstream in(name.c_str(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const std::string& name, const std::string& text)
{
    std::ofstream out(name.c_str(), std::ios::binary | std::ios::trunc);
    out << text;
}

// The 16 numbers of the head pair's known map (head3d/t1_moved.truth.txt,
// t1 world -> t1_moved world), row by row; false when fewer are found.
template <class T>
inline bool ReadHeadTruth(T* m)
{
    std::ifstream in((std::string(KVR_DATA_DIR) + "/head3d/t1_moved.truth.txt").c_str());
    std::string line;
    int n = 0;
    while (n < 16 && std::getline(in, line))
    {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream s(line);
        for (int c = 0; c < 4 && n < 16; ++c)
            s >> m[n++];
    }
    return n == 16;
}

// Names of the regular entries of a directory.
inline std::set<std::string> ListDir(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

// Axis-aligned geometry: world = spacing * index + offset.
inline kvrImageInfo MakeInfo(int dim, const int* size, const float* spacing, const float* offset)
{
    kvrImageInfo info;
    info.iDimension = dim;
    for (int i = 0; i < 4; ++i)
    {
        info.iSize[i] = i < dim ? size[i] : 1;
        info.fSpacing[i] = i < dim ? spacing[i] : 1.0f;
    }
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            info.fImageToWorldMatrix[r][c] = (r == c) ? 1.0f : 0.0f;
    for (int i = 0; i < 3; ++i)
    {
        info.fImageToWorldMatrix[i][i] = i < dim ? spacing[i] : 1.0f;
        info.fImageToWorldMatrix[i][3] = offset[i];
    }
    info.UpdateOrientationInfo(3);
    return info;
}

// A zero image on the geometry of MakeInfo.
inline void MakeImage(kvrImageDataT<short>& image, int dim, const int* size, const float* spacing,
                      const float* offset)
{
    const kvrImageInfo info = MakeInfo(dim, size, spacing, offset);
    ASSERT_TRUE(image.NewImage(dim, size, spacing, &info));
}
} // namespace affinetest
