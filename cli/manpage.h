// Manual pages and shell completion written from the command line's own options, so that
// they cannot drift from what vorn accepts.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <utility>
#include <vector>

namespace vorn {

// One roff page per command: ("vorn", ...), ("vorn-render", ...), ("vorn-farm-submit", ...).
std::vector<std::pair<std::string, std::string>> ManPages(const CLI::App& app, const std::string& version);
// A bash completion script: commands and options from `app`, plug-in names from `vorn list
// --json` and control labels from `vorn info --json` when the user presses tab.
std::string BashCompletion(const CLI::App& app);
// The zsh completion: the bash one through zsh's bashcompinit.
std::string ZshCompletion();
// Writes every page (NAME.1), vorn.bash and _vorn into `dir`.
bool WriteDocs(const CLI::App& app, const std::string& version, const std::string& dir, std::string* error);

}  // namespace vorn
