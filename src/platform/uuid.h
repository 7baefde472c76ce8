#pragma once
#include <string>

namespace wenlow {
// A new random UUID in canonical upper-case text form ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F").
std::string newUuidText();
} // namespace wenlow
