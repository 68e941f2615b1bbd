#include <gtest/gtest.h>

#include "base/jobState.h"

TEST(JobState, LoadValues) {
    resetJobState();
    EXPECT_EQ(job.scale, 10.0);
    EXPECT_EQ(job.density, 100.0);
    EXPECT_EQ(job.header.powerFactor, 0.10000000149011612);
    EXPECT_EQ(job.header.rm, 1.0);
    EXPECT_FALSE(job.drawMode);
    EXPECT_FALSE(job.line.absoluteMode);
    EXPECT_EQ(job.bounds.minX, 0.0);
    EXPECT_EQ(job.bounds.maxY, 0.0);
    EXPECT_EQ(job.canvas, nullptr);
    EXPECT_TRUE(job.runPoints.empty());
}
