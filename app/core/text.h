#pragma once
// Small text helpers shared by every subsystem.
#include <filesystem>
#include <string>
#include <string_view>

namespace bx {

// Without surrounding white space (space, tab, line breaks, vertical tab, form feed).
std::string trim(std::string_view text);

// Valid UTF-8: every invalid or overlong sequence becomes U+FFFD, so bytes
// read from files and programs are safe to put on a page or into JSON.
std::string utf8_replace(std::string_view data);

// A leading "~" is the home folder.
std::filesystem::path expand_home(const std::string& path);

}  // namespace bx
