/*
 * Builds a bash or zsh completion script as one string from a CLI11 command table. options_of
 * flattens the options of a subcommand into Opt records; bash and zsh then walk the subcommands,
 * write one case branch for each, and place the branches in a fixed shell template. An option's
 * type name decides what its value completes to: files, a word list found in the caller's
 * ValueWords, or nothing. Word lists go through joined and descriptions through zsh_text before
 * they enter a script.
 */
#include "cli/completion.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace kxstress {
namespace {

// Type names whose values are files (or directories: merge takes both).
bool takes_file(const std::string& type) { return type == "FILE" || type == "REPORT" || type == "SERIES"; }

// Only words made of these reach a script: every name in the table is, and
// anything else would need quoting the scripts do not do.
bool plain_word(const std::string& w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == ',';
  });
}

// Words that fail plain_word are dropped without notice: {"a", "b c", "d"} gives "a d". The
// separator depends on the output so far, not on the index, so a dropped first word leaves no
// leading space.
std::string joined(const std::vector<std::string>& words) {
  std::string s;
  for (const std::string& w : words)
    if (plain_word(w)) s += (s.empty() ? "" : " ") + w;
  return s;
}

// A description as zsh's _arguments shows it: inside [...] and '...'.
std::string zsh_text(std::string d) {
  // Quotes, brackets and colons become spaces, since any of them could end the '...' or [...]
  // around the text too early. The cast matters: isalnum on a negative char is undefined.
  for (char& c : d)
    if (!(std::isalnum(static_cast<unsigned char>(c)) ||
          std::string_view(" ,.;%/+=-()").find(c) != std::string_view::npos))
      c = ' ';
  // 70 characters stay whole; 71 become the first 67 plus three dots, which is 70 again.
  if (d.size() > 70) d = d.substr(0, 67) + "...";
  return d;
}

struct Opt {
  std::vector<std::string> names; // "-w", "--workload"
  std::string type;               // "" for a flag
  std::string description;
  bool positional = false;
  bool many = false, required = false; // positionals: how many it takes
};

// CLI11 keeps names without their dashes, so they are put back here. An option with neither a
// short nor a long name counts as positional, and one of those with an empty get_name is left out.
std::vector<Opt> options_of(const CLI::App& cmd) {
  std::vector<Opt> out;
  for (const CLI::Option* o : cmd.get_options()) {
    Opt x;
    for (const std::string& s : o->get_snames()) x.names.push_back("-" + s);
    for (const std::string& l : o->get_lnames()) x.names.push_back("--" + l);
    x.positional = x.names.empty();
    // CLI11 gives a flag the type size 0. The empty type set here is what later tells both writers
    // that no value follows the option.
    x.type = o->get_type_size() == 0 ? "" : o->get_type_name();
    x.description = o->get_description();
    x.many = o->get_items_expected_max() > 1;
    x.required = o->get_required();
    if (x.positional && o->get_name().empty()) continue;
    out.push_back(x);
  }
  return out;
}

// Returns shell statements without a closing semicolon, because both callers add "; return"
// themselves. compopt makes bash treat the matches as file names, and its error output is hidden
// for shells without it.
std::string bash_values(const std::string& type, const ValueWords& values) {
  if (takes_file(type)) return "COMPREPLY=($(compgen -f -- \"$cur\")); compopt -o filenames 2>/dev/null";
  const auto v = values.find(type);
  if (v != values.end()) return fmt::format("COMPREPLY=($(compgen -W \"{}\" -- \"$cur\"))", joined(v->second));
  return "COMPREPLY=()"; // a number, a list, a duration: nothing to offer
}

std::string bash(const CLI::App& app, const ValueWords& values) {
  std::vector<std::string> commands;
  for (const CLI::App* sub : app.get_subcommands({})) commands.push_back(sub->get_name());
  std::string cases;
  for (const CLI::App* sub : app.get_subcommands({})) {
    std::vector<std::string> words;
    std::string value_cases, positional;
    for (const Opt& o : options_of(*sub)) {
      if (o.positional) {
        // Assigned, not appended: with several positionals, the values of the last one are what
        // the branch offers.
        positional = bash_values(o.type, values);
        continue;
      }
      for (const std::string& n : o.names) words.push_back(n);
      // Gives a line such as "-w|--workload) COMPREPLY=...; return ;;", matched against the word
      // before the cursor. A flag gets no such line, so after it the script goes on to positionals
      // and option names.
      if (!o.type.empty())
        value_cases += fmt::format("        {}) {}; return ;;\n", fmt::join(o.names, "|"), bash_values(o.type, values));
    }
    cases += fmt::format("    {})\n      case \"$prev\" in\n{}      esac\n", sub->get_name(), value_cases);
    // An empty word also passes this test, so a command with a positional offers its values until
    // the user types a dash.
    if (!positional.empty()) cases += fmt::format("      if [[ $cur != -* ]]; then {}; return; fi\n", positional);
    cases += fmt::format("      COMPREPLY=($(compgen -W \"{}\" -- \"$cur\"))\n      ;;\n", joined(words));
  }
  // Doubled braces come out as single ones; the two plain {} take the command names and the case
  // branches, in that order.
  return fmt::format(R"(# bash completion for kxstress (made by: kxstress completion bash)
_kxstress() {{
  local cur prev cmd i
  cur="${{COMP_WORDS[COMP_CWORD]}}"
  prev="${{COMP_WORDS[COMP_CWORD-1]}}"
  cmd=""
  # The command is the first word that is not an option.
  for ((i = 1; i < COMP_CWORD; i++)); do
    case "${{COMP_WORDS[i]}}" in
      -*) ;;
      *) cmd="${{COMP_WORDS[i]}}"; break ;;
    esac
  done
  if [[ -z $cmd ]]; then
    COMPREPLY=($(compgen -W "{} --help --version" -- "$cur"))
    return
  fi
  case "$cmd" in
{}  esac
}}
complete -F _kxstress kxstress
)",
                     joined(commands), cases);
}

// The single space is an _arguments action that means a value is expected but there are no matches
// to offer.
std::string zsh_values(const std::string& type, const ValueWords& values) {
  if (takes_file(type)) return "_files";
  const auto v = values.find(type);
  if (v != values.end()) return fmt::format("({})", joined(v->second));
  return " ";
}

std::string zsh(const CLI::App& app, const ValueWords& values) {
  std::string commands, cases;
  for (const CLI::App* sub : app.get_subcommands({})) {
    commands += fmt::format("    '{}:{}'\n", sub->get_name(), zsh_text(sub->get_description()));
    std::string arguments;
    for (const Opt& o : options_of(*sub)) {
      const std::string value = o.type.empty() ? "" : fmt::format(":{}:{}", o.type, zsh_values(o.type, values));
      // The prefix carries the count: "*:REPORT:_files" takes any number, ":SERIES:_files" exactly
      // one, and "::REPORT:_files" one or none.
      if (o.positional) {
        // merge takes many reports; plot a series, then perhaps a report.
        arguments += fmt::format(" \\\n        '{}:{}:{}'",
                             o.many       ? "*"
                             : o.required ? ""
                                          : ":",
                             o.type, zsh_values(o.type, values));
        continue;
      }
      const std::string text = zsh_text(o.description);
      if (o.names.size() == 1) {
        arguments += fmt::format(" \\\n        '{}[{}]{}'", o.names[0], text, value);
      } else {
        // Either name, once: (-w --workload){-w,--workload}'[...]'
        arguments += fmt::format(" \\\n        '({})'{{{}}}'[{}]{}'", fmt::join(o.names, " "), fmt::join(o.names, ","),
                             text, value);
      }
    }
    cases += fmt::format("    {})\n      _arguments -s{}\n      ;;\n", sub->get_name(), arguments);
  }
  // After the shift and the lowered CURRENT, _arguments sees the subcommand as the command word.
  // The ending serves both uses: an autoloaded file runs the function at once, a sourced one
  // registers it with compdef.
  return fmt::format(R"(#compdef kxstress
# zsh completion for kxstress (made by: kxstress completion zsh)
_kxstress() {{
  local -a commands
  commands=(
{}  )
  if (( CURRENT == 2 )); then
    _describe -t commands 'kxstress command' commands
    return
  fi
  local cmd=$words[2]
  # The command's own words from here: its options and arguments.
  shift words
  (( CURRENT-- ))
  case $cmd in
{}  esac
}}
if [[ $zsh_eval_context[-1] == loadautofunc ]]; then
  _kxstress "$@"
else
  compdef _kxstress kxstress
fi
)",
                     commands, cases);
}

} // namespace

std::string completion_script(const CLI::App& app, const std::string& shell, const ValueWords& values) {
  if (shell == "bash") return bash(app, values);
  if (shell == "zsh") return zsh(app, values);
  return {};
}

} // namespace kxstress
