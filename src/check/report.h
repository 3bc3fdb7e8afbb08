// The check's output: one line a check as soon as it is known, for a person ("ok   ...",
// "warn ...: ...", "FAIL ...: ...") or, with --json, one JSON object a line for fleet tooling.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace check {

class Report {
 public:
  explicit Report(bool json) : json_(json) {}

  // `check` is the short, stable name of the check ("chain", "tls"); `what` names the file,
  // key, host or certificate; `why` says what is wrong and, where there is one, the mend.
  // `figures` (a JSON object) go into the JSON line beside the detail: days_left, ms, ...
  void Ok(std::string_view check, const std::string& what, nlohmann::json figures = {});
  void Warn(std::string_view check, const std::string& what, const std::string& why,
            nlohmann::json figures = {});
  void Fail(std::string_view check, const std::string& what, const std::string& why,
            nlohmann::json figures = {});

  bool failed() const { return failed_; }

 private:
  void Line(std::string_view result, std::string_view check, const std::string& what,
            const std::string& why, nlohmann::json figures);

  bool json_;
  bool failed_ = false;
};

// Text from site files and peers as a line may show it: bytes that are not printable UTF-8 as
// \xNN, so that nothing of a file can forge or break a line.
std::string Shown(std::string_view text);

}  // namespace check
