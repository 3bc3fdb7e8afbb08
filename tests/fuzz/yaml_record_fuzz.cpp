// The YAML record reader on the gateway's Framework record (./framework.yaml: spec: / appName:),
// held against a model of the decoding rules built on a reading of its own: yaml-cpp's event
// parser, with the events put together into a tree here (anchors and aliases resolved), not the
// library's Node API that the reader uses. For any input:
//  - the reader accepts exactly what the model accepts, and then the app name is the model's:
//    keys exact, other keys ignored, any scalar taken as text as written, null or empty leaving
//    the text empty, an absent key leaving it alone;
//  - a refusal names the file and what is wrong: a syntax error with its position, nesting too
//    deep as such, and for a wrong type or a record key given twice the key path and the line;
//    the text holds nothing but printable UTF-8.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include "base/file.h"
#include "fuzz_check.h"
#include "socket.h"

namespace {

constexpr const char* kSource = "./framework.yaml";

struct Node {
  enum Kind { kNull, kScalar, kList, kMap } kind = kNull;
  std::string value;
  std::vector<std::size_t> children;  // a map's keys and values, alternating
};

// The first document as a tree. An alias is the node its anchor names.
class TreeBuilder : public YAML::EventHandler {
 public:
  std::vector<Node> nodes;
  std::optional<std::size_t> root;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    Add(Node{Node::kNull, {}, {}}, anchor);
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override { Attach(anchors_.at(anchor)); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                const std::string& value) override {
    Add(Node{Node::kScalar, value, {}}, anchor);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open_.push_back(Add(Node{Node::kList, {}, {}}, anchor));
  }
  void OnSequenceEnd() override { open_.pop_back(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open_.push_back(Add(Node{Node::kMap, {}, {}}, anchor));
  }
  void OnMapEnd() override { open_.pop_back(); }

 private:
  std::size_t Add(Node node, YAML::anchor_t anchor) {
    const std::size_t index = nodes.size();
    nodes.push_back(std::move(node));
    if (anchor != YAML::NullAnchor) anchors_[anchor] = index;
    Attach(index);
    return index;
  }
  void Attach(std::size_t index) {
    if (open_.empty()) {
      root = index;
    } else {
      nodes[open_.back()].children.push_back(index);
    }
  }

  std::vector<std::size_t> open_;
  std::map<YAML::anchor_t, std::size_t> anchors_;
};

struct Model {
  enum Outcome { kOk, kSyntax, kTooDeep, kWrongType, kTwice } outcome = kOk;
  std::string app_name = "untouched";  // what the reader is given to begin with
  std::string where;                   // "the top level", "key \"spec\"", ...
};

Model Decode(std::string_view text) {
  TreeBuilder tree;
  Model m;
  try {
    std::stringstream stream{std::string(text)};
    YAML::Parser parser(stream);
    parser.HandleNextDocument(tree);
  } catch (const YAML::DeepRecursion&) {
    m.outcome = Model::kTooDeep;
    return m;
  } catch (const YAML::Exception&) {
    m.outcome = Model::kSyntax;
    return m;
  }
  if (!tree.root || tree.nodes[*tree.root].kind == Node::kNull) return m;
  auto fail = [&](Model::Outcome outcome, std::string where) {
    m.outcome = outcome;
    m.where = std::move(where);
    return m;
  };
  const Node& top = tree.nodes[*tree.root];
  if (top.kind != Node::kMap) return fail(Model::kWrongType, "the top level");
  bool seen_spec = false;
  for (std::size_t i = 0; i + 1 < top.children.size(); i += 2) {
    const Node& key = tree.nodes[top.children[i]];
    if (key.kind != Node::kScalar || key.value != "spec") continue;
    if (seen_spec) return fail(Model::kTwice, "key \"spec\"");
    seen_spec = true;
    const Node& spec = tree.nodes[top.children[i + 1]];
    if (spec.kind == Node::kNull) continue;
    if (spec.kind != Node::kMap) return fail(Model::kWrongType, "key \"spec\"");
    bool seen_name = false;
    for (std::size_t j = 0; j + 1 < spec.children.size(); j += 2) {
      const Node& k = tree.nodes[spec.children[j]];
      if (k.kind != Node::kScalar || k.value != "appName") continue;
      if (seen_name) return fail(Model::kTwice, "key \"spec.appName\"");
      seen_name = true;
      const Node& v = tree.nodes[spec.children[j + 1]];
      if (v.kind == Node::kNull) {
        m.app_name.clear();
      } else if (v.kind == Node::kScalar) {
        m.app_name = v.value;
      } else {
        return fail(Model::kWrongType, "key \"spec.appName\"");
      }
    }
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Framework framework;
  framework.Spec.AppName = "untouched";
  std::string error;
  const bool ok = DecodeFramework(text, kSource, framework, error);
  const Model m = Decode(text);

  FUZZ_CHECK(ok == (m.outcome == Model::kOk));
  if (ok) {
    FUZZ_CHECK(framework.Spec.AppName == m.app_name);
    return 0;
  }
  const std::string file = std::string(kSource) + ": ";
  FUZZ_CHECK(error.starts_with(file));
  FUZZ_CHECK(base::PrintableText(error) == error);
  switch (m.outcome) {
    case Model::kOk:
      break;
    case Model::kSyntax:
      FUZZ_CHECK(error.starts_with(file + "invalid YAML at line "));
      break;
    case Model::kTooDeep:
      FUZZ_CHECK(error == file + "invalid YAML: nested too deep");
      break;
    case Model::kWrongType:
    case Model::kTwice: {
      // "./framework.yaml: line N: key "spec.appName": expected text, found a list"
      const std::string rest = error.substr(file.size());
      FUZZ_CHECK(rest.starts_with("line "));
      const std::string after = ": " + m.where + ": ";
      const std::size_t at = rest.find(after);
      FUZZ_CHECK(at != std::string::npos);
      const std::string what = rest.substr(at + after.size());
      FUZZ_CHECK(m.outcome == Model::kTwice ? what == "given twice in the same mapping"
                                            : what.starts_with("expected "));
      break;
    }
  }
  return 0;
}
