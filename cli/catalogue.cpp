/*
 * Turns a plug-in's file, deliverable name, ID or display name into an opened plug-in. An ordered
 * list of folders is reduced to one file per deliverable name, and the resolvers open files from
 * that result. The order of the folders matters throughout, because a file in an earlier folder
 * hides one of the same name in a later folder.
 */
#include "catalogue.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "text.h"

namespace fs = std::filesystem;

namespace vorn {

namespace {

std::string ExeDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

// The file name without its folder and last extension: "/a/b/blur.vornp" gives "blur".
std::string Deliverable(const std::string& file) { return fs::path(file).stem().string(); }
}  // namespace

std::vector<std::string> PluginPath(const std::vector<std::string>& extra) {
  std::vector<std::string> path = extra;
  if (const char* env = std::getenv("VORN_PLUGIN_PATH")) {
    std::string s(env);
    size_t start = 0;
    // Empty parts are dropped, so "/a::/b:" adds just "/a" and "/b". The trailing colon leaves
    // start equal to the size, which substr still accepts.
    while (start <= s.size()) {
      size_t p = s.find(':', start);
      std::string part = s.substr(start, p == std::string::npos ? std::string::npos : p - start);
      if (!part.empty()) path.push_back(part);
      if (p == std::string::npos) break;
      start = p + 1;
    }
  }
  // Beside the executable, as installed (bin/ beside lib/vorn/plugins/) and as built (bin/
  // beside plugins/), so that a moved prefix still works; then where the build put them.
  const std::string exe = ExeDir();
  if (!exe.empty()) {
    path.push_back((fs::path(exe).parent_path() / "lib" / "vorn" / "plugins").string());
    path.push_back((fs::path(exe).parent_path() / "plugins").string());
  }
#ifdef VORN_DEFAULT_PLUGIN_DIR
  path.push_back(VORN_DEFAULT_PLUGIN_DIR);
#endif
  return path;
}

std::vector<std::string> FindPluginFiles(const std::vector<std::string>& path) {
  std::map<std::string, std::string> byName;
  std::vector<std::string> seenDirs;
  for (const std::string& dir : path) {
    std::error_code ec;
    const std::string canon = fs::weakly_canonical(dir, ec).string();
    // Folders are compared in canonical form, so one that is reached by two spellings or through a
    // symlink is read once.
    if (std::find(seenDirs.begin(), seenDirs.end(), canon) != seenDirs.end()) continue;
    seenDirs.push_back(canon);
    // The error code replaces exceptions: a folder that is missing or unreadable ends this loop,
    // and the search goes on with the next one.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".vornp") continue;
      // emplace keeps an entry that is already there, which is what gives the earlier folder
      // priority.
      byName.emplace(Deliverable(it->path().string()), it->path().string());
    }
  }
  std::vector<std::string> files;
  for (auto& [name, file] : byName) files.push_back(file);
  return files;
}

bool NamesAPluginFile(const std::string& what) {
  return what.find('/') != std::string::npos || fs::path(what).extension() == ".vornp";
}

std::unique_ptr<vornhost::Plugin> ResolvePlugin(const std::string& what, const std::vector<std::string>& path,
                                                std::string* error) {
  if (NamesAPluginFile(what)) {
    std::string e;
    auto p = vornhost::Plugin::Open(what, &e);
    if (!p && error) *error = what + ": " + e;
    return p;
  }
  return ResolvePluginByName(what, path, error);
}

std::unique_ptr<vornhost::Plugin> ResolvePluginByName(const std::string& what, const std::vector<std::string>& path,
                                                      std::string* error) {
  // Opening a library runs its code: only the plug-in path's libraries are opened here.
  if (what.empty() || NamesAPluginFile(what)) {
    if (error)
      *error = "plug-in \"" + what + "\" is not a deliverable name or ID: plug-ins are named, and found on the plug-in path, "
               "never opened from a path given by a file";
    return nullptr;
  }
  const std::vector<std::string> files = FindPluginFiles(path);
  // An exact deliverable name is settled here. If its file does not open, that error is returned
  // and no ID or name is tried.
  for (const std::string& f : files)
    if (Deliverable(f) == what) {
      std::string e;
      auto p = vornhost::Plugin::Open(f, &e);
      if (!p && error) *error = f + ": " + e;
      return p;
    }
  // Not a deliverable name: look for the ID, then the name, in every loadable plug-in.
  std::string known;
  // Two passes, so that an ID match in a later file still beats a name match in an earlier one.
  // The known names are gathered in the first pass alone, or each would be listed twice.
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string& f : files) {
      std::string e;
      auto p = vornhost::Plugin::Open(f, &e);
      if (!p) continue;
      if (pass == 0) known += (known.empty() ? "" : ", ") + Deliverable(f);
      const std::string key = pass == 0 ? p->registry()->String(kRegId) : p->registry()->String(kRegName);
      if (Lower(key) == Lower(what)) return p;
    }
  }
  if (error)
    *error = "unknown plug-in \"" + what + "\"; known plug-ins: " + (known.empty() ? "(none found on the plug-in path)" : known);
  return nullptr;
}

}  // namespace vorn
