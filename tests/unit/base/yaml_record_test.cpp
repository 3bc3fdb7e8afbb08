/*
 * Decodes small YAML documents against a fixed two-level schema, a mapping under "spec" with one
 * text key, and compares either the decoded text or the error. Both tables go through DecodeName,
 * which builds the schema afresh for each call, so no case sees what an earlier one left. The
 * first table covers documents that must be accepted, the second those that must be refused and
 * where the error has to point.
 */
#include "base/yaml_record.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The schema holds the address of `name`, and Decode writes through it, so the caller's string
// must live until this returns. The text key is registered before `spec` is moved into `top`;
// after the move `spec` is no longer the record that Decode sees.
bool DecodeName(const std::string& text, std::string& name, std::string& error) {
  base::yaml::Record spec;
  spec.Text("appName", &name);
  base::yaml::Record top;
  top.Nested("spec", std::move(spec));
  return base::yaml::Decode(text, "./framework.yaml", top, error);
}

// Text keeps its spelling, so 0x1F does not become 31. A bare null, a tilde and a missing value
// count as null, but a quoted 'null' is four letters of text. Unknown keys are let through with
// whatever they hold, even duplicates or 100 nested lists.
TEST(YamlRecord, ScalarsAreTextAsWritten) {
  // The field starts as "untouched": an absent key leaves it so, a null value empties it.
  struct Case {
    const char* name;
    std::string yaml;
    std::string app_name;
  } cases[] = {
      {"plain", "spec:\n  appName: edge-app\n", "edge-app"},
      {"number as written", "spec:\n  appName: 123\n", "123"},
      {"hex as written", "spec:\n  appName: 0x1F\n", "0x1F"},
      {"boolean as written", "spec:\n  appName: true\n", "true"},
      {"quoted null is text", "spec:\n  appName: 'null'\n", "null"},
      {"double quoted", "spec:\n  appName: \"a: b\"\n", "a: b"},
      {"null", "spec:\n  appName: null\n", ""},
      {"tilde", "spec:\n  appName: ~\n", ""},
      {"empty value", "spec:\n  appName:\n", ""},
      {"empty file", "", "untouched"},
      {"only a comment", "# nothing here\n", "untouched"},
      {"null spec", "spec:\n", "untouched"},
      {"keys are exact", "spec:\n  AppName: x\n", "untouched"},
      {"Spec is not spec", "Spec:\n  appName: x\n", "untouched"},
      {"unknown keys ignored", "kind: App\nspec:\n  image: a\n  appName: b\n  other: [1, 2]\n",
       "b"},
      {"flow mapping", "{spec: {appName: f}}", "f"},
      {"duplicate unknown key is fine", "spec:\n  x: 1\n  x: 2\n  appName: c\n", "c"},
      {"nesting under an unknown key",
       "other: " + std::string(100, '[') + std::string(100, ']') + "\nspec: {appName: d}", "d"},
  };
  for (const auto& c : cases) {
    std::string name = "untouched", error;
    EXPECT_TRUE(DecodeName(c.yaml, name, error)) << c.name << ": " << error;
    EXPECT_EQ(name, c.app_name) << c.name;
  }
}

// spec: with `depth` levels of block mappings below it.
std::string Nested(int depth) {
  // Level i is indented by 2 * i blanks, so Nested(2) gives "spec:", "  a:" and "    a:", each
  // inside the one before.
  std::string text = "spec:\n";
  for (int i = 1; i <= depth; ++i) text += std::string(2 * i, ' ') + "a:\n";
  return text;
}

TEST(YamlRecord, FailuresNameFileLineAndKey) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string error;
  } cases[] = {
      {"list for text", "spec:\n  appName: [a]\n",
       "./framework.yaml: line 2: key \"spec.appName\": expected text, found a list"},
      {"mapping for text", "spec:\n  appName:\n    x: 1\n",
       "./framework.yaml: line 3: key \"spec.appName\": expected text, found a mapping"},
      {"scalar for spec", "spec: app\n",
       "./framework.yaml: line 1: key \"spec\": expected a mapping, found a scalar"},
      {"list for spec", "spec:\n  - appName: a\n",
       "./framework.yaml: line 2: key \"spec\": expected a mapping, found a list"},
      {"duplicate record key", "spec:\n  appName: a\n  appName: b\n",
       "./framework.yaml: line 3: key \"spec.appName\": given twice in the same mapping"},
      {"duplicate spec", "spec:\n  appName: a\nspec:\n  appName: b\n",
       "./framework.yaml: line 3: key \"spec\": given twice in the same mapping"},
      {"top level scalar", "hello\n",
       "./framework.yaml: line 1: the top level: expected a mapping, found a scalar"},
      {"top level list", "- a\n",
       "./framework.yaml: line 1: the top level: expected a mapping, found a list"},
      {"syntax", "spec:\n  appName: [a\n", "./framework.yaml: invalid YAML at line 3, column 1: "},
      {"the library's text quotes a byte", "spec:\n  appName: \"a\\\xFF\"\n",
       "./framework.yaml: invalid YAML at line 2, column 16: unknown escape character: \\xff"},
      {"nested too deep in flow style", "spec: " + std::string(5000, '['),
       "./framework.yaml: invalid YAML: nested too deep"},
      {"nested too deep in block style", Nested(1000),
       "./framework.yaml: invalid YAML: nested too deep"},
  };
  for (const auto& c : cases) {
    std::string name, error;
    EXPECT_FALSE(DecodeName(c.yaml, name, error)) << c.name;
    // Compares just the beginning, because some rows stop before the YAML library's own wording.
    // An error shorter than the expected text still fails.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.name << ": " << error;
  }
}

}  // namespace
