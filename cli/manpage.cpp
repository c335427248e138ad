/*
 * Turns the command-line parser's own tree of commands and options into man pages and shell
 * completions. Page and CompleteWords both walk that tree depth first, a parent before its
 * subcommands, and append to a list their caller owns. ManPages returns the pages, BashCompletion
 * pastes its list into a fixed script, and ZshCompletion only loads that script. WriteDocs writes
 * all of them to one folder.
 */
#include "manpage.h"

#include <fstream>

namespace vorn {

namespace {

// Text for roff: backslashes and hyphens escaped, and no line that starts as a request.
std::string Roff(const std::string& s) {
  // "a-b", newline, ".c" becomes "a\-b", newline, "\&.c": the zero-width \& keeps roff from taking
  // the dot as the start of a request.
  std::string out;
  bool lineStart = true;
  for (char c : s) {
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
    lineStart = c == '\n';
  }
  return out;
}

// The filter that accepts everything matters: without one, CLI11 returns just the subcommands
// parsed from the command line, not those defined.
std::vector<const CLI::App*> Subcommands(const CLI::App& app) {
  return app.get_subcommands([](const CLI::App*) { return true; });
}

// "vorn-farm-submit" for the page, "vorn farm submit" for the synopsis.
std::string Joined(const std::vector<std::string>& words, const char* sep) {
  std::string s;
  for (const std::string& w : words) s += (s.empty() ? "" : sep) + w;
  return s;
}

// One .TP entry an option, short names before long ones. CLI11 stores names without dashes, so
// they are added here. Positionals are left to Page, which shows them in the synopsis and
// description.
std::string OptionsSection(const CLI::App& app) {
  std::string s;
  for (const CLI::Option* o : app.get_options()) {
    if (o->get_positional()) continue;
    std::string names;
    for (const std::string& n : o->get_snames()) names += (names.empty() ? "" : ", ") + std::string("\\fB\\-") + Roff(n) + "\\fR";
    for (const std::string& n : o->get_lnames()) names += (names.empty() ? "" : ", ") + std::string("\\fB\\-\\-") + Roff(n) + "\\fR";
    // A type size of 0 marks a flag, which takes no value and so shows no type.
    if (o->get_type_size() != 0 && !o->get_type_name().empty()) names += " \\fI" + Roff(o->get_type_name()) + "\\fR";
    s += ".TP\n" + names + "\n" + Roff(o->get_description()) + "\n";
  }
  return s;
}

// `words` holds the names of the parents and is taken by value, so each call adds its own name
// without disturbing its siblings. For {"vorn", "farm"} and the command submit, the page is
// "vorn-farm-submit".
void Page(const CLI::App& app, std::vector<std::string> words, const std::string& version,
          std::vector<std::pair<std::string, std::string>>* pages) {
  words.push_back(app.get_name().empty() ? "vorn" : app.get_name());
  const std::string name = Joined(words, "-");
  std::string upper;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string s = ".TH " + Roff(upper) + " 1 \"\" \"vorn " + Roff(version) + "\" \"User Commands\"\n";
  // The "name \- description" form on one line is what whatis and apropos index.
  s += ".SH NAME\n" + Roff(name) + " \\- " + Roff(app.get_description()) + "\n";
  s += ".SH SYNOPSIS\n\\fB" + Roff(Joined(words, " ")) + "\\fR";
  const auto subs = Subcommands(app);
  if (!subs.empty()) s += " \\fICOMMAND\\fR";
  s += " [\\fIOPTIONS\\fR]";
  // Optional positionals go in square brackets, required ones stand bare.
  for (const CLI::Option* o : app.get_options())
    if (o->get_positional()) s += " " + std::string(o->get_required() ? "" : "[") + "\\fI" + Roff(o->get_name()) + "\\fR" +
                                  (o->get_required() ? "" : "]");
  // The full stop is added here, so descriptions in the parser should end without one.
  s += "\n.SH DESCRIPTION\n" + Roff(app.get_description()) + ".\n";
  for (const CLI::Option* o : app.get_options())
    if (o->get_positional()) s += ".PP\n\\fI" + Roff(o->get_name()) + "\\fR: " + Roff(o->get_description()) + ".\n";
  if (!subs.empty()) {
    s += ".SH COMMANDS\n";
    for (const CLI::App* sub : subs) {
      std::vector<std::string> w = words;
      // Must join to the same name the subcommand's own page gets from the recursive call, or the
      // reference leads nowhere.
      w.push_back(sub->get_name());
      s += ".TP\n\\fB" + Roff(sub->get_name()) + "\\fR\n" + Roff(sub->get_description()) + "; see \\fB" + Roff(Joined(w, "-")) +
           "\\fR(1).\n";
    }
  }
  s += ".SH OPTIONS\n" + OptionsSection(app);
  s += ".SH SEE ALSO\n";
  std::vector<std::string> see;
  // The parent's page is the path less its last word; the top command has no parent.
  if (words.size() > 1) see.push_back(Joined(std::vector<std::string>(words.begin(), words.end() - 1), "-"));
  for (const CLI::App* sub : subs) see.push_back(name + "-" + sub->get_name());
  for (size_t i = 0; i < see.size(); ++i) s += (i ? ", " : "") + std::string("\\fB") + Roff(see[i]) + "\\fR(1)";
  s += (see.empty() ? "" : "\n") + std::string("The README of the Vorn effects.\n");
  pages->push_back({name, s});
  for (const CLI::App* sub : subs) Page(*sub, words, version, pages);
}

// Each command path ("", "render", "farm submit") with the words that may follow it.
void CompleteWords(const CLI::App& app, const std::string& path, std::vector<std::pair<std::string, std::string>>* out) {
  std::string words;
  for (const CLI::App* sub : Subcommands(app)) words += sub->get_name() + " ";
  for (const CLI::Option* o : app.get_options()) {
    // Each word carries its trailing space, so the list can be pasted as it is into the script's
    // words="...".
    for (const std::string& n : o->get_snames()) words += "-" + n + " ";
    for (const std::string& n : o->get_lnames()) words += "--" + n + " ";
  }
  out->push_back({path, words});
  for (const CLI::App* sub : Subcommands(app)) CompleteWords(*sub, path + (path.empty() ? "" : " ") + sub->get_name(), out);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ManPages(const CLI::App& app, const std::string& version) {
  std::vector<std::pair<std::string, std::string>> pages;
  Page(app, {}, version, &pages);
  return pages;
}

// Command paths and option words follow the parser, but the script's lists of options that take a
// file or folder are fixed text, to be kept in step by hand. Its sed patterns read the "label",
// "group" and "deliverable" keys of the JSON, one key a line, so renaming those keys or changing
// that layout stops the completion of controls and plug-ins.
std::string BashCompletion(const CLI::App& app) {
  std::vector<std::pair<std::string, std::string>> paths;
  CompleteWords(app, "", &paths);
  std::string known, cases;
  for (const auto& [path, words] : paths) {
    // `known` is a shell pattern such as "farm"|"farm submit", quoted because paths hold spaces.
    // The script extends its path word by word while the result matches. The empty path is left
    // out since the script starts from it, yet it still needs its line in `cases`.
    if (!path.empty()) known += (known.empty() ? "" : "|") + ("\"" + path + "\"");
    cases += "    \"" + path + "\") words=\"" + words + "\" ;;\n";
  }
  // Plug-in names and control labels come from vorn itself: those of the plug-ins the user has.
  return R"SH(# bash completion for vorn, written by vorn from its own options.
_vorn() {
  local cur prev path="" c w i words plugin
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  for ((i = 1; i < COMP_CWORD; i++)); do
    w=${COMP_WORDS[i]}
    c="${path:+$path }$w"
    case "$c" in
      )SH" + known + R"SH() path=$c ;;
      *) case "$w" in -*|"") ;; *) [ -z "$plugin" ] && case "${COMP_WORDS[i-1]}" in render|info) plugin=$w ;; esac ;; esac ;;
    esac
  done
  case "$prev" in
    -i|--input|--input2|--input3|-o|--output|--flow|--save-flow|--icon|--log-dir|--out|--uploads)
      COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --plugins)
      COMPREPLY=($(compgen -d -- "$cur")); return ;;
    --set|--key)
      [ -n "$plugin" ] || return
      local IFS=$'\n'
      COMPREPLY=($(compgen -W "$(vorn info "$plugin" --json 2>/dev/null | sed -n 's/^ *"\(label\|group\)": "\(.*\)",\{0,1\}$/\2=/p' | sort -u)" -- "$cur"))
      compopt -o nospace 2>/dev/null
      return ;;
  esac
  case "$path" in
)SH" + cases + R"SH(    *) words="" ;;
  esac
  if [[ "$cur" != -* ]] && [ -z "$plugin" ] && { [ "$path" = "render" ] || [ "$path" = "info" ]; }; then
    words="$words $(vorn list --json 2>/dev/null | sed -n 's/^ *"deliverable": "\(.*\)",$/\1/p')"
  fi
  COMPREPLY=($(compgen -W "$words" -- "$cur"))
}
complete -o default -F _vorn vorn
)SH";
}

// bashcompinit has to run before the source line, as it defines the `complete` command the bash
// script ends with. The script is sought relative to the folder of this file first, then under
// /usr/share, in both places under the name "vorn", not the "vorn.bash" WriteDocs gives it.
std::string ZshCompletion() {
  return R"(#compdef vorn
# zsh completion for vorn: the bash completion, through zsh's bash completion support.
autoload -U +X bashcompinit && bashcompinit
source "${0:A:h}/../../bash-completion/completions/vorn" 2>/dev/null ||
  source /usr/share/bash-completion/completions/vorn
)";
}

// `dir` must exist, since opening a file does not create folders, and `error` must not be null.
// Stops at the first failure, leaving the files already written.
bool WriteDocs(const CLI::App& app, const std::string& version, const std::string& dir, std::string* error) {
  auto write = [&](const std::string& file, const std::string& text) {
    std::ofstream out(dir + "/" + file, std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the check because buffered text may reach the disk only now, and a full disk
    // would otherwise go unnoticed.
    out.close();
    if (!out) *error = dir + "/" + file + ": cannot write";
    return static_cast<bool>(out);
  };
  for (const auto& [name, text] : ManPages(app, version))
    if (!write(name + ".1", text)) return false;
  return write("vorn.bash", BashCompletion(app)) && write("_vorn", ZshCompletion());
}

}  // namespace vorn
