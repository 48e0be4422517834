/*
 * Checks how a URDF template is turned into a fitted copy in the cache folder, from the bone
 * lengths and palm landmarks of a configuration. The first group of tests writes a small synthetic
 * template into a temporary tree, generates from it and compares text, so that edits outside the
 * intended origins show up. The second group runs on the bundled templates of both sides and loads
 * the results with Pinocchio, measuring bones and landmarks from the computed frames. Both groups
 * share the fixture that points VELMO_HOME at a temporary folder, which must be in place before
 * anything is generated.
 */
#include "hand_model/dynamic_openxr_urdf.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <console_bridge/console.h>
#include <cmath>
#include <functional>
#include <locale>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>
#include <pinocchio/parsers/urdf.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "hand_model/openxr_anthropometry.h"
#include "test_support.h"

namespace velmo {
namespace {

using velmo_test::read_file;
using velmo_test::replaced;
using velmo_test::ScopedEnv;
using velmo_test::TempDir;
using velmo_test::write_file;
namespace fs = std::filesystem;

// Builds a minimal joint block whose only xyz is that of its origin; the cases pass malformed xyz
// text through it as well, so nothing is validated here.
std::string joint(const std::string& name, const std::string& xyz) {
  return "  <joint name=\"" + name + "\" type=\"revolute\">\n    <origin rpy=\"0 0 0\" xyz=\"" +
         xyz + "\"/>\n  </joint>\n";
}

// The classic locale keeps the decimal point a point, and twelve digits keep the rounding far
// below the 1e-7 tolerance used when palm joints are compared.
std::string xyz_text(const Vec3& v) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out.precision(12);
  out << v.x << " " << v.y << " " << v.z;
  return out.str();
}

// A right template with the joints the cases edit. The bone joint carries an
// axis xyz before its origin, which must never be touched.
std::string right_template() {
  // The index joint's origin (0, 0.03, 0.04) is 0.05 long, a 3-4-5 triangle, so scaled results are
  // short exact decimals. One mesh belongs to the right side and one to the left, to show that
  // only the generated side's references are rewritten.
  std::string text =
      "<?xml version=\"1.0\"?>\n<robot name=\"fixture\">\n"
      "  <link name=\"palm\"><visual><geometry><mesh filename=\"../meshes/right/palm.stl\"/>"
      "</geometry></visual></link>\n"
      "  <link name=\"mirror\"><visual><geometry><mesh filename=\"../meshes/left/palm.stl\"/>"
      "</geometry></visual></link>\n"
      "  <joint name=\"right_index_pip_flexion\" type=\"revolute\">\n"
      "    <axis xyz=\"1 0 0\"/>\n"
      "    <origin rpy=\"0 0 0\" xyz=\"0 0.03 0.04\"/>\n"
      "    <parent link=\"a\"/>\n  </joint>\n" +
      joint("right_thumb_ip_flexion", "0.01 0 0") + joint("right_index_mcp_abduction", "0 0.05 0") +
      joint("right_thumb_mcp_abduction", "0 0 0.04");
  const char* palm[] = {"right_thumb_cmc_abduction", "right_index_metacarpal_fixed",
                        "right_middle_metacarpal_fixed", "right_ring_cmc_cup",
                        "right_little_cmc_opposition"};
  const auto& table = palm_landmark_table("right");
  // The palm joints start at the table's own base points, so the template agrees with the table
  // from which the palm edits are worked out. The names above must stay in table order: thumb,
  // index, middle, ring, little.
  for (std::size_t i = 0; i < 5; ++i) text += joint(palm[i], xyz_text(table[i].base));
  return text + "</robot>\n";
}

// The configuration in which the template's own palm landmarks are given.
std::string identity_landmarks(const std::string& side) {
  // Projects each landmark onto the palm's x and y axes by dot products, giving the two values a
  // configuration holds. The component along z is not written, since the configuration has no
  // place for it. Seventeen digits let each double survive the trip through text unchanged.
  const auto& table = palm_landmark_table(side);
  const PalmAxes axes = template_palm_axes(table);
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out.precision(17);
  for (const PalmLandmarkTemplate& entry : table) {
    const Vec3& a = entry.landmark;
    out << "        " << entry.landmark_key << ": ["
        << a.x * axes.x.x + a.y * axes.x.y + a.z * axes.x.z << ", "
        << a.x * axes.y.x + a.y * axes.y.y + a.z * axes.y.z << "]\n";
  }
  return out.str();
}

// Reading stops at the first token that is not a number, so malformed text gives a short vector
// and empty text an empty one. Callers therefore check for a size of 3 before indexing.
std::vector<double> numbers(const std::string& text) {
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  std::vector<double> out;
  for (double v; in >> v;) out.push_back(v);
  return out;
}

// The xyz value of a joint's origin in a URDF text.
std::string origin_xyz(const std::string& text, const std::string& name) {
  // The closing quote in the search text keeps a longer joint name from matching. Starting the xyz
  // search at the origin tag skips an axis xyz written before it, and the 5 steps over the
  // characters of xyz=". The joint must have an origin with an xyz; only a missing joint is
  // reported, as an empty string.
  const std::size_t at = text.find("<joint name=\"" + name + "\"");
  if (at == std::string::npos) return "";
  const std::size_t value = text.find("xyz=\"", text.find("<origin", at)) + 5;
  return text.substr(value, text.find('"', value) - value);
}

// Gives each test its own home folder and resource tree. Member order matters: home_ must exist
// before env_ takes its path, and is destroyed after env_; likewise tree_ comes before resources_,
// which is built from it.
class DynamicUrdf : public ::testing::Test {
 protected:
  DynamicUrdf() : env_("VELMO_HOME", home_.path().string()) {}

  fs::path cache_dir() const { return home_ / "glove/algorithms/cache/dynamic_openxr_hand"; }

  // Files in the cache folder (none when it does not exist).
  std::vector<std::string> cache_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    // When the folder cannot be opened, ec is set in the loop's initialiser and the condition
    // fails at once, so no exception is thrown and the list stays empty.
    for (fs::directory_iterator it(cache_dir(), ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename());
    return names;
  }

  fs::path write_template(const std::string& text, const std::string& side = "right") {
    return write_file(resources_ / "pinocchio" / (side + ".urdf"), text);
  }

  // The anthropometry text is pasted directly below its key, so its lines must be indented by four
  // spaces to become children of that key.
  static Config config(const std::string& anthropometry,
                       const std::string& type = "dynamic_openxr_hand") {
    return Config(YAML::Load("hand:\n  type: " + type + "\n  anthropometry:\n" + anthropometry));
  }

  // Reads resources_ at the time of the call, so a test that changes it must do so before both
  // write_template and generate.
  fs::path generate(const std::string& anthropometry, const std::string& side = "right") {
    return generate_dynamic_openxr_urdf(resources_ / "pinocchio" / (side + ".urdf"),
                                        config(anthropometry), side);
  }

  TempDir home_;
  ScopedEnv env_;
  TempDir tree_;
  fs::path resources_ = tree_ / "hands/dynamic_openxr_hand/resources";
};

// Four ways of asking for nothing: another hand type, no enabled key, enabled set to false, and
// enabled with no bone and no active palm layout. Each must return the template's own path and
// write no cache file. An empty configuration is different and must throw.
TEST_F(DynamicUrdf, TemplateUnchangedWhenNothingIsAsked) {
  const fs::path tpl = write_template(right_template());
  const std::string bone = "    fingers: {first: {proximal: 0.045}}\n";
  EXPECT_EQ(generate_dynamic_openxr_urdf(tpl, config("    enabled: true\n" + bone, "other_hand"),
                                         "right"),
            tpl);
  EXPECT_EQ(generate(bone), tpl);
  EXPECT_EQ(generate("    enabled: false\n" + bone), tpl);
  EXPECT_EQ(generate("    enabled: true\n    palm_layout: {enabled: false}\n"), tpl);
  EXPECT_TRUE(cache_files().empty());
  EXPECT_THROW(generate_dynamic_openxr_urdf(tpl, Config(), "right"), std::out_of_range);
}

TEST_F(DynamicUrdf, BoneLengthsEditOnlyTheOriginXyz) {
  const std::string tpl_text = right_template();
  write_template(tpl_text);
  // The thumb's intermediate bone is ignored (the template has no joint for it).
  const fs::path out = generate(
      "    enabled: true\n"
      "    fingers:\n"
      "      first: {proximal: 0.045}\n"
      "      thumb: {proximal: 0.02, intermediate: 0.5}\n");
  EXPECT_EQ(out, cache_dir() / "default_right.urdf");
  // The index bone goes from 0.05 to 0.045, a factor of 0.9, so 0.03 becomes 0.027 and 0.04
  // becomes 0.036. The thumb bone doubles from 0.01 to 0.02. Comparing the whole text proves that
  // the axis, the other joints and the left mesh reference are untouched.
  std::string expected = replaced(tpl_text, "xyz=\"0 0.03 0.04\"", "xyz=\"0 0.027 0.036\"");
  expected = replaced(expected, "xyz=\"0.01 0 0\"", "xyz=\"0.02 0 0\"");
  expected = replaced(expected, "\"../meshes/right/",
                      "\"" + (resources_ / "meshes/right").generic_string() + "/");
  EXPECT_EQ(read_file(out), expected);
  EXPECT_EQ(cache_files(), std::vector<std::string>{"default_right.urdf"});
}

TEST_F(DynamicUrdf, FileNamedAfterStemAndSideAndOverwritten) {
  const std::string left =
      replaced(right_template(), "right_index_pip_flexion", "left_index_pip_flexion");
  const fs::path tpl = write_template(left, "left");
  auto cfg = [](const char* length) {
    Config c = config(std::string("    enabled: true\n    fingers: {first: {proximal: ") + length +
                      "}}\n");
    config_set_string(c, "__bone_config_stem__", "wearer_01");
    return c;
  };
  const fs::path first = generate_dynamic_openxr_urdf(tpl, cfg("0.045"), "left");
  const fs::path second = generate_dynamic_openxr_urdf(tpl, cfg("0.1"), "left");
  EXPECT_EQ(first, cache_dir() / "wearer_01_left.urdf");
  EXPECT_EQ(second, first);
  EXPECT_EQ(origin_xyz(read_file(second), "left_index_pip_flexion"), "0 0.06 0.08");
  EXPECT_EQ(cache_files(), std::vector<std::string>{"wearer_01_left.urdf"});
}

TEST_F(DynamicUrdf, ErrorTable) {
  // One failing input: how to alter the template, the configuration to apply, and the expected
  // exception kind and message. The kind defaults to a runtime error; conversion cases leave the
  // message empty because its text comes from yaml-cpp and is not compared.
  struct Case {
    const char* what;
    std::function<std::string(std::string)> edit_template;
    std::string anthropometry;
    std::string message;
    enum { kRuntime, kMissingKey, kConversion } kind = kRuntime;
  };
  const auto same = [](std::string t) { return t; };
  // Returns an edit that swaps the complete index joint block for the replacement; the 9 covers
  // the closing tag and its newline. An empty replacement removes the joint.
  const auto pip = [](const std::string& replacement) {
    return [replacement](std::string t) {
      const std::size_t from = t.find("  <joint name=\"right_index_pip_flexion\"");
      const std::size_t to = t.find("</joint>\n", from) + 9;
      return t.replace(from, to - from, replacement);
    };
  };
  const std::string on = "    enabled: true\n";
  const std::string pip_length = on + "    fingers: {first: {proximal: 0.045}}\n";
  const std::string palm = on + "    palm_layout:\n      enabled: true\n";
  const std::string frame = "      coordinate_frame: wrist_x_toward_index_y_toward_middle\n";
  const std::string landmarks = "      landmarks_m:\n" + identity_landmarks("right");
  // `landmarks` with the list of `key` replaced by `values`.
  const auto with_landmark = [&](const std::string& key, const std::string& values) {
    // Works on a copy of the landmark text and replaces everything from the key to the end of its
    // line, leaving the other landmarks valid so that only the chosen one can fail.
    std::string text = landmarks;
    const std::size_t at = text.find(key + ": [");
    return text.replace(at, text.find('\n', at) - at, key + ": " + values);
  };
  // The following joint's origin must never stand in for a missing one.
  const std::string next = "  <joint name=\"next\"><origin xyz=\"1 1 1\"/></joint>\n";
  // Cases fall into damaged joints, unusable lengths, unusable landmarks and unsupported palm
  // frames. The overflow cases use finite inputs: applying 1e308 to the 0.05 bone needs a factor
  // of 2e309, beyond the double range of about 1.8e308, so checking the configured number alone
  // would not be enough.
  const std::vector<Case> cases = {
      {"missing joint", pip(""), pip_length,
       "Dynamic OpenXR URDF is missing joint: right_index_pip_flexion"},
      {"longer name only", pip(joint("right_index_pip_flexion2", "0 0 1")), pip_length,
       "Dynamic OpenXR URDF is missing joint: right_index_pip_flexion"},
      {"joint without origin",
       pip("  <joint name=\"right_index_pip_flexion\"><axis xyz=\"1 0 0\"/></joint>\n" + next),
       pip_length, "Dynamic OpenXR joint has no origin: right_index_pip_flexion"},
      {"self-closing joint",
       pip("  <joint name=\"right_index_pip_flexion\" type=\"fixed\"/>\n" + next), pip_length,
       "Dynamic OpenXR joint has no origin: right_index_pip_flexion"},
      {"origin without xyz",
       pip("  <joint name=\"right_index_pip_flexion\"><origin rpy=\"0 0 0\"/>"
           "<axis xyz=\"0 1 0\"/></joint>\n"),
       pip_length, "Dynamic OpenXR joint origin has no xyz: right_index_pip_flexion"},
      {"xyz inside another attribute only",
       pip("  <joint name=\"right_index_pip_flexion\"><origin note='xyz=\"1 2 3\"' "
           "rpy=\"0 0 0\"/></joint>\n"),
       pip_length, "Dynamic OpenXR joint origin has no xyz: right_index_pip_flexion"},
      {"xyz of two numbers", pip(joint("right_index_pip_flexion", "0 0.03")), pip_length,
       "Dynamic OpenXR joint origin has no xyz: right_index_pip_flexion"},
      {"xyz not numbers", pip(joint("right_index_pip_flexion", "0 abc 0.04")), pip_length,
       "Dynamic OpenXR joint origin has no xyz: right_index_pip_flexion"},
      {"zero template bone", pip(joint("right_index_pip_flexion", "0 0 0")), pip_length,
       "Invalid dynamic OpenXR bone length: hand.anthropometry.fingers.first.proximal"},
      {"zero length", same, on + "    fingers: {first: {proximal: 0}}\n",
       "Invalid dynamic OpenXR bone length: hand.anthropometry.fingers.first.proximal"},
      {"negative length", same, on + "    fingers: {thumb: {proximal: -0.01}}\n",
       "Invalid dynamic OpenXR bone length: hand.anthropometry.fingers.thumb.proximal"},
      {"NaN length", same, on + "    fingers: {first: {proximal: .nan}}\n",
       "Invalid dynamic OpenXR bone length: hand.anthropometry.fingers.first.proximal"},
      // Not finite, as configured or once applied to the template: refused before a file is
      // written, instead of writing inf or nan coordinates.
      {"infinite length", same, on + "    fingers: {first: {proximal: .inf}}\n",
       "Invalid dynamic OpenXR bone length: hand.anthropometry.fingers.first.proximal"},
      {"length overflowing the bone", same, on + "    fingers: {first: {proximal: 1e308}}\n",
       "Invalid dynamic OpenXR bone length: hand.anthropometry.fingers.first.proximal"},
      {"infinite metacarpal", same,
       palm + frame + landmarks + "    fingers: {little: {metacarpal: -.inf}}\n",
       "Invalid dynamic OpenXR bone length: hand.anthropometry.fingers.little.metacarpal"},
      {"NaN landmark", same, palm + frame + with_landmark("ring_mcp", "[.nan, 0.08]"),
       "Invalid dynamic OpenXR palm landmark: hand.anthropometry.palm_layout.landmarks_m.ring_mcp"},
      {"infinite landmark", same, palm + frame + with_landmark("thumb_cmc", "[0.02, -.inf]"),
       "Invalid dynamic OpenXR palm landmark: "
       "hand.anthropometry.palm_layout.landmarks_m.thumb_cmc"},
      {"landmark overflowing the palm", same,
       palm + frame + with_landmark("little_mcp", "[1.7e308, 1.7e308]"),
       "Invalid dynamic OpenXR palm landmark: "
       "hand.anthropometry.palm_layout.landmarks_m.little_mcp"},
      {"length not a number", same, on + "    fingers: {first: {proximal: long}}\n", "",
       Case::kConversion},
      {"palm without frame", same, palm + landmarks,
       "Unsupported dynamic OpenXR palm coordinate frame"},
      {"palm in another frame", same, palm + "      coordinate_frame: palm_xy\n" + landmarks,
       "Unsupported dynamic OpenXR palm coordinate frame"},
      {"landmark of three numbers", same,
       palm + frame + "      landmarks_m: {thumb_cmc: [0, 0, 0]}\n",
       "Dynamic OpenXR palm landmark must contain two values: "
       "hand.anthropometry.palm_layout.landmarks_m.thumb_cmc"},
      {"landmark missing", same, palm + frame + "      landmarks_m: {first_mcp: [0, 0]}\n",
       "Config key was not found: hand.anthropometry.palm_layout.landmarks_m.thumb_cmc",
       Case::kMissingKey},
      {"palm joint missing",
       [](std::string t) { return replaced(t, "right_ring_cmc_cup", "right_ring_cmc"); },
       palm + frame + landmarks, "Dynamic OpenXR palm joint is invalid: right_ring_cmc_cup"},
      {"palm joint xyz unreadable",
       [](std::string t) {
         // Overwrites the first character of the origin's value, leaving the joint and its xyz
         // present but unreadable as a number.
         const std::size_t at = t.find("xyz=\"", t.find("right_little_cmc_opposition")) + 5;
         return t.replace(at, 1, "x");
       },
       palm + frame + landmarks,
       "Dynamic OpenXR palm joint is invalid: right_little_cmc_opposition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the cache before each case, so that the emptiness check at the end speaks for this
    // case alone.
    fs::remove_all(cache_dir());
    write_template(c.edit_template(right_template()));
    try {
      generate(c.anthropometry);
      ADD_FAILURE() << "no error";
    } catch (const std::out_of_range& e) {
      // The order of the handlers matters for the next two: YAML::BadConversion derives from
      // std::runtime_error and would be caught by the general handler if that came first.
      // std::out_of_range is a logic error and overlaps with neither.
      EXPECT_EQ(c.kind, Case::kMissingKey);
      EXPECT_EQ(e.what(), c.message);
    } catch (const YAML::BadConversion&) {
      EXPECT_EQ(c.kind, Case::kConversion);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.kind, Case::kRuntime);
      EXPECT_EQ(e.what(), c.message);
    }
    // A refused configuration must leave neither a result nor a temporary file behind.
    EXPECT_TRUE(cache_files().empty());
  }
}

TEST_F(DynamicUrdf, PalmLayoutMovesPalmJointsToTheLandmarks) {
  const std::string tpl_text = right_template();
  write_template(tpl_text);
  const std::string palm =
      "    enabled: true\n    palm_layout:\n      enabled: true\n"
      "      coordinate_frame: wrist_x_toward_index_y_toward_middle\n      landmarks_m:\n" +
      identity_landmarks("right");
  const auto& table = palm_landmark_table("right");
  const char* joints[] = {"right_thumb_cmc_abduction", "right_index_metacarpal_fixed",
                          "right_middle_metacarpal_fixed", "right_ring_cmc_cup",
                          "right_little_cmc_opposition"};

  // The template's own landmarks keep every palm joint where it is.
  const std::string kept = read_file(generate(palm));
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(joints[i]);
    const std::vector<double> v = numbers(origin_xyz(kept, joints[i]));
    ASSERT_EQ(v.size(), 3u);
    EXPECT_NEAR(v[0], table[i].base.x, 1e-7);
    EXPECT_NEAR(v[1], table[i].base.y, 1e-7);
    EXPECT_NEAR(v[2], table[i].base.z, 1e-7);
  }

  // A metacarpal length moves the landmark along its bone first; the palm
  // joint then makes up the difference, and the thumb ignores metacarpals.
  const std::string moved = read_file(
      generate(palm + "    fingers: {first: {metacarpal: 0.06}, thumb: {metacarpal: 0.03}}\n"));
  // Here a is the landmark and b the palm joint, both from the table. Setting the metacarpal to
  // 0.06 puts the landmark at start, on the line from b through a; shifting the joint by a - start
  // brings it back to a. If the run were 0.08 long, the factor would be 0.75 and the joint would
  // move by a quarter of the run.
  const Vec3 a = table[1].landmark, b = table[1].base;
  const Vec3 run = vec3_sub(a, b);
  const Vec3 start = vec3_add(b, vec3_scale(run, 0.06 / vec3_norm(run)));
  const Vec3 expected = vec3_add(b, vec3_sub(a, start));
  const std::vector<double> v = numbers(origin_xyz(moved, joints[1]));
  ASSERT_EQ(v.size(), 3u);
  EXPECT_NEAR(v[0], expected.x, 1e-7);
  EXPECT_NEAR(v[1], expected.y, 1e-7);
  EXPECT_NEAR(v[2], expected.z, 1e-7);
  // The bone itself is scaled as well: the fixture's 0.05 origin becomes 0.06 in the same
  // direction. The palm shift above still follows the table's run, not this origin.
  EXPECT_EQ(origin_xyz(moved, "right_index_mcp_abduction"), "0 0.06 0");
  // Compared as text, so the thumb's metacarpal length must not alter even the last digit of its
  // palm joint.
  EXPECT_EQ(origin_xyz(moved, joints[0]), origin_xyz(kept, joints[0]));
}

TEST_F(DynamicUrdf, MeshReferencesBecomeAbsoluteAndEscaped) {
  // The folder name holds characters that XML reserves. It must be set before the template is
  // written, because the absolute mesh path is derived from the template's location.
  resources_ = tree_ / "odd & <name>/resources";
  write_template(right_template());
  const std::string text =
      read_file(generate("    enabled: true\n    fingers: {first: {proximal: 0.045}}\n"));
  const std::string folder =
      (tree_ / "odd &amp; &lt;name&gt;/resources/meshes/right").generic_string();
  EXPECT_NE(text.find("filename=\"" + folder + "/palm.stl\""), std::string::npos) << text;
  EXPECT_NE(text.find("filename=\"../meshes/left/palm.stl\""), std::string::npos);
}

TEST_F(DynamicUrdf, NumbersIgnoreTheProcessLocale) {
  write_template(right_template());
  std::string text;
  {
    // Under a decimal comma, locale-dependent parsing could stop at the point in 0.03, and writing
    // could produce 0,027. The scope covers reading the template, the arithmetic and the output;
    // the result is checked after it ends.
    const velmo_test::ScopedCommaDecimal comma;
    EXPECT_NO_THROW(
        text = read_file(generate("    enabled: true\n    fingers: {first: {proximal: 0.045}}\n")));
  }
  EXPECT_EQ(origin_xyz(text, "right_index_pip_flexion"), "0 0.027 0.036");
}

TEST(OpenXrAnthropometry, PalmTablesAreMirrorsWithOrthonormalAxes) {
  const auto& right = palm_landmark_table("right");
  const auto& left = palm_landmark_table("left");
  // Comparing addresses shows that a side name other than "right", here "other", selects the very
  // same left table instead of failing.
  EXPECT_EQ(&palm_landmark_table("other"), &left);
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(right[i].landmark_key);
    EXPECT_STREQ(right[i].landmark_key, left[i].landmark_key);
    for (const auto& [r, l] :
         {std::pair{right[i].landmark, left[i].landmark}, std::pair{right[i].base, left[i].base}}) {
      // The sides mirror across the x = 0 plane: x changes sign while y and z stay. The tolerance
      // allows for small differences between the two tables.
      EXPECT_NEAR(r.x, -l.x, 1e-6);
      EXPECT_NEAR(r.y, l.y, 1e-6);
      EXPECT_NEAR(r.z, l.z, 1e-6);
    }
  }
  const PalmAxes axes = template_palm_axes(right);
  const auto dot = [](const Vec3& p, const Vec3& q) { return p.x * q.x + p.y * q.y + p.z * q.z; };
  // Unit length and right angles are what make the dot products in these tests valid coordinates,
  // and let a point be rebuilt as a sum of scaled axes.
  EXPECT_NEAR(dot(axes.x, axes.x), 1.0, 1e-12);
  EXPECT_NEAR(dot(axes.y, axes.y), 1.0, 1e-12);
  EXPECT_NEAR(dot(axes.x, axes.y), 0.0, 1e-12);
  EXPECT_NEAR(dot(axes.z, axes.x), 0.0, 1e-12);
  EXPECT_NEAR(dot(axes.z, axes.y), 0.0, 1e-12);
  // y toward the middle landmark, x toward the index side.
  EXPECT_NEAR(dot(axes.y, right[2].landmark), vec3_norm(right[2].landmark), 1e-12);
  EXPECT_GT(dot(axes.x, vec3_sub(right[1].landmark, right[4].landmark)), 0.0);
}

// ---------------------------------------------------------------------------
// The bundled templates

fs::path bundled_template(const std::string& side) {
  return velmo_test::bundled_hand_dir() / "resources" / "pinocchio" / (side + ".urdf");
}

// Name of the joint at the far end of a configured bone.
std::string bone_joint(const std::string& side, const OpenXrFinger& finger, std::size_t bone) {
  // Indexed by bone in the order metacarpal, proximal, intermediate, distal. A bone's length is
  // the origin offset of the joint at its far end, so the proximal bone maps to pip_flexion. The
  // thumb has no intermediate bone, and its proximal bone ends at ip_flexion instead.
  static const char* suffix[] = {"mcp_abduction", "pip_flexion", "dip_flexion", "tip_fixed"};
  const bool thumb = std::string(finger.config_name) == "thumb";
  return side + "_" + finger.openxr_name + "_" + (thumb && bone == 1 ? "ip_flexion" : suffix[bone]);
}

pinocchio::Model load_model(const fs::path& urdf) {
  // Silences the URDF parser's console output; the level is global to the process and is not
  // restored afterwards.
  console_bridge::setLogLevel(console_bridge::CONSOLE_BRIDGE_LOG_NONE);
  pinocchio::Model model;
  pinocchio::urdf::buildModel(urdf.string(), model);
  return model;
}

// Searches from the end, so the last frame wins if a name occurs twice. An unknown name records a
// test failure and returns index 0, which lets the caller carry on without an invalid index.
std::size_t frame_named(const pinocchio::Model& model, const std::string& name) {
  for (std::size_t i = model.frames.size(); i-- > 0;)
    if (model.frames[i].name == name) return i;
  ADD_FAILURE() << "no frame " << name;
  return 0;
}

class BundledDynamicUrdf : public DynamicUrdf, public ::testing::WithParamInterface<const char*> {};

TEST_P(BundledDynamicUrdf, BoneLengthsComeOutAsConfiguredAndNothingElseChanges) {
  const std::string side = GetParam();
  const fs::path tpl = bundled_template(side);
  if (!fs::is_regular_file(tpl)) GTEST_SKIP() << "no bundled template " << tpl;
  const std::string tpl_text = read_file(tpl);

  // A distinct length for every bone.
  std::string fingers = "    fingers:\n";
  std::vector<std::pair<std::string, double>> lengths;
  // Distinct lengths matter further down, where each generated origin is found again by its quoted
  // text; equal values on two joints could be confused. They also expose a length applied to the
  // wrong bone.
  double length = 0.011;
  const auto& bones = anthropometry_bone_names();
  for (const OpenXrFinger& finger : openxr_finger_table()) {
    fingers += std::string("      ") + finger.config_name + ":\n";
    for (std::size_t b = 0; b < bones.size(); ++b) {
      if (!finger_has_bone(finger.config_name, bones[b])) continue;
      fingers += std::string("        ") + bones[b] + ": " + std::to_string(length) + "\n";
      // to_string rounds to six decimals, so the expected length is read back from that same text
      // and matches what the configuration holds, not the running sum.
      lengths.emplace_back(bone_joint(side, finger, b), std::stod(std::to_string(length)));
      length += 0.0013;
    }
  }
  const fs::path out =
      generate_dynamic_openxr_urdf(tpl, config("    enabled: true\n" + fingers), side);
  // If the template path came back, the comparisons below would only set the template against
  // itself.
  ASSERT_NE(out, tpl);
  const std::string text = read_file(out);

  // Put every edited value back and undo the mesh references: the template
  // must come back byte for byte, the links' inertials with it.
  std::string restored = text;
  for (const auto& [joint, l] : lengths) {
    SCOPED_TRACE(joint);
    const std::vector<double> before = numbers(origin_xyz(tpl_text, joint));
    const std::vector<double> after = numbers(origin_xyz(text, joint));
    ASSERT_EQ(before.size(), 3u);
    ASSERT_EQ(after.size(), 3u);
    const Vec3 v{after[0], after[1], after[2]};
    const Vec3 t{before[0], before[1], before[2]};
    EXPECT_NEAR(vec3_norm(v), l, 1e-5 * l);
    // Scaling must keep the bone's direction: each component is the template's times the ratio of
    // new to old length.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(after[k], before[k] * l / vec3_norm(t), 1e-5 * l);
    restored = replaced(restored, "\"" + origin_xyz(text, joint) + "\"",
                        "\"" + origin_xyz(tpl_text, joint) + "\"");
  }
  // Two parent steps lead from pinocchio/<side>.urdf up to the resources folder that holds the
  // meshes.
  const std::string meshes =
      (tpl.parent_path().parent_path() / "meshes" / side).generic_string() + "/";
  for (std::size_t at = restored.find(meshes); at != std::string::npos;
       at = restored.find(meshes, at))
    restored.replace(at, meshes.size(), "../meshes/" + side + "/");
  EXPECT_EQ(restored, tpl_text);

  // The generated file loads, with the configured bone lengths between each
  // bone joint and its parent link at the zero pose.
  const pinocchio::Model model = load_model(out);
  pinocchio::Data data(model);
  pinocchio::framesForwardKinematics(model, data, pinocchio::neutral(model));
  for (const auto& [joint, l] : lengths) {
    const std::size_t id = frame_named(model, joint);
    // The placement relative to the parent link's frame is the joint's origin, so the norm of its
    // translation is the bone length. Measuring it through Pinocchio confirms the edit
    // independently of the text comparison.
    const pinocchio::SE3 parent = data.oMf[model.frames[id].parentFrame];
    EXPECT_NEAR(parent.actInv(data.oMf[id]).translation().norm(), l, 1e-5 * l) << joint;
  }
}

// Landmark positions of a model in the frame its palm joints' origins are
// given in, and the palm joints' own positions there.
struct PalmPositions {
  // Both lists follow the order of the palm table, so index i can be compared directly with
  // table[i].
  std::vector<Eigen::Vector3d> landmarks;
  std::vector<Eigen::Vector3d> bases;
};

PalmPositions palm_positions(const fs::path& urdf, const std::string& side) {
  const pinocchio::Model model = load_model(urdf);
  pinocchio::Data data(model);
  pinocchio::framesForwardKinematics(model, data, pinocchio::neutral(model));
  const char* palm_joint[] = {"thumb_cmc_abduction", "index_metacarpal_fixed",
                              "middle_metacarpal_fixed", "ring_cmc_cup", "little_cmc_opposition"};
  PalmPositions out;
  for (std::size_t i = 0; i < 5; ++i) {
    const std::size_t palm = frame_named(model, side + "_" + palm_joint[i]);
    const pinocchio::SE3 parent = data.oMf[model.frames[palm].parentFrame];
    // The thumb's landmark is its palm joint itself, so its two positions coincide. For the other
    // fingers it is the joint at the far end of the metacarpal, expressed in the parent frame of
    // the palm joint so that both points share one frame.
    const std::string landmark_joint =
        i == 0 ? side + "_" + palm_joint[0] : bone_joint(side, openxr_finger_table()[i], 0);
    out.bases.push_back(parent.actInv(data.oMf[palm]).translation());
    out.landmarks.push_back(
        parent.actInv(data.oMf[frame_named(model, landmark_joint)]).translation());
  }
  return out;
}

void expect_near(const Eigen::Vector3d& actual, const Vec3& expected, double tolerance) {
  EXPECT_NEAR(actual.x(), expected.x, tolerance);
  EXPECT_NEAR(actual.y(), expected.y, tolerance);
  EXPECT_NEAR(actual.z(), expected.z, tolerance);
}

// The palm edit is computed from table values but applied to the template's joints, so a landmark
// reaches its target only if the two agree. This checks that precondition on the unmodified
// template.
TEST_P(BundledDynamicUrdf, PalmGeometryAgreesWithTheLandmarkTables) {
  const std::string side = GetParam();
  const fs::path tpl = bundled_template(side);
  if (!fs::is_regular_file(tpl)) GTEST_SKIP() << "no bundled template " << tpl;
  const auto& table = palm_landmark_table(side);
  const PalmPositions template_palm = palm_positions(tpl, side);
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].landmark_key);
    expect_near(template_palm.bases[i], table[i].base, 1e-6);
    expect_near(template_palm.landmarks[i], table[i].landmark, 1e-6);
  }
}

TEST_P(BundledDynamicUrdf, PalmLayoutPlacesTheLandmarks) {
  const std::string side = GetParam();
  const fs::path tpl = bundled_template(side);
  if (!fs::is_regular_file(tpl)) GTEST_SKIP() << "no bundled template " << tpl;
  const auto& table = palm_landmark_table(side);
  const PalmAxes axes = template_palm_axes(table);
  const auto dot = [](const Vec3& p, const Vec3& q) { return p.x * q.x + p.y * q.y + p.z * q.z; };

  // Every landmark moved within the palm plane, with new metacarpal lengths.
  std::ostringstream yaml;
  yaml.imbue(std::locale::classic());
  yaml.precision(17);
  yaml << "    enabled: true\n"
          "    fingers: {first: {metacarpal: 0.07}, ring: {metacarpal: 0.055},"
          " thumb: {metacarpal: 0.04}}\n"
          "    palm_layout:\n      enabled: true\n"
          "      coordinate_frame: wrist_x_toward_index_y_toward_middle\n      landmarks_m:\n";
  std::vector<Vec3> targets;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Vec3& a = table[i].landmark;
    // The x shifts run from -0.004 for the thumb through 0 for the middle finger to 0.004 for the
    // little finger, so a swapped landmark would be noticed; every y moves by 0.003.
    const double x = dot(a, axes.x) + 0.002 * (double(i) - 2.0);
    const double y = dot(a, axes.y) + 0.003;
    yaml << "        " << table[i].landmark_key << ": [" << x << ", " << y << "]\n";
    // Rebuilds the target in three dimensions from the two configured coordinates and the
    // landmark's original height along the palm's z axis, which a palm layout must preserve.
    targets.push_back(vec3_add(vec3_add(vec3_scale(axes.x, x), vec3_scale(axes.y, y)),
                               vec3_scale(axes.z, dot(a, axes.z))));
  }
  const fs::path out = generate_dynamic_openxr_urdf(tpl, config(yaml.str()), side);
  // Measured after loading the result. The index and ring fingers also have new metacarpal
  // lengths, so they hit their targets only if the palm joints absorb the change.
  const PalmPositions fitted = palm_positions(out, side);
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].landmark_key);
    expect_near(fitted.landmarks[i], targets[i], 1e-6);
  }
}

// Each parameterised test runs once per side, and skips itself when that side's bundled template
// is absent.
INSTANTIATE_TEST_SUITE_P(Sides, BundledDynamicUrdf, ::testing::Values("left", "right"));

}  // namespace
}  // namespace velmo
