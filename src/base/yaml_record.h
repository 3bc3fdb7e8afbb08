// Decodes a YAML mapping into a record, field by field.
//
// Rules: keys are matched exactly; other keys are ignored; a key of the record given twice in one
// mapping fails; any scalar is taken as text as written (123 gives "123", a quoted 'null' the
// text null); a null or empty value leaves the text empty; an empty document is an empty record;
// a list or mapping where text is expected, or a scalar or list where a mapping is expected, fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base::yaml {

class Record {
 public:
  Record& Text(std::string key, std::string* field);
  Record& Nested(std::string key, Record record);

  struct Field {
    std::string key;
    std::string* text = nullptr;  // a text field, or
    std::vector<Record> nested;   // one nested record
  };
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// Decodes `text` into `record`. `source` names the input in error texts (the file's path).
bool Decode(std::string_view text, const std::string& source, const Record& record,
            std::string& error);

}  // namespace base::yaml
