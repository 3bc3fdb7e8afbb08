/*
 * Turns the text of an environment file into a map in one pass, cutting one line at a time off the
 * front of the view and copying only keys and finished values out of it.
 */
#include "env_file.h"

namespace check {

std::map<std::string, std::string> ParseEnvFile(std::string_view text) {
  std::map<std::string, std::string> vars;
  auto trim = [](std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return std::string_view();
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
  };
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key(trim(line.substr(0, eq)));
    std::string_view value = trim(line.substr(eq + 1));
    std::string out;
    // The size test keeps a lone quote from serving as both opening and closing mark, so K="
    // yields the quote itself.
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
      const char quote = value[0];
      value = value.substr(1, value.size() - 2);
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
        out += value[i];
      }
    } else {
      out = value;
    }
    vars[key] = out;
  }
  return vars;
}

}  // namespace check
