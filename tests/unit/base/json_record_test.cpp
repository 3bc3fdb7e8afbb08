/*
 * Decodes JSON texts into a small document through base::json::Record and checks the values or the
 * error message that come out. DecodeDoc ties keys to the fields of a Doc and passes the text to
 * Decode; the tables then feed it good and bad input. Together they fix the rules callers depend
 * on: how key case, duplicates and null are treated, and how a message locates the fault. Each
 * case starts with a new Doc, so no value can be left over from the case before.
 */
#include "base/json_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// The integers start at zero, the value the tests expect after an absent key or a lone null.
struct Settings {
  std::string Ip;
  std::int64_t Port = 0;
  std::int64_t Channel = 0;
};

struct Entry {
  std::string AppName;
  std::string AppId;
};

struct Doc {
  Settings s;
  std::vector<Entry> list;
};

// Given to List as a function because the entries do not exist yet when the record is set up; it
// ties the keys to whichever entry it receives.
void DescribeEntry(base::json::Record& r, Entry& e) {
  r.Text("AppName", &e.AppName).Text("AppId", &e.AppId);
}

// The record is given addresses inside doc before the text is decoded, so doc must stay in place
// until Decode returns. "./config.json" serves as the label that the expected errors begin with;
// the JSON itself comes from text.
bool DecodeDoc(const std::string& text, Doc& doc, std::string& error) {
  base::json::Record r;
  r.Text("ip", &doc.s.Ip)
      .Int("port", &doc.s.Port)
      .Int("channel", &doc.s.Channel)
      .List("AppInfoList", &doc.list, DescribeEntry);
  return base::json::Decode(text, "./config.json", r, error);
}

// Keys match in any letter case, and the later value in the file wins. Two rows hold "port" and
// "Port" in opposite order and expect 2 and 1; sorting the keys first would give the same answer
// for both. A null is skipped rather than stored, so 5 followed by null stays 5.
TEST(JsonRecord, DecodesFieldsWithCaseAndOrderRules) {
  struct Case {
    const char* name;
    std::string json;
    std::string ip;
    std::int64_t port;
    // The int64 limits must arrive exactly, which a detour through double could not guarantee.
    std::int64_t channel;
  } cases[] = {
      {"plain", R"({"ip":"10.0.0.7","port":5001,"channel":1})", "10.0.0.7", 5001, 1},
      {"other letter case", R"({"IP":"h","Port":7,"CHANNEL":3})", "h", 7, 3},
      {"unknown keys of any type ignored",
       R"({"x":{"port":"text","y":[1,{"z":null}]},"port":2,"w":1.5,"v":"s","u":true})", "", 2, 0},
      {"absent keys stay zero", R"({})", "", 0, 0},
      {"null leaves zero", R"({"ip":null,"port":null})", "", 0, 0},
      {"null keeps an earlier value", R"({"port":5,"port":null})", "", 5, 0},
      {"last value wins in file order", R"({"port":1,"Port":2})", "", 2, 0},
      {"last value wins, other order", R"({"Port":2,"port":1})", "", 1, 0},
      {"exact duplicate", R"({"port":1,"PORT":3,"port":2})", "", 2, 0},
      {"kelvin sign folds to k", "{\"\xE2\x84\xAA\":1,\"channel\":4}", "", 0, 4},
      {"file of only null", "null", "", 0, 0},
      {"negative and extremes", R"({"port":-9223372036854775808,"channel":9223372036854775807})",
       "", INT64_MIN, INT64_MAX},
      {"minus zero", R"({"port":-0})", "", 0, 0},
      {"surrounding blanks", " \n{ \"ip\" : \"a b\" }\n ", "a b", 0, 0},
  };
  for (const auto& c : cases) {
    Doc doc;
    std::string error;
    // EXPECT rather than ASSERT, so one bad row does not hide the results of the rows after it.
    EXPECT_TRUE(DecodeDoc(c.json, doc, error)) << c.name << ": " << error;
    EXPECT_EQ(doc.s.Ip, c.ip) << c.name;
    EXPECT_EQ(doc.s.Port, c.port) << c.name;
    EXPECT_EQ(doc.s.Channel, c.channel) << c.name;
  }
}

std::string Repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Messages repeat the key as the file spells it ("Port", "appinfolist") and count list entries
// from zero, so the 7 after one object is [1]. Columns count from one: in {"port":} the stray
// brace is column 9. A number one past the int64 maximum is refused, not wrapped or clamped.
TEST(JsonRecord, TypeAndSyntaxFailuresSayWhatAndWhere) {
  // The two long texts are cut on whole units: 27 two-byte characters take 54 bytes and 13
  // four-character escapes take 52, while one more of either would make 56. Their expected errors
  // end in a quote after the dots, so they are compared in full.
  struct Case {
    const char* name;
    std::string json;
    std::string error;  // the whole text, or its start when it ends with "..."
  } cases[] = {
      {"text for an integer", R"({"port":"5001"})",
       R"(./config.json: key "port": expected an integer, found text "5001")"},
      {"fraction", R"({"port":5001.0})",
       "./config.json: key \"port\": expected an integer, found a number with a fraction or an "
       "exponent (5001.0)"},
      {"exponent", R"({"port":5e3})",
       "./config.json: key \"port\": expected an integer, found a number with a fraction or an "
       "exponent (5e3)"},
      {"beyond int64", R"({"port":9223372036854775808})",
       R"(./config.json: key "port": number 9223372036854775808 is out of range for a 64-bit integer)"},
      {"far beyond int64", R"({"port":-99999999999999999999})",
       R"(./config.json: key "port": number -99999999999999999999 is out of range for a 64-bit integer)"},
      {"number for text", R"({"ip":5})",
       R"(./config.json: key "ip": expected text, found a number (5))"},
      {"boolean", R"({"Port":true})",
       R"(./config.json: key "Port": expected an integer, found a boolean (true))"},
      {"object for text", R"({"ip":{}})",
       R"(./config.json: key "ip": expected text, found an object)"},
      {"list for integer", R"({"channel":[1]})",
       R"(./config.json: key "channel": expected an integer, found a list)"},
      {"top level list", "[]", "./config.json: expected an object at the top level, found a list"},
      {"top level number", "5",
       "./config.json: expected an object at the top level, found a number (5)"},
      {"list that is not a list", R"({"appinfolist":{}})",
       R"(./config.json: key "appinfolist": expected a list, found an object)"},
      {"entry that is not an object", R"({"AppInfoList":[{"AppName":"a"},7]})",
       R"(./config.json: key "AppInfoList"[1]: expected an object or null, found a number (7))"},
      {"wrong type inside an entry", R"({"AppInfoList":[{"AppName":1}]})",
       R"(./config.json: key "AppInfoList"[0] key "AppName": expected text, found a number (1))"},
      {"control characters in a text are escaped", R"({"port":"a\u0001\u0085\"\\b"})",
       R"(./config.json: key "port": expected an integer, found text "a\x01\xc2\x85\"\\b")"},
      {"valid UTF-8 in a text is kept", "{\"port\":\"caf\xC3\xA9\"}",
       "./config.json: key \"port\": expected an integer, found text \"caf\xC3\xA9\""},
      {"a long text is cut between characters", "{\"port\":\"" + Repeat("\xC3\xA9", 40) + "\"}",
       "./config.json: key \"port\": expected an integer, found text \"" + Repeat("\xC3\xA9", 27) +
           "...\""},
      {"a long text of escapes is cut between escapes",
       "{\"port\":\"" + Repeat("\\u0001", 40) + "\"}",
       "./config.json: key \"port\": expected an integer, found text \"" + Repeat("\\x01", 13) +
           "...\""},
      {"an invalid byte in what the parser last read is escaped", "{\"ip\": \"127.0.0.1\xFF\"}",
       "./config.json: invalid JSON: parse error at line 1, column 18: syntax error while parsing "
       "value - invalid string: ill-formed UTF-8 byte; last read: '\"127.0.0.1\\xff'"},
      {"invalid JSON", R"({"port":})",
       "./config.json: invalid JSON: parse error at line 1, column 9..."},
      {"empty file", "", "./config.json: invalid JSON: ..."},
      {"trailing garbage", "{} x", "./config.json: invalid JSON: ..."},
  };
  for (const auto& c : cases) {
    Doc doc;
    std::string error;
    // Only the result and the message are checked; what doc holds after a failure is left open.
    EXPECT_FALSE(DecodeDoc(c.json, doc, error)) << c.name;
    // Trailing dots mark a row where only the start is fixed, leaving the rest of the parser's
    // wording free.
    if (c.error.ends_with("...")) {
      // Dropping three characters removes the dots. An error shorter than the prefix makes substr
      // return what there is, so the comparison fails without throwing.
      EXPECT_EQ(error.substr(0, c.error.size() - 3), c.error.substr(0, c.error.size() - 3))
          << c.name << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.name;
    }
  }
}

// A repeated list replaces the earlier one instead of adding to it. Null also behaves differently
// here than for a plain field: it empties a list already read, whereas an integer keeps its
// earlier value. A null inside the list still counts as an entry, with both texts empty.
TEST(JsonRecord, ListsOfRecords) {
  struct Case {
    const char* name;
    std::string json;
    // Pairs are used because Entry has no equality operator; the comparison covers the order of
    // entries as well as their texts.
    std::vector<std::pair<std::string, std::string>> entries;
  } cases[] = {
      {"lower-case key",
       R"({"appinfolist":[{"AppName":"a","AppId":"1"},{"appname":"b","APPID":"2"}]})",
       {{"a", "1"}, {"b", "2"}}},
      {"other key is not the list", R"({"appInfo":[{"AppName":"a","AppId":"1"}]})", {}},
      {"null list", R"({"AppInfoList":null})", {}},
      {"null entry is empty", R"({"AppInfoList":[null,{"AppId":"9"}]})", {{"", ""}, {"", "9"}}},
      {"last list wins",
       R"({"AppInfoList":[{"AppId":"1"}],"appinfolist":[{"AppId":"2"}]})",
       {{"", "2"}}},
      {"null clears an earlier list", R"({"AppInfoList":[{"AppId":"1"}],"AppInfoList":null})", {}},
      {"unknown keys in entries",
       R"({"AppInfoList":[{"AppVenv":{"deep":[1]},"AppId":"3"}]})",
       {{"", "3"}}},
  };
  for (const auto& c : cases) {
    Doc doc;
    std::string error;
    ASSERT_TRUE(DecodeDoc(c.json, doc, error)) << c.name << ": " << error;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : doc.list) got.emplace_back(e.AppName, e.AppId);
    EXPECT_EQ(got, c.entries) << c.name;
  }
}

// Enough entries to make a vector that grows step by step move its elements several times, which
// would expose values written through stale addresses.
TEST(JsonRecord, ManyEntriesKeepTheirValues) {
  std::string json = R"({"AppInfoList":[)";
  for (int i = 0; i < 500; ++i) {
    // The comma goes before each entry but the first. For i = 0 the piece is
    // {"AppName":"n0","AppId":"0"}.
    json += (i ? "," : "") + std::string(R"({"AppName":"n)") + std::to_string(i) +
            R"(","AppId":")" + std::to_string(i) + "\"}";
  }
  json += "]}";
  Doc doc;
  std::string error;
  ASSERT_TRUE(DecodeDoc(json, doc, error)) << error;
  // Must stop the test on a mismatch, since the loop below indexes up to 499 without a bounds
  // check.
  ASSERT_EQ(doc.list.size(), 500u);
  for (int i = 0; i < 500; ++i) {
    EXPECT_EQ(doc.list[i].AppName, "n" + std::to_string(i));
    EXPECT_EQ(doc.list[i].AppId, std::to_string(i));
  }
}

}  // namespace
