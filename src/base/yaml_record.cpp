/*
 * Loads a YAML text and copies its scalars into strings that the caller owns. A Record is a tree
 * of keys with target pointers, built by chained Text and Nested calls; Decode parses the text,
 * then Decoder walks the document and that tree together, with one Mapping call for each nested
 * level. The first failure stops the walk, and its text goes back through Decode's error. The
 * target strings must stay alive until Decode returns.
 */
#include "base/yaml_record.h"

#include <set>

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include "base/file.h"

namespace base::yaml {

Record& Record::Text(std::string key, std::string* field) {
  fields_.push_back(Field{std::move(key), field, {}});
  return *this;
}

Record& Record::Nested(std::string key, Record record) {
  // The null text pointer marks the field as nested for Mapping, which then reads nested.front().
  // Text must therefore not be given a null field.
  fields_.push_back(Field{std::move(key), nullptr, {std::move(record)}});
  return *this;
}

namespace {

std::string At(const YAML::Node& node) {
  // The parser's marks count lines from 0, the error texts from 1.
  return "line " + std::to_string(node.Mark().line + 1);
}

const char* Kind(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Scalar:
      return "a scalar";
    default:
      return "nothing";
  }
}

class Decoder {
 public:
  explicit Decoder(const std::string& source) : source_(source) {}
  const std::string& error() const { return error_; }

  bool Mapping(const YAML::Node& node, const Record& record, const std::string& path) {
    // A null mapping counts as empty and its fields keep the values they had, unlike a null text
    // value, which clears its field.
    if (node.IsNull()) return true;
    if (!node.IsMap()) {
      return Fail(node, path.empty() ? std::string("the top level") : "key \"" + path + "\"",
                  std::string("expected a mapping, found ") + Kind(node));
    }
    std::set<std::string> seen;
    for (const auto& pair : node) {
      if (!pair.first.IsScalar()) continue;  // such a key can match no field
      const std::string key = pair.first.Scalar();
      const Record::Field* field = Find(record, key);
      if (!field) continue;
      const std::string where = path.empty() ? key : path + "." + key;
      // The set belongs to this one mapping and gets only keys of the record, so repeated unknown
      // keys pass, as does the same key in two different mappings.
      if (!seen.insert(key).second) {
        return Fail(pair.first, "key \"" + where + "\"", "given twice in the same mapping");
      }
      const YAML::Node& value = pair.second;
      if (field->text) {
        if (value.IsNull()) {
          field->text->clear();
        } else if (value.IsScalar()) {
          *field->text = value.Scalar();
        } else {
          return Fail(value, "key \"" + where + "\"",
                      std::string("expected text, found ") + Kind(value));
        }
      } else if (!Mapping(value, field->nested.front(), where)) {
        // The inner call has already set error_, with the full path such as "a.b".
        return false;
      }
    }
    return true;
  }

 private:
  static const Record::Field* Find(const Record& record, const std::string& key) {
    for (const auto& f : record.fields()) {
      if (f.key == key) return &f;
    }
    return nullptr;
  }
  bool Fail(const YAML::Node& node, const std::string& where, const std::string& what) {
    error_ = source_ + ": " + At(node) + ": " + where + ": " + what;
    return false;
  }

  // A reference: the string given to the constructor must outlive the decoder.
  const std::string& source_;
  std::string error_;
};

}  // namespace

bool Decode(std::string_view text, const std::string& source, const Record& record,
            std::string& error) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::DeepRecursion&) {
    // The parser's own guard against running out of stack; its text is "bad file" and its
    // position is not always where the nesting is.
    error = source + ": invalid YAML: nested too deep";
    return false;
  } catch (const YAML::Exception& ex) {
    // The library's text may quote the file ("unknown escape character: ...").
    error = source + ": invalid YAML at line " + std::to_string(ex.mark.line + 1) + ", column " +
            std::to_string(ex.mark.column + 1) + ": " + PrintableText(ex.msg);
    return false;
  }
  Decoder decoder(source);
  try {
    // Fields are written as the walk meets them, so a failure can leave earlier ones already
    // changed.
    if (!decoder.Mapping(root, record, "")) {
      error = decoder.error();
      return false;
    }
  } catch (const YAML::Exception& ex) {
    error = source + ": " + PrintableText(ex.msg);
    return false;
  }
  return true;
}

}  // namespace base::yaml
