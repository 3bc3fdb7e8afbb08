/*
 * Decodes JSON by passing nlohmann's SAX events to a handler that writes straight into the
 * caller's fields, with no document tree in between. A stack of frames mirrors the open objects
 * and lists: a key leaves its matching field in the top frame, and the value, object or list that
 * follows takes it from there. Values of unmatched keys are passed over, nested ones by counting
 * brackets. The first event that is refused ends the parse, and fields written before that keep
 * their new values.
 */
#include "base/json_record.h"

#include <limits>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/file.h"

namespace base::json {
namespace {

// Letter case folding as JSON field matching does it: ASCII letters, plus the two non-ASCII
// code points that fold onto ASCII letters (U+017F long s, U+212A Kelvin sign).
std::optional<std::string> FoldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    // Where char is signed, a byte from 0x80 up would be negative and pass the ASCII test below.
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      // The loop's own ++i steps over the lead byte, so only the rest of the character is skipped
      // here.
      i += 1;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      return std::nullopt;  // no ASCII field key can match
    }
  }
  return out;
}

// A text as an error shows it: in double quotes, `"` and `\` escaped, bytes that are not printable
// UTF-8 as \xNN, cut after about 56 bytes (between characters, never inside one).
std::string Quote(std::string_view text) {
  // Both limits count the output, quotes and escapes included. 58 plain letters make 60 bytes and
  // stay whole; 59 make 61 and are cut to the opening quote and 55 letters, then the dots and the
  // closing quote.
  constexpr std::size_t kWhole = 60, kCut = 56;
  std::string out = "\"";
  std::size_t cut = 0;  // the last character boundary within kCut
  while (!text.empty()) {
    std::size_t n = PrintableCharLength(text);
    if (n == 0) {
      out += PrintableText(text.substr(0, 1));
      // A length of 0 would never shorten the text and the loop would not end.
      n = 1;
    } else {
      if (text[0] == '"' || text[0] == '\\') out += '\\';
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
    // Measured once a whole character or escape is in, so the cut cannot split \xNN or an escaped
    // quote.
    if (out.size() <= kCut) cut = out.size();
  }
  out += '"';
  if (out.size() > kWhole) out = out.substr(0, cut) + "...\"";
  return out;
}

// A handler returns true to go on and false to stop, with error_ set before each false. The source
// name and the top record are held by reference and must outlive the decoder.
class Decoder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Decoder(const std::string& source, Record& top) : source_(source), top_(top) {}

  const std::string& error() const { return error_; }

  bool null() override { return Value({Type::kNull}); }
  bool boolean(bool value) override { return Value({Type::kBool, value ? "true" : "false"}); }
  bool number_integer(number_integer_t value) override {
    return Value({Type::kInt, std::to_string(value), value});
  }
  bool number_unsigned(number_unsigned_t value) override {
    // The parser reports integers without a minus sign here: 9223372036854775807 still fits,
    // 9223372036854775808 becomes kBigInt and keeps only its digits.
    bool fits = value <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max());
    return Value({fits ? Type::kInt : Type::kBigInt, std::to_string(value),
                  fits ? static_cast<std::int64_t>(value) : 0});
  }
  bool number_float(number_float_t, const string_t& raw) override {
    // Integers too large for the parser's 64-bit types also arrive as floats, so the raw text
    // decides: 18446744073709551616 is kBigInt, while 1.0 and 1e3 are kFraction.
    bool integral = raw.find_first_of(".eE") == std::string::npos;
    return Value({integral ? Type::kBigInt : Type::kFraction, raw});
  }
  bool string(string_t& value) override { return Value({Type::kText, value}); }
  // Only the binary formats (CBOR, MessagePack, ...) report such values, never JSON text; the
  // handler is part of the interface all the same.
  bool binary(binary_t&) override {
    error_ = source_ + ": binary data is not JSON";
    return false;
  }

  bool start_object(std::size_t) override {
    if (skip_depth_ > 0) return ++skip_depth_, true;
    if (frames_.empty()) {
      frames_.push_back(Frame::ForRecord(top_, ""));
      return true;
    }
    Frame& f = frames_.back();
    if (f.kind == Frame::kList) {
      std::string where = f.where + "[" + std::to_string(f.index++) + "]";
      // On the heap, because frames point to the record and its fields while this vector grows.
      // The record itself points into the newest list element, which the next append may move; by
      // then this element's object has been closed.
      records_.push_back(std::make_unique<Record>(f.list->append()));
      frames_.push_back(Frame::ForRecord(*records_.back(), where));
      return true;
    }
    const Record::Field* field = TakeField();
    if (!field) return ++skip_depth_, true;
    return Fail(Expected(*field) + ", found an object");
  }
  bool key(string_t& key) override {
    if (skip_depth_ > 0) return true;
    Frame& f = frames_.back();
    f.key = key;
    // This points into the record's own field vector, so no field may be added to a record while
    // it is being decoded.
    f.field = f.record->Find(key);
    return true;
  }
  bool end_object() override {
    if (skip_depth_ > 0) return --skip_depth_, true;
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (skip_depth_ > 0) return ++skip_depth_, true;
    if (frames_.empty()) return FailTop("a list");
    Frame& f = frames_.back();
    if (f.kind == Frame::kList) return Fail("expected an object or null, found a list");
    std::string where = Where();
    const Record::Field* field = TakeField();
    if (!field) return ++skip_depth_, true;
    if (field->kind != Record::Kind::kList) return Fail(Expected(*field) + ", found a list");
    field->clear();  // a list given twice takes its last value
    frames_.push_back(Frame::ForList(*field, where));
    return true;
  }
  bool end_array() override {
    if (skip_depth_ > 0) return --skip_depth_, true;
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) override {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag: it helps nobody fix a file.
    if (auto end = what.find("] "); what.rfind("[json.exception", 0) == 0 && end != what.npos) {
      what = what.substr(end + 2);
    }
    error_ = source_ + ": invalid JSON: " + PrintableText(what);  // it quotes what it last read
    return false;
  }

 private:
  // kBigInt is separate from kFraction so that an integer field can report a number out of range
  // instead of a wrong type.
  enum class Type { kNull, kBool, kInt, kBigInt, kFraction, kText };
  struct Scalar {
    Scalar(Type t, std::string s = "", std::int64_t i = 0)
        : type(t), text(std::move(s)), integer(i) {}
    Type type;
    std::string text;
    // Meaningful for kInt only.
    std::int64_t integer;
  };
  // One open object or list. A record frame uses record, field and key, a list frame uses list and
  // index; where is the path to it, empty for the top object.
  struct Frame {
    enum Kind { kRecord, kList } kind = kRecord;
    Record* record = nullptr;
    const Record::Field* list = nullptr;
    const Record::Field* field = nullptr;  // of the key just read; taken by its value
    std::string key;
    std::string where;
    std::size_t index = 0;
    static Frame ForRecord(Record& r, std::string where) {
      Frame f;
      f.record = &r;
      f.where = std::move(where);
      return f;
    }
    static Frame ForList(const Record::Field& l, std::string where) {
      Frame f;
      f.kind = kList;
      f.list = &l;
      f.where = std::move(where);
      return f;
    }
  };

  static std::string Describe(const Scalar& v) {
    switch (v.type) {
      case Type::kNull:
        return "null";
      case Type::kBool:
        return "a boolean (" + v.text + ")";
      case Type::kInt:
      case Type::kBigInt:
        return "a number (" + v.text + ")";
      case Type::kFraction:
        return "a number with a fraction or an exponent (" + v.text + ")";
      case Type::kText:
        return "text " + Quote(v.text);
    }
    return "";
  }

  bool Value(const Scalar& v) {
    if (skip_depth_ > 0) return true;
    if (frames_.empty()) {
      if (v.type == Type::kNull) return true;  // a file of only null is an empty record
      return FailTop(Describe(v));
    }
    Frame& f = frames_.back();
    if (f.kind == Frame::kList) {
      // Refused before the index moves on, so that Fail names this entry and not the next.
      if (v.type != Type::kNull) return Fail("expected an object or null, found " + Describe(v));
      f.index++;
      f.list->append();  // a null entry is an empty element
      return true;
    }
    const Record::Field* field = TakeField();
    if (!field) return true;  // the value of a key that matches no field
    if (v.type == Type::kNull) {
      // A null empties a list, so it also discards elements that an earlier use of the same key
      // added.
      if (field->kind == Record::Kind::kList) field->clear();
      return true;  // text and integers keep what they hold
    }
    if (field->kind == Record::Kind::kText && v.type == Type::kText) {
      *field->text = v.text;
      return true;
    }
    if (field->kind == Record::Kind::kInt && v.type == Type::kInt) {
      *field->integer = v.integer;
      return true;
    }
    if (field->kind == Record::Kind::kInt && v.type == Type::kBigInt) {
      return Fail("number " + v.text + " is out of range for a 64-bit integer");
    }
    // Every other pairing is a type mismatch; 1.0 for an integer field gives "expected an integer,
    // found a number with a fraction or an exponent (1.0)".
    return Fail(Expected(*field) + ", found " + Describe(v));
  }

  const Record::Field* TakeField() {
    Frame& f = frames_.back();
    const Record::Field* field = f.field;
    // Only the pointer is cleared; the key stays, since Where() still needs it for an error about
    // this value.
    f.field = nullptr;
    return field;
  }
  std::string Where() const {
    // Paths grow frame by frame: a list under "sites" is at key "sites", its third element at key
    // "sites"[2], and a key in that at key "sites"[2] key "host".
    const Frame& f = frames_.back();
    return f.where + (f.where.empty() ? "" : " ") + "key " + Quote(f.key);
  }
  static std::string Expected(const Record::Field& field) {
    switch (field.kind) {
      case Record::Kind::kText:
        return "expected text";
      case Record::Kind::kInt:
        return "expected an integer";
      case Record::Kind::kList:
        return "expected a list";
    }
    return "";
  }
  // Needs an open frame, as it reads the top one; errors outside the top object go through
  // FailTop.
  bool Fail(const std::string& what) {
    const Frame& f = frames_.back();
    std::string where =
        f.kind == Frame::kList ? f.where + "[" + std::to_string(f.index) + "]" : Where();
    error_ = source_ + ": " + where + ": " + what;
    return false;
  }
  bool FailTop(const std::string& found) {
    error_ = source_ + ": expected an object at the top level, found " + found;
    return false;
  }

  const std::string& source_;
  Record& top_;
  std::vector<Frame> frames_;
  std::vector<std::unique_ptr<Record>> records_;  // element descriptions live while decoding
  // Open brackets inside an ignored value. For an unmatched x in {"x":{"a":[1]}} it runs 1, 2, 1,
  // 0, and the last brace then closes the real frame.
  int skip_depth_ = 0;
  std::string error_;
};

}  // namespace

// The record keeps only the pointer, so the target must stay in place until decoding is done.
// Returning the record lets calls be chained.
Record& Record::Text(std::string key, std::string* field) {
  Field f;
  f.key = std::move(key);
  f.kind = Kind::kText;
  f.text = field;
  fields_.push_back(std::move(f));
  return *this;
}

Record& Record::Int(std::string key, std::int64_t* field) {
  Field f;
  f.key = std::move(key);
  f.kind = Kind::kInt;
  f.integer = field;
  fields_.push_back(std::move(f));
  return *this;
}

// An exact match wins wherever it stands, hence two passes; within a pass the first field added
// wins. With fields "ID" and "id", the key "id" finds the second and "Id" the first.
const Record::Field* Record::Find(std::string_view key) const {
  for (const Field& f : fields_) {
    if (f.key == key) return &f;
  }
  std::optional<std::string> folded = FoldKey(key);
  // Two empty optionals compare equal, so without this return a key that cannot be folded would
  // match any field whose own key cannot be folded either.
  if (!folded) return nullptr;
  for (const Field& f : fields_) {
    if (FoldKey(f.key) == folded) return &f;
  }
  return nullptr;
}

bool Decode(std::string_view text, const std::string& source, Record& record, std::string& error) {
  Decoder decoder(source, record);
  // The parser is strict by default: text after the top-level value fails too, although the fields
  // are already filled by then.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &decoder);
  if (!ok) {
    error = decoder.error().empty() ? source + ": invalid JSON" : decoder.error();
  }
  return ok;
}

}  // namespace base::json
