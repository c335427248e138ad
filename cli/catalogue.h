// Finding plug-ins on the plug-in path.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vorn_host.h"

namespace vorn {

// The folders searched, in order: those given with --plugins, then VORN_PLUGIN_PATH
// (colon-separated), then lib/vorn/plugins and plugins beside the executable's folder, then
// the build's own plug-in folder.
std::vector<std::string> PluginPath(const std::vector<std::string>& extra);

// Every .vornp file on the path, sorted by deliverable name; the first of a name wins.
std::vector<std::string> FindPluginFiles(const std::vector<std::string>& path);

// Loads the plug-in that PLUGIN names: a path to a .vornp, a deliverable, an ID or a name
// (IDs and names case-insensitively). Null with a message that lists the known ones.
std::unique_ptr<vornhost::Plugin> ResolvePlugin(const std::string& what, const std::vector<std::string>& path,
                                                std::string* error);
// The same by deliverable, ID or name only, for names that come from files (flows): a path
// is refused, so that a file cannot make vorn load a library of its choosing.
std::unique_ptr<vornhost::Plugin> ResolvePluginByName(const std::string& what, const std::vector<std::string>& path,
                                                      std::string* error);

}  // namespace vorn
