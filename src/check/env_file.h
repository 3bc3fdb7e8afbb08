// The variables of a systemd environment file (EnvironmentFile=, e.g. /etc/default/qov-gateway),
// so that the check sees the proxy settings the service sees.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace check {

// KEY=VALUE lines; blank lines and lines that begin with # or ; are skipped, as are lines
// without "="; blanks around the key and the value are dropped; a value in single or double
// quotes loses them (in double quotes a backslash takes the next character as it is). A key
// given twice takes its last value.
std::map<std::string, std::string> ParseEnvFile(std::string_view text);

}  // namespace check
