#pragma once
// The --help both command-line programs print: an option's line shows the name of what it
// takes (N, MS, FILE), never the parser's types and ranges, and no tags of the rules between
// options: the descriptions and the refusals say those in words.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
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

// The name of the option that writes the completion script; it is in no --help.
inline constexpr char kCompletionOption[] = "--completion";

// Adds the hidden `--completion SHELL` to `app`, its value in `shell`.
inline CLI::Option* AddCompletionOption(CLI::App& app, std::string& shell) {
  return app.add_option(kCompletionOption, shell, "")
      ->group("")
      ->type_name("SHELL")
      ->check(CLI::IsMember({"bash"}));
}

// A bash completion script for `program`, made from `app`'s own options so that it names
// each of them and can never fall behind: every name completes after a dash; after an option
// that takes a FILE (or a KEY.pem), file names; after one that takes one of a few words
// ("{queue,drop}" among its checks), those words; after any other value, nothing. With
// bash-completion loaded it completes files as the rest of the system does, else with compgen.
inline std::string BashCompletion(const CLI::App& app, const std::string& program) {
  std::string function = "_";
  for (char c : program) function += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  std::string names, files, plain;
  std::vector<std::pair<std::string, std::string>> choices;
  const auto add = [](std::string& list, const std::string& item, const char* separator) {
    list += (list.empty() ? "" : separator) + item;
  };
  for (const CLI::Option* option : app.get_options()) {
    std::vector<std::string> spelled;
    for (const std::string& name : option->get_snames()) spelled.push_back("-" + name);
    for (const std::string& name : option->get_lnames()) spelled.push_back("--" + name);
    if (spelled.empty()) continue;
    std::string alternatives;
    for (const std::string& name : spelled) {
      if (!option->get_group().empty()) add(names, name, " ");
      add(alternatives, name, "|");
    }
    // A flag takes no value: what follows it is completed as anything else.
    if (option->get_expected_max() == 0 || option->get_type_size_max() == 0) continue;
    const std::string type = option->get_type_name();
    const size_t brace = type.find('{');
    const size_t close = type.find('}', brace);
    if (brace != std::string::npos && close != std::string::npos) {
      std::string words = type.substr(brace + 1, close - brace - 1);
      std::replace(words.begin(), words.end(), ',', ' ');
      choices.emplace_back(alternatives, words);
      continue;
    }
    const std::string shown = type.substr(0, type.find(':'));
    add(shown == "FILE" || shown == "PATH" || shown.find(".pem") != std::string::npos ? files
                                                                                      : plain,
        alternatives, "|");
  }
  std::string script =
      "# bash completion for " + program + ", made from its options by\n# `" + program + " " +
      kCompletionOption +
      " bash`.\n"
      "# shellcheck shell=bash\n" +
      function +
      "() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]} prev=\n"
      "  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}\n"
      "  # bash splits --option=value at the =: the option is the word before it.\n"
      "  if [[ $cur == = ]]; then\n"
      "    cur=\n"
      "  elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then\n"
      "    prev=${COMP_WORDS[COMP_CWORD - 2]}\n"
      "  fi\n"
      "  COMPREPLY=()\n"
      "  case $prev in\n";
  if (!files.empty()) {
    script += "    " + files +
              ")\n"
              "      if declare -F _filedir >/dev/null; then\n"
              "        _filedir\n"
              "      else\n"
              "        compopt -o filenames 2>/dev/null\n"
              "        mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
              "      fi\n"
              "      return\n"
              "      ;;\n";
  }
  for (const auto& [pattern, words] : choices) {
    script += "    " + pattern + ")\n      mapfile -t COMPREPLY < <(compgen -W \"" + words +
              "\" -- \"$cur\")\n      return\n      ;;\n";
  }
  if (!plain.empty()) script += "    " + plain + ")\n      return\n      ;;\n";
  script +=
      "  esac\n"
      "  if [[ $cur == -* ]]; then\n"
      "    mapfile -t COMPREPLY < <(compgen -W \"" +
      names +
      "\" -- \"$cur\")\n"
      "  fi\n"
      "}\n"
      "complete -F " +
      function + " " + program + "\n";
  return script;
}

}  // namespace velmar
