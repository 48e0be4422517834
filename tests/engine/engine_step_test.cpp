// vh_engine_step: the checks in their order with the text each writes and
// where, the output header, the selected side and what a failure leaves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/engine_step.h"
#include "engine_fixture.h"

namespace {

using namespace velmo_test;

// Stands in the thread's text before a failing step. Reading it back unchanged shows that a
// failure on a valid engine did not write there.
constexpr char kThreadMark[] = "options and out_engine are required";

// Where a failure's text went.
enum class Where { kThread, kEngine, kSide };

// One faulty call and its expected outcome. spoil edits a frame and an output that are otherwise
// accepted, so the failure comes from that edit. where decides what is left after a later good
// step: kEngine text stays, kSide text is cleared.
struct CheckCase {
  const char* what;
  std::function<void(vh_glove_frame&, vh_joint_output&)> spoil;
  vh_status status;
  const char* message;
  Where where;
};

// Gives each test an engine of its own, so the selected side, targets and error texts cannot leak
// between tests. The -99.0 in joints_ is a marker that shows whether a failed step touched the
// buffer.
class EngineStep : public BundledHandTest {
 protected:
  void SetUp() override {
    BundledHandTest::SetUp();
    engine_ = create_engine(bundled_system_config());
    // A fatal failure here returns from SetUp, and googletest then skips the test body, so the
    // joint count is not asked of an engine that was not created.
    ASSERT_TRUE(engine_);
    joints_.assign(vh_engine_joint_count(engine_.get()), -99.0);
  }

  // A successful step and target read: every text of the engine empty.
  void reset_texts() {
    // The two calls clear different texts: the good step the side's, the target read below the
    // engine's own.
    step(engine_.get(), glove_frame(VH_SIDE_RIGHT, 0.0, 0.3));
    vh_target_output target{};
    target.struct_size = sizeof(target);
    target.abi_version = VH_ABI_VERSION_MAJOR;
    // ASSERT returns from this helper, not from the test that called it.
    ASSERT_EQ(vh_engine_get_last_target(engine_.get(), &target), VH_STATUS_OK);
    ASSERT_STREQ(vh_engine_last_error(engine_.get()), "");
  }

  EnginePtr engine_;
  std::vector<double> joints_;
};

// Rows follow the order of the checks: sizes, versions, timestamp, side, required local tips,
// root, tip poses, buffer. Up to the side check no side has been chosen for the frame, so the text
// goes to the engine; after it, to the selected side. Rows with two faults prove the order,
// because the text of the earlier check must appear.
TEST_F(EngineStep, ChecksInOrderWithTheirTextAndWhereItGoes) {
  const std::vector<CheckCase> cases = {
      {"frame size", [](auto& f, auto&) { f.struct_size = sizeof(vh_glove_frame) - 1; },
       VH_STATUS_INVALID_ARGUMENT, "input or output struct_size is invalid", Where::kEngine},
      {"output size", [](auto&, auto& o) { o.struct_size = sizeof(vh_joint_output) - 1; },
       VH_STATUS_INVALID_ARGUMENT, "input or output struct_size is invalid", Where::kEngine},
      {"output size before frame version",
       [](auto& f, auto& o) {
         // The size text must win over the frame's version, so both struct sizes are judged before
         // either version.
         f.abi_version = 1;
         o.struct_size = 8;
       },
       VH_STATUS_INVALID_ARGUMENT, "input or output struct_size is invalid", Where::kEngine},
      {"frame version", [](auto& f, auto&) { f.abi_version = 3; }, VH_STATUS_ABI_VERSION_MISMATCH,
       "input or output ABI version does not match", Where::kEngine},
      {"output version", [](auto&, auto& o) { o.abi_version = 0; }, VH_STATUS_ABI_VERSION_MISMATCH,
       "input or output ABI version does not match", Where::kEngine},
      {"version before timestamp",
       [](auto& f, auto&) {
         // Without the version check coming first, the NaN would be reported as a timestamp that
         // is not finite.
         f.abi_version = 3;
         f.timestamp = kNaN;
       },
       VH_STATUS_ABI_VERSION_MISMATCH, "input or output ABI version does not match",
       Where::kEngine},
      {"timestamp NaN", [](auto& f, auto&) { f.timestamp = kNaN; }, VH_STATUS_INVALID_ARGUMENT,
       "input timestamp is not finite", Where::kEngine},
      {"timestamp infinite, before the side",
       [](auto& f, auto&) {
         // The timestamp is judged before the side, so a frame without a usable time cannot change
         // which side is selected.
         f.timestamp = kInf;
         f.side = 2;
       },
       VH_STATUS_INVALID_ARGUMENT, "input timestamp is not finite", Where::kEngine},
      {"side 2", [](auto& f, auto&) { f.side = 2; }, VH_STATUS_INVALID_ARGUMENT,
       "input hand side is invalid", Where::kEngine},
      {"side -1 before the mask", [](auto& f, auto&) { f.side = -1, f.local_tip_mask = 0; },
       VH_STATUS_INVALID_ARGUMENT, "input hand side is invalid", Where::kEngine},
      {"missing local tip", [](auto& f, auto&) { f.local_tip_mask = 31 & ~4u; },
       VH_STATUS_INVALID_ARGUMENT, "all configured local fingertip poses are required",
       Where::kSide},
      {"mask before root",
       [](auto& f, auto&) {
         // Mask 1 has only slot 0 present, and the root is bad as well. The missing tips are
         // reported, so the mask is judged before any pose value is read.
         f.local_tip_mask = 1;
         f.root.position[0] = kNaN;
       },
       VH_STATUS_INVALID_ARGUMENT, "all configured local fingertip poses are required",
       Where::kSide},
      {"root", [](auto& f, auto&) { f.root.rotation[4] = kInf; }, VH_STATUS_INVALID_ARGUMENT,
       "root pose contains a non-finite value", Where::kSide},
      {"local tip", [](auto& f, auto&) { f.local_tips[4].rotation[8] = kNaN; },
       VH_STATUS_INVALID_ARGUMENT, "local fingertip pose contains a non-finite value",
       Where::kSide},
      {"world tip flagged",
       [](auto& f, auto&) {
         // Mask 2 is bit 1, which flags the world pose of slot 1, the one spoiled here.
         f.world_tip_mask = 2;
         f.world_tips[1].position[2] = -kInf;
       },
       VH_STATUS_INVALID_ARGUMENT, "world fingertip pose contains a non-finite value",
       Where::kSide},
      // Finger by finger: "first" (world) comes before "middle" (local).
      {"first finger's world before the next finger's local",
       [](auto& f, auto&) {
         // Slot 1 has a bad world pose and slot 2 a bad local one. If all local poses were checked
         // before the world poses, the local text would appear instead.
         f.world_tip_mask = 2;
         f.world_tips[1].position[0] = kNaN;
         f.local_tips[2].position[0] = kNaN;
       },
       VH_STATUS_INVALID_ARGUMENT, "world fingertip pose contains a non-finite value",
       Where::kSide},
      {"null joints", [](auto&, auto& o) { o.joints = nullptr; }, VH_STATUS_OUTPUT_BUFFER_TOO_SMALL,
       "joint output buffer is too small", Where::kSide},
      {"short buffer", [](auto&, auto& o) { o.joint_capacity -= 1; },
       VH_STATUS_OUTPUT_BUFFER_TOO_SMALL, "joint output buffer is too small", Where::kSide},
  };
  for (const CheckCase& c : cases) {
    // The order of these two calls matters: reset_texts runs a good step, which empties the
    // thread's text, so the mark has to be set after it.
    reset_texts();
    mark_thread_text();
    vh_glove_frame frame = glove_frame(VH_SIDE_RIGHT, 1.0, 0.5);
    vh_joint_output output = joint_output(joints_);
    // Spoiled last, so that neither helper overwrites the fault.
    c.spoil(frame, output);
    EXPECT_EQ(vh_engine_step(engine_.get(), &frame, &output), c.status) << c.what;
    EXPECT_STREQ(vh_last_error(), kThreadMark) << c.what;
    EXPECT_STREQ(vh_engine_last_error(engine_.get()), c.message) << c.what;
    // A successful step clears the side's text but not the engine's own.
    step(engine_.get(), glove_frame(VH_SIDE_RIGHT, 2.0, 0.3));
    // For example, "side 2" still reads back its message here, while "root" reads back an empty
    // text.
    EXPECT_STREQ(vh_engine_last_error(engine_.get()), c.where == Where::kEngine ? c.message : "")
        << c.what;
    // The good step has also removed the mark that the failing step left alone.
    EXPECT_STREQ(vh_last_error(), "") << c.what;
  }
}

// A missing argument is reported on the thread even when the engine itself is valid, so callers
// have to read vh_last_error for this failure.
TEST_F(EngineStep, NullArgumentsWriteTheThreadOnly) {
  reset_texts();
  vh_glove_frame frame = glove_frame(VH_SIDE_RIGHT, 0.0, 0.5);
  vh_joint_output output = joint_output(joints_);
  // Each row has exactly one null, so each argument is shown to be required by itself.
  const struct {
    vh_engine engine;
    const vh_glove_frame* frame;
    vh_joint_output* output;
  } cases[] = {{nullptr, &frame, &output},
               {engine_.get(), nullptr, &output},
               {engine_.get(), &frame, nullptr}};
  for (const auto& c : cases) {
    EXPECT_EQ(vh_engine_step(c.engine, c.frame, c.output), VH_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(vh_last_error(), "engine, input, and output are required");
    // Still empty from reset_texts, also in the two rows that pass this engine in.
    EXPECT_STREQ(vh_engine_last_error(engine_.get()), "");
  }
}

// A caller whose buffer is too small still learns the needed size from joint_count, so the header
// must be filled in before the capacity is judged.
TEST_F(EngineStep, HeaderIsWrittenBeforeTheBufferCheck) {
  vh_glove_frame frame = glove_frame(VH_SIDE_LEFT, 4.25, 0.5);
  vh_joint_output output = joint_output(joints_);
  output.joint_capacity = 0;
  // An arbitrary marker: the step must leave the reserved field as the caller set it.
  output.reserved = 77;
  EXPECT_EQ(vh_engine_step(engine_.get(), &frame, &output), VH_STATUS_OUTPUT_BUFFER_TOO_SMALL);
  EXPECT_EQ(output.joint_count, joints_.size());
  // Exact comparison works because 4.25 has an exact binary form and the time is passed on
  // unchanged.
  EXPECT_EQ(output.timestamp, 4.25);
  EXPECT_EQ(output.side, VH_SIDE_LEFT);
  EXPECT_EQ(output.reserved, 77u);
  for (double j : joints_) EXPECT_EQ(j, -99.0);
}

TEST_F(EngineStep, UnconfiguredSlotsAndExtraMaskBitsAreIgnored) {
  vh_glove_frame frame = glove_frame(VH_SIDE_RIGHT, 0.0, 0.5);
  // All 32 bits are set, though there are five tip slots. Bits without a slot must not cause a
  // failure.
  frame.local_tip_mask = 0xFFFFFFFFu;
  frame.world_tip_mask = 31;
  // Mask 31 flags all five world tips, so each gets a finite pose copied from its local tip.
  for (int i = 0; i < 5; ++i) frame.world_tips[i] = frame.local_tips[i];
  vh_joint_output output = joint_output(joints_);
  EXPECT_EQ(vh_engine_step(engine_.get(), &frame, &output), VH_STATUS_OK)
      << vh_engine_last_error(engine_.get());
  for (double j : joints_) EXPECT_TRUE(std::isfinite(j));

  // Three configured fingers: NaN in the other two slots is never looked at.
  EnginePtr three = create_engine(variant("retargeting: {finger_order: [thumb, first, middle]}\n"));
  ASSERT_TRUE(three);
  vh_glove_frame partial = glove_frame(VH_SIDE_RIGHT, 0.0, 0.5);
  // Mask 7 is bits 0 to 2, exactly the three configured fingers.
  partial.local_tip_mask = 7;
  // Mask 24 is bits 3 and 4. It flags the infinite world pose in slot 4, so the step succeeds
  // because the slot is not configured, not because the flag is missing.
  partial.world_tip_mask = 24;
  partial.local_tips[3].position[0] = kNaN;
  partial.world_tips[4].rotation[0] = kInf;
  // Sized by this engine's own joint count, since joints_ was sized for another configuration.
  std::vector<double> joints(vh_engine_joint_count(three.get()));
  vh_joint_output out3 = joint_output(joints);
  EXPECT_EQ(vh_engine_step(three.get(), &partial, &out3), VH_STATUS_OK)
      << vh_engine_last_error(three.get());
}

// Once the side value is accepted, the frame's side becomes the one that the error and target
// queries answer for, whether or not the step goes on to succeed.
TEST_F(EngineStep, AFrameSelectsItsSideEvenWhenALaterCheckFails) {
  vh_target_output target{};
  target.struct_size = sizeof(target);
  target.abi_version = VH_ABI_VERSION_MAJOR;
  step(engine_.get(), glove_frame(VH_SIDE_RIGHT, 0.0, 0.3));
  ASSERT_EQ(vh_engine_get_last_target(engine_.get(), &target), VH_STATUS_OK);
  EXPECT_EQ(target.side, VH_SIDE_RIGHT);

  vh_glove_frame left = glove_frame(VH_SIDE_LEFT, 1.0, 0.3);
  // An empty mask fails right after the side check, the earliest failure that comes after the
  // selection.
  left.local_tip_mask = 0;
  vh_joint_output output = joint_output(joints_);
  EXPECT_EQ(vh_engine_step(engine_.get(), &left, &output), VH_STATUS_INVALID_ARGUMENT);
  // The queries now address the left side, which has no targets yet.
  EXPECT_STREQ(vh_engine_last_error(engine_.get()),
               "all configured local fingertip poses are required");
  EXPECT_EQ(vh_engine_get_last_target(engine_.get(), &target), VH_STATUS_INVALID_ARGUMENT);
  // The failed read replaces the mask message with its own.
  EXPECT_STREQ(vh_engine_last_error(engine_.get()), "native engine has no target frame yet");

  step(engine_.get(), glove_frame(VH_SIDE_LEFT, 2.0, 0.3));
  ASSERT_EQ(vh_engine_get_last_target(engine_.get(), &target), VH_STATUS_OK);
  EXPECT_EQ(target.side, VH_SIDE_LEFT);
  // The time is that of the good left frame; the rejected one at 1.0 left no target behind.
  EXPECT_EQ(target.timestamp, 2.0);
}

// Shows why reset_texts needs a target read: a good step alone leaves the engine's own text
// standing.
TEST_F(EngineStep, EngineTextSurvivesASuccessfulStepUntilATargetRead) {
  vh_glove_frame frame = glove_frame(VH_SIDE_RIGHT, 0.0, 0.3);
  // Side 7 is refused before a side is selected, so the message belongs to the engine.
  frame.side = 7;
  vh_joint_output output = joint_output(joints_);
  EXPECT_EQ(vh_engine_step(engine_.get(), &frame, &output), VH_STATUS_INVALID_ARGUMENT);
  step(engine_.get(), glove_frame(VH_SIDE_RIGHT, 1.0, 0.3));
  EXPECT_STREQ(vh_engine_last_error(engine_.get()), "input hand side is invalid");
  vh_target_output target{};
  target.struct_size = sizeof(target);
  target.abi_version = VH_ABI_VERSION_MAJOR;
  EXPECT_EQ(vh_engine_get_last_target(engine_.get(), &target), VH_STATUS_OK);
  EXPECT_STREQ(vh_engine_last_error(engine_.get()), "");
}

TEST_F(EngineStep, FramesWithoutATimeOrWithTargetsThatAreNotFiniteChangeNothing) {
  // A twin engine that never sees the failing frames shows what the first
  // would do next had it not seen them either.
  EnginePtr twin = create_engine(bundled_system_config());
  ASSERT_TRUE(twin);
  vh_target_output target{};
  target.struct_size = sizeof(target);
  target.abi_version = VH_ABI_VERSION_MAJOR;
  // Both engines take the same first frame, so they start the comparison from equal state.
  for (vh_engine e : {engine_.get(), twin.get()}) step(e, glove_frame(VH_SIDE_RIGHT, 0.0, 0.3));

  // Thumb and first finger tips at the two ends of the double range: every
  // pose is finite, their distance is not, and neither is the pinch target.
  vh_glove_frame far_apart = glove_frame(VH_SIDE_RIGHT, 0.1, 0.3);
  // Each value is below the double limit of about 1.8e308 and passes the pose checks, but their
  // difference of 2e308 overflows to infinity.
  far_apart.local_tips[0].position[0] = -1e308;
  far_apart.local_tips[1].position[0] = 1e308;
  // A left frame on purpose: if the side were taken before the time is checked, the target read
  // below would address the left side.
  vh_glove_frame left_without_time = glove_frame(VH_SIDE_LEFT, -kInf, 0.3);
  const struct {
    const char* what;
    const vh_glove_frame* frame;
    vh_status status;
    const char* message;
  } cases[] = {
      {"timestamp", &left_without_time, VH_STATUS_INVALID_ARGUMENT,
       "input timestamp is not finite"},
      {"targets", &far_apart, VH_STATUS_INTERNAL_ERROR,
       "engine step computed a non-finite fingertip target for finger: first"},
  };
  for (const auto& c : cases) {
    std::vector<double> joints(joints_.size(), -99.0);
    vh_joint_output output = joint_output(joints);
    EXPECT_EQ(vh_engine_step(engine_.get(), c.frame, &output), c.status) << c.what;
    EXPECT_STREQ(vh_engine_last_error(engine_.get()), c.message) << c.what;
    // The failure in computing targets comes late in the step, yet it too must leave the joint
    // buffer unwritten.
    EXPECT_EQ(joints, std::vector<double>(joints_.size(), -99.0)) << c.what;
    // The right side stays selected, with the targets of the last good step.
    ASSERT_EQ(vh_engine_get_last_target(engine_.get(), &target), VH_STATUS_OK) << c.what;
    EXPECT_EQ(target.side, VH_SIDE_RIGHT) << c.what;
    // Still 0.0 and not 0.1, so the target that overflowed did not replace the stored one.
    EXPECT_EQ(target.timestamp, 0.0) << c.what;
  }
  const vh_glove_frame next = glove_frame(VH_SIDE_RIGHT, 0.2, 0.6);
  // Exact equality is intended: any trace of the failing frames in the state carried between steps
  // could shift the result away from the twin's.
  EXPECT_EQ(step(engine_.get(), next), step(twin.get(), next));
}

// Shape error is compared first, and the residual decides only when the shapes are within a small
// margin. The rows bracket that margin: a difference of 0.5e-9 counts as equal, 2e-9 does not. An
// equal candidate is not better, so the earlier best stays.
TEST(SolveComparison, ToleranceRule) {
  const struct {
    double shape, residual;  // candidate, against a best of shape 0.05, residual 1.0
    bool better;
  } cases[] = {
      {0.05, 1.0 - 2e-9, true},     // equal shape, residual lower by more than the margin
      {0.05, 1.0 - 0.5e-9, false},  // residual lower, but within the margin
      {0.05 - 2e-9, 5.0, true},     // shape lower by more than the margin, whatever the residual
      {0.05 + 2e-9, 0.0, false},    // shape higher by more than the margin never wins
      {0.05 + 0.5e-9, 1.0 - 2e-9, true},  // shape within the margin: the residual decides
      {0.05, 1.0, false},
  };
  velmo::EvaluatedSolve best;
  best.shape_error = 0.05;
  best.residual_norm = 1.0;
  for (const auto& c : cases) {
    velmo::EvaluatedSolve candidate;
    candidate.shape_error = c.shape;
    candidate.residual_norm = c.residual;
    EXPECT_EQ(velmo::is_better_solve(candidate, best), c.better) << c.shape << " " << c.residual;
  }
}

TEST(SolveComparison, JointVectorsClose) {
  using V = std::vector<double>;
  // The tolerance grows with the size of the value: a difference of 1e-5 passes at 1.0, while near
  // zero 5e-9 passes and 2e-8 fails.
  EXPECT_TRUE(velmo::joint_vectors_close(V{1.0, 0.0}, V{1.0 + 1e-5, 5e-9}));
  EXPECT_FALSE(velmo::joint_vectors_close(V{1.0, 0.0}, V{1.0, 2e-8}));
  // Different lengths give false, not an error.
  EXPECT_FALSE(velmo::joint_vectors_close(V{1.0}, V{1.0, 0.0}));
  // NaN is not close even to itself, so a vector holding one does not match.
  EXPECT_FALSE(velmo::joint_vectors_close(V{kNaN}, V{kNaN}));
  EXPECT_TRUE(velmo::joint_vectors_close(V{}, V{}));
}

}  // namespace
