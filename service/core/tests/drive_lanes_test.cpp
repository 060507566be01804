// How a drive's requests share the driver workers: up to the cap at once, the rest queued for the
// workers of that drive, and the queue bounded.

#include "service/core/drive_lanes.hpp"

#include <gtest/gtest.h>

namespace {

drive_lanes::message msg(std::uint8_t tag) { return { tag }; }

TEST(DriveLanes, ADriveBeyondItsCapQueuesForItsOwnWorkers)
{
    drive_lanes lanes(2, 2);
    EXPECT_TRUE(lanes.admit(7, msg(1)));
    EXPECT_TRUE(lanes.admit(7, msg(2)));
    EXPECT_FALSE(lanes.admit(7, msg(3))) << "queued behind the drive's two workers";
    EXPECT_FALSE(lanes.admit(7, msg(4)));
    EXPECT_TRUE(lanes.admit(8, msg(9))) << "another drive is not held up";
    EXPECT_TRUE(lanes.admit(7, msg(5))) << "past the queue's bound the request is taken on at once";

    // The drive's workers take its queue in order, then let the drive go.
    EXPECT_EQ(lanes.next(7), msg(3));
    EXPECT_EQ(lanes.next(7), msg(4));
    EXPECT_EQ(lanes.next(7), std::nullopt);
    EXPECT_EQ(lanes.next(7), std::nullopt);
    EXPECT_TRUE(lanes.admit(7, msg(6))) << "below the cap again";
    EXPECT_FALSE(lanes.admit(7, msg(7)));
    EXPECT_EQ(lanes.next(8), std::nullopt);
    EXPECT_EQ(lanes.next(7), msg(7));
    EXPECT_EQ(lanes.next(7), std::nullopt);
    EXPECT_EQ(lanes.next(7), std::nullopt);
    EXPECT_EQ(lanes.next(7), std::nullopt) << "a drive with no request in hand";
    EXPECT_TRUE(lanes.admit(7, msg(8)));
    EXPECT_TRUE(lanes.admit(7, msg(8)));
}

} // namespace
