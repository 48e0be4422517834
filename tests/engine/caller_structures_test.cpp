/*
 * Tests the small conversions and checks between the plain C structures of the interface and the
 * engine's own types, along with the lookup of finger names. Values are converted and compared
 * exactly, and poses also make the round trip back to the C form. Bad input is reported in
 * different ways: the finger functions throw std::runtime_error with a fixed text, the side
 * lookups return an empty optional, and the pose and header checks return a bool or a status. The
 * tests share no state, so they can run in any order.
 */
#include "engine/caller_structures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Order = std::vector<std::string>;

TEST(FingerTable, IndexIsExactAndCaseSensitive) {
  const char* names[] = {"thumb", "first", "middle", "ring", "little"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(velmo::finger_index(names[i]), i);
  // Near misses: wrong case, empty, a trailing space, and "index", which is not accepted because
  // that finger is called "first" here.
  for (const char* bad : {"Thumb", "", "thumb ", "index"}) {
    try {
      velmo::finger_index(bad);
      // Reached only when the call did not throw, which would otherwise pass unnoticed.
      ADD_FAILURE() << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("retargeting.finger_order contains unsupported finger: ") + bad);
    }
  }
}

// Each finger sets the bit of its finger_index, whatever its place in the list: little, thumb and
// ring give 16 + 1 + 8 = 25.
TEST(FingerMask, MasksOfValidOrders) {
  const struct {
    Order order;
    std::uint32_t mask;
  } cases[] = {
      {{"thumb", "first", "middle", "ring", "little"}, 31u},
      {{"thumb"}, 1u},
      {{"first", "thumb"}, 3u},
      {{"little", "thumb", "ring"}, 25u},
  };
  for (const auto& c : cases) EXPECT_EQ(velmo::finger_mask(c.order), c.mask);
}

TEST(FingerMask, ErrorsInOrderOfPrecedence) {
  const std::string unsupported = "retargeting.finger_order contains unsupported finger: ";
  const std::string duplicate = "retargeting.finger_order contains duplicate finger: ";
  const std::string thumb = "retargeting.finger_order must be non-empty and contain thumb";
  const struct {
    Order order;
    std::string message;
  } cases[] = {
      {{}, thumb},
      {{"first", "middle"}, thumb},
      {{"Thumb", "first"}, unsupported + "Thumb"},
      {{"thumb", "first", "first"}, duplicate + "first"},
      // Along the list, whichever problem comes first wins; the thumb test is last.
      {{"first", "first", "palm"}, duplicate + "first"},
      {{"palm", "first", "first"}, unsupported + "palm"},
      {{"first", "first"}, duplicate + "first"},
  };
  // The last row also lacks a thumb, yet must report the duplicate, since the thumb test waits
  // until the list has been walked.
  for (const auto& c : cases) {
    try {
      velmo::finger_mask(c.order);
      ADD_FAILURE() << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(CallerPose, ConvertsRowMajorBothWays) {
  vh_pose in;
  for (int i = 0; i < 3; ++i) in.position[i] = 0.1 * (i + 1);
  // Nine distinct values make a transposed matrix show up: row 1, column 2 must be 15, where a
  // transposed read would give 17.
  for (int i = 0; i < 9; ++i) in.rotation[i] = 10.0 + i;
  const velmo::Pose pose = velmo::pose_from_caller(in);
  EXPECT_EQ(pose.position.x, in.position[0]);
  EXPECT_EQ(pose.position.y, in.position[1]);
  EXPECT_EQ(pose.position.z, in.position[2]);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(pose.rotation(r, c), 10.0 + 3 * r + c);
  }
  const vh_pose back = velmo::pose_to_caller(pose);
  // Compares raw bytes, so a field added to vh_pose must also be filled above, or it would hold
  // indeterminate bytes.
  EXPECT_EQ(std::memcmp(&back, &in, sizeof in), 0);
}

TEST(CallerPose, FiniteOnlyWhenAllTwelveDoublesAre) {
  vh_pose zero{};
  // An all-zero matrix is no rotation but still passes, as only finiteness is checked.
  EXPECT_TRUE(velmo::is_finite_pose(zero));
  const double bad[] = {std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  for (double value : bad) {
    for (int slot = 0; slot < 12; ++slot) {
      vh_pose pose{};
      // Slots 0 to 2 are the position and 3 to 11 the rotation, so slot 7 is rotation[4].
      double* doubles = slot < 3 ? &pose.position[slot] : &pose.rotation[slot - 3];
      *doubles = value;
      EXPECT_FALSE(velmo::is_finite_pose(pose)) << "slot " << slot << " value " << value;
    }
  }
}

TEST(CallerText, NullDataIsEmptyAndSizeBoundsTheText) {
  EXPECT_TRUE(velmo::view_from_caller(vh_string_view{nullptr, 5}).empty());
  EXPECT_EQ(velmo::view_from_caller(vh_string_view{"left hand", 4}), "left");
  const std::string owned = "glove";
  const vh_string_view out = velmo::view_to_caller(owned);
  // The same pointer means no copy was made, so the view is good only while the string lives
  // unchanged.
  EXPECT_EQ(out.data, owned.data());
  EXPECT_EQ(out.size, 5u);
}

TEST(CallerSide, ValuesAndNames) {
  EXPECT_EQ(velmo::side_name(VH_SIDE_RIGHT), "right");
  EXPECT_EQ(velmo::side_name(VH_SIDE_LEFT), "left");
  EXPECT_FALSE(velmo::side_name(2).has_value());
  EXPECT_FALSE(velmo::side_name(-1).has_value());
  EXPECT_EQ(velmo::side_value("right"), VH_SIDE_RIGHT);
  EXPECT_EQ(velmo::side_value("left"), VH_SIDE_LEFT);
  EXPECT_FALSE(velmo::side_value("Left").has_value());
}

TEST(HeaderCheck, SizeFirstThenVersion) {
  // The last row is wrong in both fields and must report the size. The size is a minimum, so 1103
  // fails and 2048 passes, but the version must match exactly.
  const struct {
    std::uint32_t size;
    std::uint32_t version;
    vh_status status;
  } cases[] = {
      {1104, 2, VH_STATUS_OK},
      {2048, 2, VH_STATUS_OK},  // a newer caller's larger structure
      {1103, 2, VH_STATUS_INVALID_ARGUMENT},
      {0, 2, VH_STATUS_INVALID_ARGUMENT},
      {1104, 1, VH_STATUS_ABI_VERSION_MISMATCH},
      {1104, 3, VH_STATUS_ABI_VERSION_MISMATCH},
      {16, 7, VH_STATUS_INVALID_ARGUMENT},
  };
  for (const auto& c : cases) {
    vh_glove_frame frame{};
    frame.struct_size = c.size;
    frame.abi_version = c.version;
    EXPECT_EQ(velmo::check_header(frame), c.status) << c.size << " " << c.version;
  }
}

}  // namespace
