/*
 * Checks how a MuJoCo hand template is fitted to configured bone lengths and palm landmarks, and
 * how the result reaches the cache folder. The tests write a small template into a temporary
 * folder, build a config from YAML text, generate a staged model and, where the cache matters,
 * publish it. They then compare the XML text, the positions read back from it, the error messages
 * and the files left in the cache. Generation has to come before publication, and a generated
 * model that goes out of scope unpublished takes its staged file with it. GeneratorSetup points
 * VELMO_HOME at the temporary folder, so the cache under test starts out empty.
 */
#include "physics/dynamic_openxr_mjcf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <stdexcept>

#include "config/config_access.h"
#include "config/config_test_helpers.h"
#include "physics_test_support.h"
#include "test_support.h"

namespace velmo_test {
namespace {

namespace fs = std::filesystem;
using velmo::generate_dynamic_mujoco_model;
using velmo::Vec3;

// A small template of one side S: the index finger with three bones, the five
// palm bodies and one actuated joint, so that MuJoCo can load it too.
std::string hand_template(const std::string& s) {
  // A bone's length is stored twice: as the pos of the next body and as the end point of the
  // bone's own capsule. The proximal vector 0 0.03 0.04 has length 0.05, which gives round scale
  // factors, while the intermediate vector of length 1 lets a configured length show up digit for
  // digit.
  std::string t = R"(<mujoco model="dyn_S">
  <option gravity="0 0 0"/>
  <worldbody>
    <body name="S_palm">
      <body name="S_thumb_cmc_abduction_aux" pos="0.018 0.029 0.025">
        <geom name="S_thumb_metacarpal_collision" type="capsule" size="0.005" fromto="0 0 0 0 0 0.04"/>
        <body name="S_thumb_mcp_abduction_aux" pos="0 0 0.04"/>
      </body>
      <body name="S_index_metacarpal" pos="0.0016 0.021 0.015">
        <geom name="S_index_metacarpal_collision" type="capsule" size="0.005" fromto="0 0 0 -0.0126 0.0166 0.0709"/>
        <body name="S_index_mcp_abduction_aux" pos="-0.0126 0.0166 0.0709">
          <joint name="S_index_mcp" type="hinge" axis="1 0 0" range="-1 1"/>
          <geom name="S_index_proximal_collision" type="capsule" size="0.005" fromto="0 0 0 0 0.03 0.04"/>
          <body name="S_index_intermediate" pos="0 0.03 0.04">
            <geom name="S_index_intermediate_collision" type="capsule" size="0.004" fromto="0 0 0 0 0 1"/>
            <body name="S_index_distal" pos="0 0 1">
              <geom name="S_index_distal_collision" type="capsule" size="0.004" fromto="0 0 0 0 0 0.01"/>
              <body name="S_index_tip" pos="0 0 0.01"/>
            </body>
          </body>
        </body>
      </body>
      <body name="S_middle_metacarpal" pos="-0.002 0.007 0.016"/>
      <body name="S_ring_metacarpal" pos="-0.0005 -0.0065 0.016"/>
      <body name="S_little_cmc_opposition_aux" pos="0.0025 -0.019 0.015"/>
    </body>
  </worldbody>
  <actuator>
    <position name="S_index_mcp_act" joint="S_index_mcp" kp="1"/>
  </actuator>
</mujoco>
)";
  // Puts the side in place of the S_ prefix, so S_index_tip becomes right_index_tip. The model
  // name dyn_S has no underscore after its S and stays as it is.
  return std::regex_replace(t, std::regex("S_"), s + "_");
}

// Generates and publishes, as a simulation does once its model is loaded;
// returns the published path.
fs::path generate_and_publish(const fs::path& t, const velmo::Config& cfg,
                              const std::string& side) {
  // The result must stay alive until it is published, because its destruction removes a staged
  // file that was never published.
  velmo::GeneratedMujocoModel out = generate_dynamic_mujoco_model(t, cfg, side);
  velmo::publish_dynamic_mujoco_model(out);
  return out.path;
}

// The extra text continues the anthropometry mapping, so its keys need four leading spaces. A key
// that starts in the first column ends the mapping and becomes a top-level entry, which is how the
// stem test adds its own.
std::string dynamic_config(const std::string& extra) {
  return "hand:\n  type: dynamic_openxr_hand\n  anthropometry:\n    enabled: true\n" + extra;
}

// A hand resource folder and a cache home in one temporary folder.
struct GeneratorSetup {
  // Declared first because the two members below are initialised from its path; being destroyed
  // last, the folder also outlives the environment override.
  TempDir tmp;
  ScopedEnv home{"VELMO_HOME", (tmp.path() / "home").string()};
  // The folder the generator is expected to derive from VELMO_HOME. Tests compare returned paths
  // with it, so a change to the cache layout has to be repeated here.
  fs::path cache = tmp.path() / "home/glove/algorithms/cache/dynamic_openxr_hand";

  // The template goes into a folder beside the cache home, so it never appears in cache_files().
  fs::path write_template(const std::string& side, const std::string& text) {
    return write_file(tmp.path() / "models" / (side + ".xml"), text);
  }
  // Returns bare file names and includes leftover temporary files, which is how the tests notice
  // them. A cache folder that was never created counts as empty. Directory order is unspecified,
  // so a test expecting several entries would have to sort them.
  std::vector<fs::path> cache_files() const {
    std::vector<fs::path> files;
    if (fs::exists(cache))
      for (const auto& e : fs::directory_iterator(cache)) files.push_back(e.path().filename());
    return files;
  }
};

TEST(DynamicOpenxrMjcf, BoneLengthsRescaleBodyAndCapsuleOnly) {
  GeneratorSetup g;
  const std::string tmpl = hand_template("right");
  const fs::path t = g.write_template("right", tmpl);
  // Proximal 0.045 against the template's 0.05 is a factor of 0.9, turning 0 0.03 0.04 into 0
  // 0.027 0.036. The other two lengths exercise rounding and exponent form. The thumb has no
  // intermediate bone, so that entry must change nothing.
  velmo::Config cfg =
      config_from(dynamic_config("    fingers:\n      first:\n        proximal: 0.045\n"
                                 "        intermediate: 0.0123456789\n        distal: 0.00001\n"
                                 "      thumb:\n        intermediate: 0.5\n"));

  velmo::GeneratedMujocoModel out = generate_dynamic_mujoco_model(t, cfg, "right");
  ASSERT_TRUE(out.generated);
  // Without a bone config stem in the config, the file name starts with "default".
  EXPECT_EQ(out.path, g.cache / "default_right.xml");
  EXPECT_FALSE(out.identity.mark.empty());
  velmo::publish_dynamic_mujoco_model(out);

  // 6 significant digits in the general notation; every other byte stays.
  std::string expected = tmpl;
  expected = replaced(expected, R"(name="right_index_intermediate" pos="0 0.03 0.04")",
                      R"(name="right_index_intermediate" pos="0 0.027 0.036")");
  // The capsule must end where the next body begins, so its end point is scaled by the same
  // factor; its start stays at the origin.
  expected = replaced(expected, R"(fromto="0 0 0 0 0.03 0.04")", R"(fromto="0 0 0 0 0.027 0.036")");
  // The template vector has length 1, so the configured 0.0123456789 is written directly, rounded
  // to 0.0123457.
  expected = replaced(expected, R"(name="right_index_distal" pos="0 0 1")",
                      R"(name="right_index_distal" pos="0 0 0.0123457")");
  expected = replaced(expected, R"(fromto="0 0 0 0 0 1")", R"(fromto="0 0 0 0 0 0.0123457")");
  expected = replaced(expected, R"(name="right_index_tip" pos="0 0 0.01")",
                      R"(name="right_index_tip" pos="0 0 1e-05")");
  expected = replaced(expected, R"(fromto="0 0 0 0 0 0.01")", R"(fromto="0 0 0 0 0 1e-05")");
  // The mark is appended after the XML. Comparing the whole file shows that radii, joints, other
  // bodies and whitespace were left alone.
  EXPECT_EQ(read_file(out.path), expected + out.identity.mark);
  // Publication moves the staged file into place, so no temporary name may remain beside the final
  // one.
  EXPECT_EQ(g.cache_files(), std::vector<fs::path>{"default_right.xml"});
}

// The generated model waits in a temporary file of its own, the one the
// simulation loads, until it is published; one that is never published is
// removed, and the cache file is not touched.
TEST(DynamicOpenxrMjcf, StagedUntilPublished) {
  GeneratorSetup g;
  const fs::path t = g.write_template("right", hand_template("right"));
  velmo::Config cfg = config_from(dynamic_config("    fingers: {first: {proximal: 0.045}}\n"));
  // Stands for a file that another simulation has already published under the same name; staging
  // must not overwrite it.
  write_file(g.cache / "default_right.xml", "another simulation's");
  {
    velmo::GeneratedMujocoModel out = generate_dynamic_mujoco_model(t, cfg, "right");
    // Before publication the model has to be loaded from the staged file, since the final path may
    // hold different content.
    EXPECT_EQ(out.load_path(), out.staged);
    EXPECT_EQ(out.staged.parent_path(), g.cache);
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test;
    // the rest of the name varies.
    EXPECT_EQ(out.staged.filename().string().rfind("default_right.xml.tmp-", 0), 0u);
    const std::string text = read_file(out.staged);
    EXPECT_NE(text.find(R"(pos="0 0.027 0.036")"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - out.identity.mark.size()), out.identity.mark);
    EXPECT_EQ(read_file(g.cache / "default_right.xml"), "another simulation's");

    // Another generation gets another temporary file and another mark.
    velmo::GeneratedMujocoModel other = generate_dynamic_mujoco_model(t, cfg, "right");
    // Both results are alive here with the same template, config and side, so the distinct names
    // and marks can't come from differing input.
    EXPECT_NE(other.staged, out.staged);
    EXPECT_NE(other.identity.mark, out.identity.mark);
  }
  // Both results have gone out of scope unpublished, and their staged files with them.
  EXPECT_EQ(g.cache_files(), std::vector<fs::path>{"default_right.xml"});
  EXPECT_EQ(read_file(g.cache / "default_right.xml"), "another simulation's");
}

TEST(DynamicOpenxrMjcf, TemplateReturnedWhenNothingToFit) {
  // The configs differ in the reason for leaving the template alone: another hand type, no enabled
  // key, enabled set to false, and no applicable bone. A missing enabled key therefore counts as
  // off.
  const std::vector<std::string> configs = {
      "hand: {type: other_hand, anthropometry: {enabled: true, fingers: {first: {proximal: "
      "0.02}}}}",
      "hand: {type: dynamic_openxr_hand, anthropometry: {fingers: {first: {proximal: 0.02}}}}",
      "hand: {type: dynamic_openxr_hand, anthropometry: {enabled: false, fingers: {first: "
      "{proximal: 0.02}}}}",
      // Enabled, but only the thumb's intermediate bone, which does not exist.
      "hand: {type: dynamic_openxr_hand, anthropometry: {enabled: true, fingers: {thumb: "
      "{intermediate: 0.02}}, palm_layout: {enabled: false}}}",
  };
  for (const std::string& text : configs) {
    GeneratorSetup g;
    const fs::path t = g.write_template("right", hand_template("right"));
    const velmo::GeneratedMujocoModel out =
        generate_dynamic_mujoco_model(t, config_from(text), "right");
    EXPECT_FALSE(out.generated) << text;
    // The caller gets the template's own path and can load it directly, with no copy made in the
    // cache.
    EXPECT_EQ(out.path, t) << text;
    EXPECT_TRUE(g.cache_files().empty()) << text;
  }
}

TEST(DynamicOpenxrMjcf, EditErrors) {
  struct Case {
    std::string tmpl;
    std::string config;
    std::string message;
  };
  const std::string ok = hand_template("right");
  // Each entry pairs a template and a finger setting with the exact error text. In the last one
  // 1e308 is a finite double, but scaling the template's 0.01 bone to it takes a factor of 1e310,
  // beyond the double range of about 1.8e308.
  const std::vector<Case> cases = {
      {replaced(ok, R"(pos="0 0.03 0.04")", R"(pos="0 0 0")"), "first: {proximal: 0.02}",
       "Dynamic OpenXR XML has zero bone vector: right_index_intermediate"},
      {replaced(ok, R"(name="right_index_intermediate")", R"(name="renamed")"),
       "first: {proximal: 0.02}", "Dynamic OpenXR XML missing right_index_intermediate"},
      // The next element's pos must not be taken for the body's own.
      {replaced(ok, R"(name="right_index_intermediate" pos="0 0.03 0.04")",
                R"(name="right_index_intermediate")"),
       "first: {proximal: 0.02}", "Dynamic OpenXR XML missing attribute pos"},
      {replaced(ok, R"(fromto="0 0 0 0 0.03 0.04")", ""), "first: {proximal: 0.02}",
       "Dynamic OpenXR XML missing attribute fromto"},
      // A template that cannot be read is empty text.
      {"", "first: {proximal: 0.02}", "Dynamic OpenXR XML missing right_index_intermediate"},
      // Not finite, as configured or once applied to the template.
      {ok, "first: {intermediate: -.inf}",
       "Invalid dynamic OpenXR bone length: hand.anthropometry.fingers.first.intermediate"},
      {ok, "first: {proximal: .nan}",
       "Invalid dynamic OpenXR bone length: hand.anthropometry.fingers.first.proximal"},
      {ok, "first: {distal: 1e308}",
       "Invalid dynamic OpenXR bone length: hand.anthropometry.fingers.first.distal"},
  };
  for (const Case& c : cases) {
    GeneratorSetup g;
    // An empty template text means the file isn't written at all, so the generator is given a path
    // that doesn't exist.
    const fs::path t =
        c.tmpl.empty() ? g.tmp.path() / "missing.xml" : g.write_template("right", c.tmpl);
    velmo::Config cfg = config_from(dynamic_config("    fingers: {" + c.config + "}\n"));
    try {
      generate_dynamic_mujoco_model(t, cfg, "right");
      // ADD_FAILURE lets the loop go on to the remaining cases, where a fatal assertion would end
      // the test.
      ADD_FAILURE() << "expected: " << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // A failed edit must leave no staged file behind either.
    EXPECT_TRUE(g.cache_files().empty()) << c.message;
  }
}

TEST(DynamicOpenxrMjcf, SkinFilesBecomeAbsoluteAgainstTheTemplateFolder) {
  // Covers a relative path, a skin without a file, an absolute path, a path that climbs out of the
  // folder, and a geom whose file attribute must be ignored. The file attribute stands both before
  // and after name.
  std::string text =
      R"(<skin name="a" file="meshes/hand.skn"/><skin name="b"/>)"
      R"(<skin file="/abs/x.skn"/><skin file="../up/y.skn" name="c"/><geom file="meshes/g.stl"/>)";
  // The base is the folder of the template path, /models/hand, so ../up/y.skn becomes
  // /models/up/y.skn with the dots resolved.
  velmo::resolve_skin_file_paths(text, "/models/hand/right.xml");
  EXPECT_EQ(text, R"(<skin name="a" file="/models/hand/meshes/hand.skn"/><skin name="b"/>)"
                  R"(<skin file="/abs/x.skn"/><skin file="/models/up/y.skn" name="c"/>)"
                  R"(<geom file="meshes/g.stl"/>)");
}

TEST(DynamicOpenxrMjcf, AttributeSearchStaysInsideTheElementTag) {
  const std::string text =
      R"(<body name="b" quat="1 0 0 0"><geom name="g" pos="1 2 3"/></body><body name="c" pos="4 5)";
  // Body b has no pos of its own; the 1 2 3 belongs to the geom inside it, and returning that
  // would silently misplace the body.
  EXPECT_THROW(velmo::read_body_pos(text, "b"), std::runtime_error);
  // A value without a closing quote runs to the end of the text.
  const Vec3 c = velmo::read_body_pos(text, "c");
  EXPECT_EQ(c.x, 4.0);
  EXPECT_EQ(c.y, 5.0);
  // The text holds just two numbers, so the third component reads as zero.
  EXPECT_EQ(c.z, 0.0);

  // The array starts uninitialised, so the zero expected in v[2] has to be written by the call
  // itself. The input also has leading and repeated spaces and an exponent.
  double v[3];
  velmo::read_mjcf_numbers(" 1.5e-3  -2 x 7", v, 3);
  EXPECT_EQ(v[0], 1.5e-3);
  EXPECT_EQ(v[1], -2.0);
  EXPECT_EQ(v[2], 0.0);  // reading stops at the first item that is not a number
}

// A host's global locale may write and read a decimal comma.
TEST(DynamicOpenxrMjcf, NumberFormsIgnoreTheGlobalLocale) {
  GeneratorSetup g;
  const fs::path t = g.write_template("right", hand_template("right"));
  velmo::Config cfg = config_from(dynamic_config("    fingers: {first: {proximal: 0.045}}\n"));
  std::string text;
  {
    // The config is parsed before the comma locale takes effect, so the test covers the template's
    // numbers being read and the new ones written. A locale-dependent writer would produce 0,027,
    // and such a reader would stop at the 0 of 0.03.
    const ScopedCommaDecimal comma;
    text = read_file(generate_and_publish(t, cfg, "right"));
  }
  EXPECT_NE(text.find(R"(name="right_index_intermediate" pos="0 0.027 0.036")"), std::string::npos);
}

// Template in-palm coordinates of a landmark: the landmark along the palm
// axes built from the template's first, middle and little landmarks.
std::vector<double> in_palm(const Vec3& a, const Vec3& first, const Vec3& middle,
                            const Vec3& little) {
  auto dot = [](const Vec3& p, const Vec3& q) { return p.x * q.x + p.y * q.y + p.z * q.z; };
  // The palm's y axis points from the palm origin to the middle landmark.
  const Vec3 y = velmo::vec3_scale(middle, 1.0 / velmo::vec3_norm(middle));
  const Vec3 v = velmo::vec3_sub(first, little);
  // Subtracting the part of little-to-first that runs along y leaves a vector at right angles to
  // it. For y = (0, 1, 0) and v = (3, 1, 0) this gives (3, 0, 0), so x becomes (1, 0, 0). The
  // landmarks must not make v parallel to y, or the length divided by next would be zero.
  const Vec3 xr = velmo::vec3_sub(v, velmo::vec3_scale(y, dot(v, y)));
  const Vec3 x = velmo::vec3_scale(xr, 1.0 / velmo::vec3_norm(xr));
  // The offset out of the palm plane is dropped, matching the two values a landmark has in the
  // config.
  return {dot(a, x), dot(a, y)};
}

// Writes the block with the indentation dynamic_config() expects of its extra text. The number of
// values per landmark isn't checked, so the error test can pass three.
std::string landmarks_yaml(const std::vector<std::pair<std::string, std::vector<double>>>& l) {
  std::string out = "    palm_layout:\n      enabled: true\n      landmarks_m:\n";
  for (const auto& [key, v] : l) {
    out += "        " + key + ": [";
    for (std::size_t i = 0; i < v.size(); ++i)
      out += (i ? ", " : "") + velmo::config_double_text(v[i]);
    out += "]\n";
  }
  return out;
}

Vec3 pos_of(const std::string& text, const std::string& body) {
  return velmo::read_body_pos(text, body);
}

TEST(DynamicOpenxrMjcf, PalmLayoutMovesPalmBodiesOfTheSidesTable) {
  // The left table; its own landmarks in palm coordinates leave every palm
  // body in place, except where a metacarpal length moves the base point.
  const Vec3 thumb{-0.0179138016, 0.02917803824, 0.02529831976};
  const Vec3 first{0.0110399799606, 0.0373887937421, 0.0856473292338};
  const Vec3 first_base{-0.001557245036, 0.02107322961, 0.01478697266};
  const Vec3 middle{0.0163690540737, 0.00946093536779, 0.0857297262748};
  const Vec3 ring{0.00970092826314, -0.0132089553135, 0.0813390547869};
  const Vec3 little{-0.00228680375259, -0.0376494576257, 0.0752327396856};
  const auto in = [&](const Vec3& a) { return in_palm(a, first, middle, little); };

  GeneratorSetup g;
  const std::string tmpl = hand_template("left");
  const fs::path t = g.write_template("left", tmpl);
  // The distance from the metacarpal's base to the knuckle, about 0.0738, so the config below asks
  // for about 0.0838.
  const double template_metacarpal = velmo::vec3_norm(velmo::vec3_sub(first, first_base));
  const std::string fingers =
      "    fingers:\n      thumb: {metacarpal: 0.05}\n      first: {metacarpal: " +
      velmo::config_double_text(template_metacarpal + 0.01) + "}\n";
  // Feeding the table's own landmarks back in asks for no movement, which isolates the effect of
  // the metacarpal lengths.
  velmo::Config cfg =
      config_from(dynamic_config(fingers + landmarks_yaml({{"thumb_cmc", in(thumb)},
                                                           {"first_mcp", in(first)},
                                                           {"middle_mcp", in(middle)},
                                                           {"ring_mcp", in(ring)},
                                                           {"little_mcp", in(little)}})));
  const std::string text = read_file(generate_and_publish(t, cfg, "left"));

  // The thumb belongs in this list although its metacarpal length is configured: its landmark is
  // the base of that bone, so a new length moves what follows and not the palm body. The tolerance
  // leaves room for the six digits written to the file.
  for (const char* body : {"left_thumb_cmc_abduction_aux", "left_middle_metacarpal",
                           "left_ring_metacarpal", "left_little_cmc_opposition_aux"}) {
    const Vec3 before = pos_of(tmpl, body), after = pos_of(text, body);
    EXPECT_NEAR(after.x, before.x, 1e-6) << body;
    EXPECT_NEAR(after.y, before.y, 1e-6) << body;
    EXPECT_NEAR(after.z, before.z, 1e-6) << body;
  }
  // A metacarpal 0.01 longer than the template's moves the first finger's
  // palm body back by 0.01 along the metacarpal.
  const Vec3 run = velmo::vec3_scale(velmo::vec3_sub(first, first_base), 1.0 / template_metacarpal);
  const Vec3 before = pos_of(tmpl, "left_index_metacarpal");
  const Vec3 after = pos_of(text, "left_index_metacarpal");
  // The knuckle stays on its landmark, so the longer bone has to start further back, hence the
  // minus sign. With run about (0.171, 0.221, 0.960), the body goes from (0.0016, 0.021, 0.015) to
  // about (-0.0001, 0.0188, 0.0054).
  EXPECT_NEAR(after.x, before.x - 0.01 * run.x, 1e-6);
  EXPECT_NEAR(after.y, before.y - 0.01 * run.y, 1e-6);
  EXPECT_NEAR(after.z, before.z - 0.01 * run.z, 1e-6);
}

TEST(DynamicOpenxrMjcf, PalmLandmarkErrors) {
  GeneratorSetup g;
  const fs::path t = g.write_template("right", hand_template("right"));
  // The second case gives first_mcp alone and expects the complaint about thumb_cmc, so landmarks
  // can't be left out one by one. The values of the last case are finite as configured, but lie so
  // close to the largest double, about 1.8e308, that adding the two overflows.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {landmarks_yaml({{"thumb_cmc", {0.01, 0.02, 0.03}}}),
       "Dynamic OpenXR palm landmark must contain two values"},
      {landmarks_yaml({{"first_mcp", {0.01, 0.02}}}),
       "Config key was not found: hand.anthropometry.palm_layout.landmarks_m.thumb_cmc"},
      {landmarks_yaml({{"thumb_cmc", {std::nan(""), 0.02}}}),
       "Invalid dynamic OpenXR palm landmark: "
       "hand.anthropometry.palm_layout.landmarks_m.thumb_cmc"},
      {landmarks_yaml({{"thumb_cmc", {1.7e308, 1.7e308}}}),
       "Invalid dynamic OpenXR palm landmark: "
       "hand.anthropometry.palm_layout.landmarks_m.thumb_cmc"},
  };
  for (const auto& [yaml, message] : cases) {
    // The handler takes any std::exception, wider than the runtime_error expected in EditErrors,
    // because this test fixes only the message.
    try {
      generate_dynamic_mujoco_model(t, config_from(dynamic_config(yaml)), "right");
      ADD_FAILURE() << "expected: " << message;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  // One setup serves the whole loop, so this single check covers leftovers from each of the cases.
  EXPECT_TRUE(g.cache_files().empty());
}

TEST(DynamicOpenxrMjcf, PublishesUnderTheBoneConfigStem) {
  GeneratorSetup g;
  const fs::path t = g.write_template("left", hand_template("left"));
  // The stem is a top-level key of the config, so it follows the hand block without indentation.
  velmo::Config cfg = config_from(dynamic_config("    fingers: {first: {proximal: 0.045}}\n") +
                                  "__bone_config_stem__: wearer_01\n");
  // An earlier file under the same name must be replaced by publication, not kept or renamed.
  write_file(g.cache / "wearer_01_left.xml", "old");
  EXPECT_EQ(generate_and_publish(t, cfg, "left"), g.cache / "wearer_01_left.xml");
  EXPECT_NE(read_file(g.cache / "wearer_01_left.xml"), "old");
  EXPECT_EQ(g.cache_files(), std::vector<fs::path>{"wearer_01_left.xml"});

  // A stem that would leave the cache folder is refused before anything is written.
  velmo::Config escape = config_from(dynamic_config("    fingers: {first: {proximal: 0.045}}\n") +
                                     "__bone_config_stem__: ../x\n");
  EXPECT_THROW(generate_dynamic_mujoco_model(t, escape, "left"), std::runtime_error);
  // Joined to the cache folder, ../x would have put x_left.xml into the folder above it.
  EXPECT_FALSE(fs::exists(g.cache.parent_path() / "x_left.xml"));
}

TEST(DynamicOpenxrMjcf, RenameRetriedOnceThenTemporaryRemoved) {
  GeneratorSetup g;
  const fs::path t = g.write_template("right", hand_template("right"));
  velmo::Config cfg = config_from(dynamic_config("    fingers: {first: {proximal: 0.045}}\n"));
  const fs::path final_path = g.cache / "default_right.xml";

  // An empty folder in the way: the first rename fails, removing it succeeds,
  // the retry publishes.
  fs::create_directories(final_path);
  // A regular file can't be renamed onto a folder, so success here depends on the removal and the
  // second attempt.
  EXPECT_EQ(generate_and_publish(t, cfg, "right"), final_path);
  EXPECT_TRUE(fs::is_regular_file(final_path));

  // A folder that cannot be removed: both renames fail.
  fs::remove(final_path);
  // The file inside makes the folder non-empty, and a plain, non-recursive remove refuses such a
  // folder.
  write_file(final_path / "keep", "x");
  try {
    generate_and_publish(t, cfg, "right");
    FAIL() << "expected a publication error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot publish MuJoCo cache file: " + final_path.string());
  }
  // The one entry left is the blocking folder itself, which carries the final name. The staged
  // file is gone even though publication threw.
  EXPECT_EQ(g.cache_files(), std::vector<fs::path>{"default_right.xml"});
}

}  // namespace
}  // namespace velmo_test
