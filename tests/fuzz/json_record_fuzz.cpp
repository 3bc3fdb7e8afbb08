// The JSON record reader on the gateway's three record shapes (ConfigParam of ./config.json,
// ConfigInfo of the site's config.json, AppConfig of app.json) and on one shape whose field keys
// differ only in letter case, each held against a model of the decoding rules built on a parse
// of its own: nlohmann's DOM parser with a callback that keeps every member in file order,
// duplicates included. For any input:
//  - the reader accepts exactly what the model accepts, and then every field holds the model's
//    value: types strict (an integer field takes only integers within 64 bits, a text field only
//    text), keys matched without regard to letter case with an exact match preferred, the last
//    of several matching keys winning, null and absent keys leaving a field alone;
//  - a refusal names the file, and, where the model finds a value of the wrong type, the key
//    path that holds it; the text holds nothing but printable UTF-8.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json_record.h"
#include "fuzz_check.h"
#include "set.h"
#include "socket.h"

namespace {

using nlohmann::json;

// The document as a tree whose objects keep every member in file order.
struct Node {
  enum Kind { kScalar, kObject, kArray } kind = kScalar;
  json scalar;
  std::vector<std::pair<std::string, std::size_t>> members;  // objects: key, node
  std::vector<std::size_t> elements;                         // arrays
  std::string pending_key;                                   // objects, while parsing
};

struct Tree {
  std::vector<Node> nodes;  // nodes[0] is the top level
};

std::optional<Tree> ParseTree(std::string_view text) {
  Tree tree;
  std::vector<std::size_t> open;
  auto add = [&](Node node) {
    const std::size_t index = tree.nodes.size();
    tree.nodes.push_back(std::move(node));
    if (!open.empty()) {
      Node& parent = tree.nodes[open.back()];
      if (parent.kind == Node::kObject) {
        parent.members.emplace_back(parent.pending_key, index);
      } else {
        parent.elements.push_back(index);
      }
    }
    return index;
  };
  json::parser_callback_t callback = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start: {
        Node node;
        node.kind = event == json::parse_event_t::object_start ? Node::kObject : Node::kArray;
        open.push_back(add(std::move(node)));
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        open.pop_back();
        break;
      case json::parse_event_t::key:
        tree.nodes[open.back()].pending_key = parsed.get<std::string>();
        break;
      case json::parse_event_t::value: {
        Node node;
        node.scalar = parsed;
        add(std::move(node));
        break;
      }
    }
    // Every event is kept: a callback that drops a container is not told where it ends.
    return true;
  };
  const json doc = json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;  // not JSON
  return tree;
}

// Field keys are ASCII; a JSON key matches one without regard to case when its code points,
// folded, spell it: A-Z fold to a-z, and two more fold onto ASCII letters: U+212A KELVIN SIGN
// onto k and U+017F LATIN SMALL LETTER LONG S onto s.
bool FoldEquals(std::string_view json_key, std::string_view field_key) {
  std::size_t i = 0, f = 0;
  while (i < json_key.size()) {
    if (f == field_key.size()) return false;
    char folded;
    const auto c = static_cast<unsigned char>(json_key[i]);
    if (json_key.substr(i).starts_with("\u212A")) {
      folded = 'k', i += 3;
    } else if (json_key.substr(i).starts_with("\u017F")) {
      folded = 's', i += 2;
    } else if (c < 0x80) {
      folded = static_cast<char>(std::tolower(c)), i += 1;
    } else {
      return false;
    }
    if (folded != std::tolower(static_cast<unsigned char>(field_key[f++]))) return false;
  }
  return f == field_key.size();
}

// A record shape: its fields in declaration order.
struct Shape {
  enum Kind { kText, kInt, kList };
  struct Field {
    std::string key;
    Kind kind;
  };
  std::vector<Field> fields;
  const Shape* element = nullptr;  // of the list field
};

// A decoded record as the model sees it: one value per field.
struct Values {
  std::vector<std::string> text;
  std::vector<std::int64_t> integer;
  std::vector<Values> list;
  explicit Values(const Shape& shape) : text(shape.fields.size()), integer(shape.fields.size()) {}
};

// The model's result: the values, or where the first value of a wrong type stands.
struct Model {
  bool ok = true;
  std::string where;  // "key \"port\"", "key \"AppInfoList\"[2] key \"AppId\"", or "" (top)
  std::optional<Values> values;
};

std::optional<std::size_t> FieldFor(const Shape& shape, const std::string& key) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i].key == key) return i;
  }
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (FoldEquals(key, shape.fields[i].key)) return i;
  }
  return std::nullopt;
}

bool IsInt64(const json& v) {
  if (v.is_number_unsigned()) {
    return v.get<std::uint64_t>() <=
           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return v.is_number_integer();
}

// Decodes the object at `index` into `out`; on a wrong type sets `where` and returns false.
bool DecodeObject(const Tree& tree, std::size_t index, const Shape& shape, Values& out,
                  const std::string& prefix, std::string& where) {
  for (const auto& [key, child] : tree.nodes[index].members) {
    const std::optional<std::size_t> f = FieldFor(shape, key);
    if (!f) continue;
    const Node& node = tree.nodes[child];
    const std::string here = prefix + "key \"" + key + "\"";
    const bool null = node.kind == Node::kScalar && node.scalar.is_null();
    switch (shape.fields[*f].kind) {
      case Shape::kText:
        if (null) break;
        if (node.kind != Node::kScalar || !node.scalar.is_string()) return where = here, false;
        out.text[*f] = node.scalar.get<std::string>();
        break;
      case Shape::kInt:
        if (null) break;
        if (node.kind != Node::kScalar || !IsInt64(node.scalar)) return where = here, false;
        out.integer[*f] = node.scalar.get<std::int64_t>();
        break;
      case Shape::kList:
        out.list.clear();
        if (null) break;
        if (node.kind != Node::kArray) return where = here, false;
        for (std::size_t e = 0; e < node.elements.size(); ++e) {
          const Node& element = tree.nodes[node.elements[e]];
          const std::string at = here + "[" + std::to_string(e) + "]";
          out.list.emplace_back(*shape.element);
          if (element.kind == Node::kScalar && element.scalar.is_null()) continue;
          if (element.kind != Node::kObject) return where = at, false;
          if (!DecodeObject(tree, node.elements[e], *shape.element, out.list.back(), at + " ",
                            where)) {
            return false;
          }
        }
        break;
    }
  }
  return true;
}

Model Decode(const Tree& tree, const Shape& shape) {
  Model m;
  m.values.emplace(shape);
  const Node& top = tree.nodes[0];
  if (top.kind == Node::kScalar && top.scalar.is_null()) return m;
  if (top.kind != Node::kObject) {
    m.ok = false;
    return m;
  }
  std::string where;
  if (!DecodeObject(tree, 0, shape, *m.values, "", where)) {
    m.ok = false;
    m.where = where;
  }
  return m;
}

const Shape kAppInfo{
    {{"AppName", Shape::kText}, {"AppId", Shape::kText}, {"AppVenv", Shape::kText}}};
const Shape kConfigParam{{{"ip", Shape::kText},
                          {"port", Shape::kInt},
                          {"enableDelayVal", Shape::kInt},
                          {"sampleRangeVal", Shape::kInt},
                          {"avgStepVal", Shape::kInt},
                          {"channel", Shape::kInt}}};
const Shape kConfigInfo{{{"assetcode", Shape::kText},
                         {"projectcode", Shape::kText},
                         {"organzation", Shape::kText},
                         {"devicetype", Shape::kText},
                         {"servicecode", Shape::kText},
                         {"brokerhost", Shape::kText}}};
const Shape kAppConfig{{{"AppInfoList", Shape::kList}}, &kAppInfo};
// Keys that fold together: the exact one must win over the first that folds.
const Shape kCaseTwins{{{"name", Shape::kText}, {"NAME", Shape::kText}, {"Name", Shape::kInt}}};

// The reader's refusal: it names the file, shows only printable text, and, where the model
// finds a wrong type, says where. (A syntax error past a wrong type may stay unseen by either.)
void CheckRefusal(const std::string& source, const std::string& error, const Model& m, bool valid) {
  FUZZ_CHECK(error.starts_with(source + ": "));
  FUZZ_CHECK(base::PrintableText(error) == error);
  if (!valid) return;
  if (m.where.empty()) {
    FUZZ_CHECK(error.starts_with(source + ": expected an object at the top level, found "));
  } else {
    FUZZ_CHECK(error.starts_with(source + ": " + m.where + ": "));
  }
}

template <typename Record>
void Check(const std::optional<Tree>& tree, const Shape& shape, const std::string& source,
           bool (*decode)(std::string_view, const std::string&, Record&, std::string&),
           std::string_view text, void (*compare)(const Record&, const Values&)) {
  Record record;
  std::string error;
  const bool ok = decode(text, source, record, error);
  if (!tree) {
    FUZZ_CHECK(!ok);
    CheckRefusal(source, error, Model{}, false);
    return;
  }
  const Model m = Decode(*tree, shape);
  FUZZ_CHECK(ok == m.ok);
  if (ok) {
    compare(record, *m.values);
  } else {
    CheckRefusal(source, error, m, true);
  }
}

void CompareConfigParam(const ConfigParam& p, const Values& v) {
  FUZZ_CHECK(p.Ip == v.text[0]);
  FUZZ_CHECK(p.Port == v.integer[1]);
  FUZZ_CHECK(p.EnableDelayVal == v.integer[2]);
  FUZZ_CHECK(p.SampleRangeVal == v.integer[3]);
  FUZZ_CHECK(p.AvgStepVal == v.integer[4]);
  FUZZ_CHECK(p.Channel == v.integer[5]);
}

void CompareConfigInfo(const ConfigInfo& i, const Values& v) {
  FUZZ_CHECK(i.AssetCode == v.text[0]);
  FUZZ_CHECK(i.ProjectCode == v.text[1]);
  FUZZ_CHECK(i.Organzation == v.text[2]);
  FUZZ_CHECK(i.DeviceType == v.text[3]);
  FUZZ_CHECK(i.ServiceCode == v.text[4]);
  FUZZ_CHECK(i.BrokerHost == v.text[5]);
}

void CompareAppConfig(const AppConfig& a, const Values& v) {
  FUZZ_CHECK(a.AppInfoList.size() == v.list.size());
  for (std::size_t i = 0; i < v.list.size(); ++i) {
    FUZZ_CHECK(a.AppInfoList[i].AppName == v.list[i].text[0]);
    FUZZ_CHECK(a.AppInfoList[i].AppId == v.list[i].text[1]);
    FUZZ_CHECK(a.AppInfoList[i].AppVenv == v.list[i].text[2]);
  }
}

struct Twins {
  std::string name, NAME;
  std::int64_t Name = 0;
};

bool DecodeTwins(std::string_view text, const std::string& source, Twins& t, std::string& error) {
  base::json::Record record;
  record.Text("name", &t.name).Text("NAME", &t.NAME).Int("Name", &t.Name);
  return base::json::Decode(text, source, record, error);
}

void CompareTwins(const Twins& t, const Values& v) {
  FUZZ_CHECK(t.name == v.text[0]);
  FUZZ_CHECK(t.NAME == v.text[1]);
  FUZZ_CHECK(t.Name == v.integer[2]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<Tree> tree = ParseTree(text);
  Check(tree, kConfigParam, "./config.json", DecodeConfigParam, text, CompareConfigParam);
  Check(tree, kConfigInfo, "/etc/qov/device.config/config.json", DecodeConfigInfo, text,
        CompareConfigInfo);
  Check(tree, kAppConfig, "/etc/qov/device.config/app.json", DecodeAppConfig, text,
        CompareAppConfig);
  Check(tree, kCaseTwins, "twins.json", DecodeTwins, text, CompareTwins);
  return 0;
}
