#pragma once
// The --help both command-line programs print: an option's line shows the name of what it
// takes (N, MS, FILE), never the parser's types and ranges, and no tags of the rules between
// options: the descriptions and the refusals say those in words.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmar {

class CHelpFormatter final : public CLI::Formatter {
 public:
  std::string make_option_opts(const CLI::Option* option) const override {
    if (!option->get_option_text().empty()) return " " + option->get_option_text();
    if (option->get_type_size() == 0) return {};
    std::string text;
    if (!option->get_type_name().empty()) text += " " + Shown(option->get_type_name());
    if (!option->get_default_str().empty()) text += "=" + option->get_default_str();
    if (option->get_expected_max() == CLI::detail::expected_max_vector_size) text += " ...";
    return text;
  }

 private:
  // "UINT:INT in [0 - 65535]" reads as N, "TEXT:IPV4" as IPv4, "MODE:{queue,drop}" as MODE;
  // a name given on purpose stays whole ("START:LENGTH").
  static std::string Shown(const std::string& type) {
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
      const size_t colon = type.find(':', start);
      parts.push_back(type.substr(start, colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    const auto checker = [](const std::string& part) {
      return part.find(" in [") != std::string::npos || part.rfind('{', 0) == 0 ||
             part.rfind('[', 0) == 0 || part == "IPV4" || part == "FILE" || part == "DIR" ||
             part == "PATH" || part == "POSITIVE" || part == "NONNEGATIVE";
    };
    const bool address = std::find(parts.begin(), parts.end(), "IPV4") != parts.end();
    std::string shown;
    for (size_t i = 0; i < parts.size(); ++i) {
      std::string part = parts[i];
      if (i > 0 && checker(part)) continue;
      if (part == "INT" || part == "UINT") part = "N";
      if (part == "FLOAT") part = "X";
      if (part == "TEXT" && address) part = "IPv4";
      shown += (shown.empty() ? "" : ":") + part;
    }
    return shown;
  }
};

// The option among `names` a mistyped `given` most likely meant: the nearest by edits, if it
// is near enough to be a typo (two edits, or a third of a long name).
inline std::string NearestOption(std::string_view given, const std::vector<std::string>& names) {
  const auto distance = [](std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
      size_t diagonal = row[0];
      row[0] = i;
      for (size_t j = 1; j <= b.size(); ++j) {
        const size_t above = row[j];
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
        diagonal = above;
      }
    }
    return row[b.size()];
  };
  const std::string_view bare = given.substr(0, given.find('='));
  std::string best;
  size_t bestDistance = std::max<size_t>(2, bare.size() / 3) + 1;
  for (const std::string& name : names) {
    const size_t d = distance(bare, name);
    if (d < bestDistance) {
      best = name;
      bestDistance = d;
    }
  }
  return best;
}

// Every long name of `app`'s options ("--address", ...), for NearestOption.
inline std::vector<std::string> LongOptionNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* option : app.get_options())
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
  return names;
}

// CLI11's words for an argument it does not know, or, when a mistyped option is near one it
// knows, the option meant: "no option --adress: did you mean --address?".
inline std::string WithSuggestion(const CLI::App& app, const CLI::Error& error) {
  std::string text = error.what();
  if (dynamic_cast<const CLI::ExtrasError*>(&error) == nullptr) return text;
  for (const std::string& extra : app.remaining()) {
    if (extra.rfind("--", 0) != 0) continue;
    const std::string meant = NearestOption(extra, LongOptionNames(app));
    if (!meant.empty()) return "no option " + extra + ": did you mean " + meant + "?";
  }
  return text;
}

}  // namespace velmar
