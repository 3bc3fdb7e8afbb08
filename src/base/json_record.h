// Decodes a JSON object into a record, field by field.
//
// Rules: keys are matched to field keys without regard to letter case (an exact match preferred);
// keys that match no field are ignored; an absent key or a null value leaves the field as it is;
// a key given twice takes its last value, in file order; types are strict (text for an integer,
// a number for text, a fraction, an exponent or an integer beyond 64 bits all fail); a top level
// of null is an empty record, any other top level that is not an object fails.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace base::json {

class Record {
 public:
  enum class Kind { kText, kInt, kList };

  Record& Text(std::string key, std::string* field);
  Record& Int(std::string key, std::int64_t* field);
  // A list of records: `append` adds one element and describes it.
  template <typename T>
  Record& List(std::string key, std::vector<T>* field, void (*describe)(Record&, T&)) {
    Field f;
    f.key = std::move(key);
    f.kind = Kind::kList;
    f.clear = [field] { field->clear(); };
    f.append = [field, describe] {
      Record element;
      describe(element, field->emplace_back());
      return element;
    };
    fields_.push_back(std::move(f));
    return *this;
  }

  struct Field {
    std::string key;
    Kind kind = Kind::kText;
    std::string* text = nullptr;
    std::int64_t* integer = nullptr;
    std::function<void()> clear;
    std::function<Record()> append;
  };
  // The field a JSON key stands for, or nullptr.
  const Field* Find(std::string_view key) const;

 private:
  std::vector<Field> fields_;
};

// Decodes `text` into `record`. `source` names the input in error texts (the file's path).
// On failure returns false and sets `error` to a text that says what is wrong and where.
bool Decode(std::string_view text, const std::string& source, Record& record, std::string& error);

}  // namespace base::json
