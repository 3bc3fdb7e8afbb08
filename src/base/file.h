// Whole-file reading with error texts that name the operation and the path.
#pragma once

#include <string>

namespace base {

// The system's message for an errno value, in lower case: "no such file or directory".
std::string SystemMessage(int error_number);

// Reads the file whole and closes it. On failure returns false and sets error to
// "open PATH: <message>" or "read PATH: <message>".
bool ReadFile(const std::string& path, std::string& data, std::string& error);

}  // namespace base
