// Loading of layered configuration files and deep copies of their documents.
//
// Every tree walk here is guarded: yaml-cpp registers an anchor before its
// content, so "&a [*a]" parses into a cyclic graph, and a hostile file may
// nest thousands of levels deep or expand aliases of aliases exponentially.
// Unguarded recursion over these would blow the host's stack or memory;
// instead the load fails with an error naming the file.
#include "config/config.h"

#include <cstdlib>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include <yaml-cpp/depthguard.h>

namespace velmo {

namespace fs = std::filesystem;

namespace {

// Far beyond any real configuration (they nest a dozen levels), far below
// what a small host thread stack survives in these recursions.
constexpr std::size_t kMaxNesting = 256;

// Nodes one document may expand into. Real configurations hold under ten
// thousand; aliases of aliases ("billion laughs") grow exponentially and would
// exhaust the host's memory long before a copy finished.
constexpr std::size_t kMaxNodes = std::size_t{1} << 17;

std::string native_text(const fs::path& p) {
  return p.u8string();
}
std::string generic_text(const fs::path& p) {
  return p.generic_u8string();
}

// The containers on the current recursion path, to stop at alias cycles and
// absurd nesting, and the count of nodes copied, to stop at alias expansion.
// `where` names the document in the error.
class TreeGuard {
 public:
  explicit TreeGuard(std::string where) : where_(std::move(where)) {}

  // Called once for every node copied.
  void count_node() {
    if (++copied_ > kMaxNodes)
      throw std::runtime_error("Config expands to too many nodes in: " + where_);
  }

  class Scope {
   public:
    Scope(TreeGuard& guard, const YAML::Node& node) : guard_(guard) {
      for (const YAML::Node* open : guard_.open_)
        if (open->is(node))
          throw std::runtime_error("Config aliases form a cycle in: " + guard_.where_);
      if (guard_.open_.size() >= kMaxNesting)
        throw std::runtime_error("Config nesting is too deep in: " + guard_.where_);
      guard_.open_.push_back(&node);
    }
    ~Scope() { guard_.open_.pop_back(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    TreeGuard& guard_;
  };

 private:
  std::string where_;
  std::vector<const YAML::Node*> open_;
  std::size_t copied_ = 0;
};

// A fresh scalar or null with the source's tag; marks are not carried over.
YAML::Node copy_scalar(const YAML::Node& n) {
  YAML::Node out = n.IsNull() ? YAML::Node(YAML::NodeType::Null) : YAML::Node(n.Scalar());
  out.SetTag(n.Tag());
  out.SetStyle(n.Style());
  return out;
}

// Deep copy sharing nothing with the source (what YAML::Clone does, minus
// its unbounded recursion).
YAML::Node deep_copy(const YAML::Node& n, TreeGuard& guard) {
  if (!n.IsDefined()) return YAML::Node(YAML::NodeType::Undefined);
  guard.count_node();
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      TreeGuard::Scope scope(guard, n);
      YAML::Node out(YAML::NodeType::Map);
      out.SetTag(n.Tag());
      out.SetStyle(n.Style());
      for (const auto& kv : n)
        out.force_insert(deep_copy(kv.first, guard), deep_copy(kv.second, guard));
      return out;
    }
    case YAML::NodeType::Sequence: {
      TreeGuard::Scope scope(guard, n);
      YAML::Node out(YAML::NodeType::Sequence);
      out.SetTag(n.Tag());
      out.SetStyle(n.Style());
      for (const auto& item : n) out.push_back(deep_copy(item, guard));
      return out;
    }
    default:
      return copy_scalar(n);
  }
}

// A defined value stored under the text key `key` of mapping `map`, else an
// undefined node. Never inserts.
YAML::Node child_of(const YAML::Node& map, const std::string& key) {
  if (map.IsDefined() && map.IsMap()) {
    // A missing key gives an invalid node, which reset() cannot revive.
    YAML::Node value = map[key];
    if (value.IsDefined()) return value;
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

YAML::Node parse_yaml_file(const fs::path& path) {
  std::ifstream in(path);
  if (!in) throw YAML::BadFile(native_text(path));
  try {
    return YAML::Load(in);
  } catch (const YAML::DeepRecursion&) {
    // yaml-cpp's own text for this one reads "bad file"; say what happened.
    throw std::runtime_error("Config nesting is too deep in: " + native_text(path));
  }
}

fs::path expand_home_path(const fs::path& path) {
  const std::string text = path.string();
  const bool bare = text == "~";
  if (!bare && !(text.size() > 1 && text[0] == '~' && text[1] == '/')) return path;
  const char* home = std::getenv("HOME");
  if (!home || !*home) throw std::runtime_error("HOME is not set; cannot expand config path");
  if (bare) return fs::path(home);
  return fs::path(home) / text.substr(2);
}

fs::path resolve_config_file(const fs::path& path) {
  fs::path p = expand_home_path(path);
  if (!p.is_absolute()) p = fs::absolute(p);
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(p, ec);
  if (ec) throw fs::filesystem_error("weakly_canonical", p, ec);
  const fs::file_status st = fs::status(canonical, ec);
  if (ec && st.type() != fs::file_type::not_found)
    throw fs::filesystem_error("status", canonical, ec);
  if (st.type() != fs::file_type::regular)
    throw std::runtime_error("Config file was not found: " + native_text(canonical));
  return canonical;
}

fs::path infer_resource_root(const fs::path& file) {
  const fs::path dir = file.parent_path();
  const fs::path root = dir.parent_path().parent_path();
  const fs::path resources = root / "hands" / dir.filename() / "resources";
  std::error_code ec;
  const fs::file_status st = fs::status(resources, ec);
  if (ec && st.type() != fs::file_type::not_found)
    throw fs::filesystem_error("status", resources, ec);
  return st.type() == fs::file_type::directory ? root : fs::path();
}

// Deep copy whose mapping keys are all text. A later key whose text repeats
// an earlier one replaces its value in the earlier one's place.
YAML::Node normalize_config_node(const YAML::Node& n, TreeGuard& guard) {
  if (!n.IsDefined()) return n;
  guard.count_node();
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      TreeGuard::Scope scope(guard, n);
      YAML::Node out(YAML::NodeType::Map);
      std::unordered_set<std::string> seen;
      for (const auto& kv : n) {
        YAML::Node value = normalize_config_node(kv.second, guard);
        std::string key = kv.first.as<std::string>();
        if (seen.insert(key).second)
          out.force_insert(key, value);
        else
          out[key] = value;
      }
      return out;
    }
    case YAML::NodeType::Sequence: {
      TreeGuard::Scope scope(guard, n);
      YAML::Node out(YAML::NodeType::Sequence);
      for (const auto& item : n) out.push_back(normalize_config_node(item, guard));
      return out;
    }
    default:
      return copy_scalar(n);
  }
}

// Lays `overlay` (a mapping) over the mapping `target`, which is owned by the
// caller and changed in place: mappings merge key by key, anything else in
// the overlay replaces the target's value whole.
void merge_into(YAML::Node& target, const YAML::Node& overlay, TreeGuard& guard) {
  TreeGuard::Scope scope(guard, overlay);
  for (const auto& kv : overlay) {
    const std::string key = kv.first.as<std::string>();
    YAML::Node existing = child_of(target, key);
    if (existing.IsDefined() && existing.IsMap() && kv.second.IsMap())
      merge_into(existing, kv.second, guard);
    else
      target[key] = deep_copy(kv.second, guard);
  }
}

// New merged node; neither input is changed.
YAML::Node merge_config_nodes(const YAML::Node& base, const YAML::Node& overlay, TreeGuard& guard) {
  if (!overlay.IsDefined() || !overlay.IsMap()) return deep_copy(overlay, guard);
  YAML::Node result =
      base.IsDefined() && base.IsMap() ? deep_copy(base, guard) : YAML::Node(YAML::NodeType::Map);
  merge_into(result, overlay, guard);
  return result;
}

YAML::Node load_config_chain(const fs::path& path, std::set<fs::path>& chain) {
  const fs::path file = resolve_config_file(path);
  if (chain.count(file))
    throw std::runtime_error("Config extends cycle detected at: " + native_text(file));
  chain.insert(file);

  TreeGuard guard(native_text(file));
  YAML::Node root = normalize_config_node(parse_yaml_file(file), guard);
  if (!root.IsDefined() || root.IsNull())
    root.reset(YAML::Node(YAML::NodeType::Map));
  else if (!root.IsMap())
    throw std::runtime_error("Config root must be a mapping: " + native_text(file));

  YAML::Node result;
  const YAML::Node extends = child_of(root, "extends");
  if (extends.IsDefined() && !extends.IsNull()) {
    fs::path base_path = expand_home_path(fs::path(extends.as<std::string>()));
    if (!base_path.is_absolute()) base_path = file.parent_path() / base_path;
    root.remove("extends");
    const YAML::Node base = load_config_chain(base_path, chain);
    result.reset(merge_config_nodes(base, root, guard));
  } else {
    root.remove("extends");
    // `root` is already a private copy; no need to copy it again.
    result.reset(root);
  }
  chain.erase(file);

  result["__config_path__"] = generic_text(file);
  result["__config_dir__"] = generic_text(file.parent_path());
  const fs::path resource_root = infer_resource_root(file);
  if (!resource_root.empty()) result["__resource_root__"] = generic_text(resource_root);
  return result;
}

// The side whose bone_config block applies: the argument, else the merged
// configuration's hand.side, else hand.default_side, else "right".
std::string bone_config_side(const YAML::Node& merged, const std::string& side) {
  std::string chosen = side;
  const YAML::Node hand = child_of(merged, "hand");
  for (const char* key : {"side", "default_side"}) {
    if (!chosen.empty()) break;
    const YAML::Node value = child_of(hand, key);
    if (value.IsDefined()) chosen = value.as<std::string>();
  }
  if (chosen.empty()) chosen = "right";
  if (chosen != "left" && chosen != "right")
    throw std::runtime_error("bone_config side must be left or right");
  return chosen;
}

[[noreturn]] void throw_bad_bone_config() {
  throw std::runtime_error(
      "bone_config must contain left/right calibration data or hand.anthropometry");
}

// Replaces `parent[key]` (making `parent[outer]` a mapping first) by a copy of
// `block` and marks it enabled unless the block says otherwise.
void place_anthropometry(YAML::Node& merged, const std::string& outer, const YAML::Node& block,
                         TreeGuard& guard) {
  YAML::Node holder = child_of(merged, outer);
  if (!holder.IsDefined() || !holder.IsMap()) {
    YAML::Node fresh(YAML::NodeType::Map);
    merged[outer] = fresh;
    holder.reset(fresh);
  }
  YAML::Node copy = deep_copy(block, guard);
  if (!child_of(copy, "enabled").IsDefined()) copy["enabled"] = true;
  holder["anthropometry"] = copy;
}

}  // namespace

Config::Config() : root_(std::make_unique<YAML::Node>(YAML::NodeType::Map)) {}

Config::Config(YAML::Node root) : root_(std::make_unique<YAML::Node>(std::move(root))) {}

Config load_config(const fs::path& config_path, const fs::path& bone_config_path,
                   const std::string& side) {
  std::set<fs::path> chain;
  YAML::Node merged = load_config_chain(config_path, chain);
  if (bone_config_path.empty()) return Config(merged);

  const fs::path bone_file = resolve_config_file(bone_config_path);
  merged["__bone_config_stem__"] = bone_file.filename().stem().u8string();

  TreeGuard guard(native_text(bone_file));
  const YAML::Node bone = normalize_config_node(parse_yaml_file(bone_file), guard);

  YAML::Node block;
  YAML::Node viewer_block;
  bool viewer_is_block = true;
  const YAML::Node left = child_of(bone, "left");
  const YAML::Node right = child_of(bone, "right");
  if (left.IsDefined() || right.IsDefined()) {
    const std::string chosen = bone_config_side(merged, side);
    const YAML::Node& side_block = chosen == "left" ? left : right;
    if (!side_block.IsDefined()) return Config(merged);
    block.reset(side_block);
  } else {
    const YAML::Node anthropometry = child_of(child_of(bone, "hand"), "anthropometry");
    if (!anthropometry.IsDefined()) throw_bad_bone_config();
    block.reset(anthropometry);
    const YAML::Node viewer = child_of(child_of(bone, "viewer"), "anthropometry");
    if (viewer.IsDefined()) {
      viewer_block.reset(viewer);
      viewer_is_block = false;
    }
  }

  // A null block stands for an empty mapping. A sequence block is refused
  // rather than reinterpreted as a mapping keyed by item numbers.
  if (block.IsNull()) block.reset(YAML::Node(YAML::NodeType::Map));
  if (block.IsSequence()) throw_bad_bone_config();
  // A scalar block fails here with yaml-cpp's subscript error.
  const YAML::Node& const_block = block;
  const YAML::Node nested = const_block["anthropometry"];
  if (nested.IsDefined()) block.reset(nested);
  if (!block.IsMap()) throw_bad_bone_config();
  if (viewer_is_block) {
    viewer_block.reset(block);
  } else {
    if (viewer_block.IsNull()) viewer_block.reset(YAML::Node(YAML::NodeType::Map));
    if (viewer_block.IsSequence()) throw_bad_bone_config();
    // A scalar viewer block fails with yaml-cpp's subscript error, before
    // anything is written.
    const YAML::Node& const_viewer = viewer_block;
    (void)const_viewer["enabled"];
  }

  place_anthropometry(merged, "hand", block, guard);
  place_anthropometry(merged, "viewer", viewer_block, guard);
  return Config(merged);
}

Config clone_config(const Config& config) {
  const YAML::Node path = child_of(config.root(), "__config_path__");
  TreeGuard guard(path.IsDefined() && path.IsScalar() ? path.Scalar() : "configuration copy");
  return Config(deep_copy(config.root(), guard));
}

}  // namespace velmo
