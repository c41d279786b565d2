// A folder tree as a comparable value, for tests that check that nothing
// was lost or changed.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace kelvane::e2e {

// What a tree holds: for each path, its kind and content (a hash for
// files), its mode (but for links) and its owner and group.
std::map<std::string, std::string> tree(const std::filesystem::path& root);

// The entries where two trees differ, one per line; "" when they are equal.
// With `extraAllowed`, only what is missing or changed counts.
std::string differences(const std::map<std::string, std::string>& actual,
                        const std::map<std::string, std::string>& expected,
                        bool extraAllowed = false);

}  // namespace kelvane::e2e
