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

// Job start empties the box and clears what must not carry into the next job
// (position, power, the timing run, the engraving run, the Canvas); modal
// codes, feeds and header parameters carry over.
TEST(JobState, StartJobClearsOnlyWhatAJobMustNotInherit) {
    resetJobState();
    job.line.posX = 3;
    job.line.posY = 4;
    job.line.power = 500;
    job.line.engraveRunOpen = true;
    job.line.absoluteMode = true;
    job.line.motionCode = 1;
    job.line.feed[1] = 1200;
    job.header.rm = 2;
    job.totalTime = 7;
    job.totalLines = 9;
    job.runPoints.points = 1;  // an open run
    job.canvas.reset(new uint8_t[4]);
    job.grayCanvas = true;
    startJob();
    EXPECT_GT(job.bounds.minX, job.bounds.maxX);
    EXPECT_GT(job.bounds.minY, job.bounds.maxY);
    EXPECT_EQ(job.line.posX, 0);
    EXPECT_EQ(job.line.posY, 0);
    EXPECT_EQ(job.line.power, 0);
    EXPECT_FALSE(job.line.engraveRunOpen);
    EXPECT_EQ(job.totalTime, 0);
    EXPECT_EQ(job.totalLines, 0);
    EXPECT_TRUE(job.runPoints.empty());
    EXPECT_EQ(job.canvas, nullptr);
    EXPECT_FALSE(job.grayCanvas);
    EXPECT_TRUE(job.measuringPass);
    EXPECT_TRUE(job.line.absoluteMode);
    EXPECT_EQ(job.line.motionCode, 1);
    EXPECT_EQ(job.line.feed[1], 1200);
    EXPECT_EQ(job.header.rm, 2);
}
