// The MuJoCo model of the dynamic OpenXR hand fitted to the wearer.
//
// The template MJCF of a side is a generic hand whose bones follow the OpenXR
// hand joints. With `hand.anthropometry` enabled, every configured bone
// length rescales its bone (the position of the body at the bone's far end
// and the bone's collision capsule) and, with the palm layout enabled, the
// palm bodies move so that the configured palm landmarks are met. The
// template is edited as text by exact string search, without an XML parser;
// every byte outside the edited values stays as it was, and a comment line
// marking the file as this simulation's is appended. The result is
// staged in an exclusively created temporary file beside the cache file
// `<stem>_<side>.xml` in the user cache folder, loaded from there and then
// renamed over the cache file, so a reader of that path sees a complete file.
// Numbers are read and written independently of the process locale.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/vec_math.h"
#include "config/config.h"
#include "physics/generated_file.h"

namespace velmo {

// What the generator hands back to the simulation. A generated model is
// written to a temporary file of its own beside the cache file (`staged`),
// which only this simulation knows: it is loaded from there, so that no other
// simulation can replace or remove it meanwhile, and then published as the
// cache file. The object removes a staged file that was not published when
// it goes out of scope.
struct GeneratedMujocoModel {
  std::filesystem::path path;      // the template, or the cache file the model is published as
  std::filesystem::path staged;    // its own temporary file; empty: not generated, or published
  bool generated = false;          // true when the model was generated (`path`: the cache file)
  GeneratedFileIdentity identity;  // the mark the generated text ends with (when generated)

  GeneratedMujocoModel() = default;
  GeneratedMujocoModel(GeneratedMujocoModel&& other) noexcept;
  GeneratedMujocoModel& operator=(GeneratedMujocoModel&& other) noexcept;
  GeneratedMujocoModel(const GeneratedMujocoModel&) = delete;
  GeneratedMujocoModel& operator=(const GeneratedMujocoModel&) = delete;
  ~GeneratedMujocoModel();

  // The file to load: `staged` while there is one, else `path`.
  const std::filesystem::path& load_path() const { return staged.empty() ? path : staged; }
};

// Fits the template `template_path` (the located model file) for `side` ("left" or "right").
// Returns the template itself when the hand type is not "dynamic_openxr_hand", the anthropometry is
// not enabled, or nothing is configured to change; else the staged generated model, ending with a
// fresh identity's mark. Throws with the message on failure and leaves no file behind.
GeneratedMujocoModel generate_dynamic_mujoco_model(const std::filesystem::path& template_path,
                                                   const Config& config, const std::string& side);

// Publishes a staged model as its cache file (`path`), replacing whatever is
// there, and clears `staged`. Failure: "cannot publish MuJoCo cache file: "
// and the path; the staged file is removed.
void publish_dynamic_mujoco_model(GeneratedMujocoModel& model);

// ---- text operations on the MJCF text

// Makes every relative `file` attribute of a `<skin` element absolute against
// the template's folder (lexically normalised, "/" separators). Skin elements
// without a file attribute and absolute values are left alone.
void resolve_skin_file_paths(std::string& text, const std::filesystem::path& template_path);

// The value text of `attribute` in the first element that starts with
// `<tag name="name"`. Throws std::runtime_error "Dynamic OpenXR XML missing "
// + name when there is no such element, "Dynamic OpenXR XML missing
// attribute " + attribute when the element's tag has no such attribute.
std::string read_named_element_attribute(const std::string& text, std::string_view tag,
                                         std::string_view name, std::string_view attribute);

// Replaces that value text (between its quotes) with `value`; fails the same way.
void set_named_element_attribute(std::string& text, std::string_view tag, std::string_view name,
                                 std::string_view attribute, std::string_view value);

// The three numbers of the pos attribute of body `body`.
Vec3 read_body_pos(const std::string& text, std::string_view body);

// Reads up to `count` whitespace-separated decimal numbers from `value`;
// reading stops at the first item that is not a number, and numbers not read
// are 0. Writes `count` doubles into `out`.
void read_mjcf_numbers(std::string_view value, double* out, std::size_t count);

// The numbers in the form of a default output stream (6 significant digits,
// general notation), separated by single spaces.
std::string format_mjcf_numbers(const double* values, std::size_t count);

}  // namespace velmo
