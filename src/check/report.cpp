#include "report.h"

#include <cstdio>

#include "base/file.h"

namespace check {

std::string Shown(std::string_view text) {
  return base::PrintableText(text);
}

void Report::Ok(std::string_view check, const std::string& what, nlohmann::json figures) {
  Line("ok", check, what, "", std::move(figures));
}

void Report::Warn(std::string_view check, const std::string& what, const std::string& why,
                  nlohmann::json figures) {
  Line("warn", check, what, why, std::move(figures));
}

void Report::Fail(std::string_view check, const std::string& what, const std::string& why,
                  nlohmann::json figures) {
  failed_ = true;
  Line("fail", check, what, why, std::move(figures));
}

void Report::Line(std::string_view result, std::string_view check, const std::string& what,
                  const std::string& why, nlohmann::json figures) {
  const std::string detail = why.empty() ? what : what + ": " + why;
  std::string line;
  if (json_) {
    // The verdict first, then the figures, as a person reading a line expects them.
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["check"] = check;
    object["result"] = result;
    object["detail"] = detail;
    if (figures.is_object()) {
      for (auto& [key, value] : figures.items()) object[key] = value;
    }
    // Every text in it went through Shown, so it is valid UTF-8; replace guards the rest.
    line = object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } else if (result == "ok") {
    line = "ok   " + detail;
  } else if (result == "warn") {
    line = "warn " + detail;
  } else {
    line = "FAIL " + detail;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace check
