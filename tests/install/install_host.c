/* A host built against an installed velmo_hand (CMake package or pkg-config):
 * creates an engine of the bundled hand and one with physics from the
 * installed resource tree and steps each once.
 *
 *   install_host RESOURCE_ROOT VERSION
 *
 * Exits 0 when every call succeeds and the library reports VERSION. */
#include <stdio.h>
#include <string.h>

#include <velmo_hand.h>

static vh_string_view text(const char* s) {
  vh_string_view v = {s, s ? strlen(s) : 0};
  return v;
}

/* One open right hand: every fingertip straight ahead of the wrist. */
static vh_glove_frame open_hand(void) {
  static const double tips[VH_FINGER_COUNT][3] = {{0.09, 0.05, -0.02},
                                                  {0.17, 0.03, 0.0},
                                                  {0.18, 0.0, 0.0},
                                                  {0.17, -0.02, 0.0},
                                                  {0.15, -0.04, 0.0}};
  static const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  vh_glove_frame frame;
  memset(&frame, 0, sizeof frame);
  frame.struct_size = sizeof frame;
  frame.abi_version = VH_ABI_VERSION_MAJOR;
  frame.timestamp = 1.0;
  frame.side = VH_SIDE_RIGHT;
  frame.local_tip_mask = 0x1f;
  memcpy(frame.root.rotation, identity, sizeof identity);
  for (int i = 0; i < VH_FINGER_COUNT; ++i) {
    memcpy(frame.local_tips[i].position, tips[i], sizeof tips[i]);
    memcpy(frame.local_tips[i].rotation, identity, sizeof identity);
  }
  return frame;
}

/* Steps `engine` once; 0 on success. */
static int step_once(vh_engine engine, const char* what) {
  double joints[64];
  vh_joint_output out;
  memset(&out, 0, sizeof out);
  out.struct_size = sizeof out;
  out.abi_version = VH_ABI_VERSION_MAJOR;
  out.joint_capacity = 64;
  out.joints = joints;
  const vh_glove_frame frame = open_hand();
  if (vh_engine_step(engine, &frame, &out) != VH_STATUS_OK) {
    fprintf(stderr, "install_host: %s step failed: %s\n", what, vh_engine_last_error(engine));
    return 1;
  }
  printf("%s: %llu joints, %s %.4f rad\n", what, (unsigned long long)out.joint_count,
         vh_engine_joint_name(engine, 0), joints[0]);
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: install_host RESOURCE_ROOT VERSION\n");
    return 2;
  }
  if (strcmp(vh_library_version(), argv[2]) != 0) {
    fprintf(stderr, "install_host: library version %s, package version %s\n", vh_library_version(),
            argv[2]);
    return 1;
  }
  vh_sdk_options sdk_options = {sizeof sdk_options, VH_ABI_VERSION_MAJOR, text(argv[1])};
  vh_sdk sdk = NULL;
  if (vh_sdk_create(&sdk_options, &sdk) != VH_STATUS_OK) {
    fprintf(stderr, "install_host: %s\n", vh_last_error());
    return 1;
  }
  int failed = 0;
  vh_engine engine = NULL;
  if (vh_sdk_create_engine(sdk, text("dynamic_openxr_hand"), text(NULL), &engine) != VH_STATUS_OK) {
    fprintf(stderr, "install_host: %s\n", vh_sdk_last_error(sdk));
    failed = 1;
  } else {
    failed |= step_once(engine, "kinematics");
    vh_engine_destroy(engine);
  }

  /* The physics variant finds its MuJoCo models in the installed tree too. */
  char config[4096];
  snprintf(config, sizeof config, "%s/hands/dynamic_openxr_hand/dynamic_openxr_hand_physics.yaml",
           argv[1]);
  vh_engine_options options = {sizeof options, VH_ABI_VERSION_MAJOR, text(config), text(NULL)};
  vh_engine physics = NULL;
  if (vh_engine_create(&options, &physics) != VH_STATUS_OK) {
    fprintf(stderr, "install_host: %s\n", vh_last_error());
    failed = 1;
  } else {
    failed |= step_once(physics, "physics");
    vh_engine_destroy(physics);
  }
  vh_sdk_destroy(sdk);
  printf("velmo_hand %s\n", vh_library_version());
  return failed;
}
