// Manual pages and completion come from vorn's own options: each page names what the
// command's help names, and tab completion offers commands, options, plug-ins and labels.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>

#include "testkit.h"

namespace {

// The directory is found relative to the built binary's own, so the pages and the completion
// script must sit in share/vorn-docs beside it.
const std::string kDocs = std::string(VORN_BIN_DIR) + "/../share/vorn-docs";

// A file that cannot be opened reads as an empty string, so callers check for emptiness.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Only standard output is collected; the command's exit status is dropped, and a failed popen
// gives an empty string.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  return out;
}

std::set<std::string> LongOptions(const std::string& text) {
  std::set<std::string> names;
  // The dashes must follow a line start, space or comma, so "-q, --quiet" yields "quiet" while
  // "a--b" yields nothing.
  static const std::regex re("(^|[\\n ,])--([a-z][a-z0-9-]*)");
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) names.insert((*it)[2]);
  return names;
}

}  // namespace

TEST(Docs, EveryCommandHasAPageNamingItsOptions) {
  for (const char* cmd : {"", "list", "info", "render", "demo", "serve", "farm", "farm submit", "farm status"}) {
    // "farm submit" becomes "vorn-farm-submit"; the empty command becomes plain "vorn".
    const std::string page = std::regex_replace(*cmd ? "vorn " + std::string(cmd) : "vorn", std::regex(" "), "-");
    const std::string roff = Slurp(kDocs + "/" + page + ".1");
    ASSERT_FALSE(roff.empty()) << page;
    EXPECT_NE(roff.find(".SH OPTIONS"), std::string::npos) << page;
    const auto help = testkit::RunVorn(std::string(cmd) + " --help");
    // The page as text: roff's escaped hyphens and font changes taken out.
    const std::string text = std::regex_replace(std::regex_replace(roff, std::regex(R"(\\-)"), "-"), std::regex(R"(\\f[BIR])"), "");
    // Comparing sets fails on an option missing from either side, whatever the order or repeats.
    EXPECT_EQ(LongOptions(text), LongOptions(help.out)) << page;
  }
}

TEST(Docs, BashCompletesCommandsOptionsPluginsAndLabels) {
  struct Case {
    std::string words, offers;
  } cases[] = {
      {"vorn re", "render"},
      {"vorn render thr", "threshold threshold_rgb"},
      {"vorn render threshold --set Am", "Amount="},
      {"vorn render threshold --fr", "--frames"},
      {"vorn farm s", "submit status"},
      {"vorn farm submit --ch", "--chunk"},
  };
  const std::string dir = testkit::TempDir("docs");
  for (const Case& c : cases) {
    // Bash's completion variables are filled by hand: "vorn farm s" makes three words, so
    // COMP_CWORD is 2, the word being completed.
    const std::string script = "source " + kDocs + "/vorn.bash; export PATH=" + VORN_BIN_DIR +
                               ":$PATH VORN_PLUGIN_PATH=" + VORN_PLUGIN_DIR + "; COMP_WORDS=(" + c.words +
                               "); COMP_CWORD=$((${#COMP_WORDS[@]}-1)); _vorn; echo \"${COMPREPLY[*]}\"";
    // The temporary stream closes at the end of this statement, so the script is on disk before
    // bash reads it.
    std::ofstream(dir + "/c.sh") << script;
    EXPECT_EQ(Shell("bash " + dir + "/c.sh"), c.offers + "\n") << c.words;
  }
}
