#pragma once
// A LAS file of one point, as the viewer writes one: the viewer refuses a LAS file that holds no
// point before any job, so a test that only needs "a LAS file" writes this one.
#include "point_viewer/files/LasFile.h"

#include <gtest/gtest.h>

#include <string>

namespace pollenar::tanktest {

inline void WriteOnePointLas(const std::string& path)
{
    pollenar::LasFile las;
    pollenar::LasExtent extent;
    extent.minX = extent.maxX = 1.0f;
    extent.minY = extent.maxY = 2.0f;
    extent.minZ = extent.maxZ = 3.0f;
    ASSERT_TRUE(las.OpenWrite(path, extent));
    ASSERT_TRUE(las.WritePoint(1.0, 2.0, 3.0, 400.0f, false, 0.0, 0.0, false));
    ASSERT_TRUE(las.Close());
}

}  // namespace pollenar::tanktest
