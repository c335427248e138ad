// vorn: the command-line host for the Vorn effects.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>

#include "catalogue.h"
#include "comp_render.h"
#include "demo.h"
#include "farm.h"
#include "flow.h"
#include "host_controls.h"
#include "image_io.h"
#include "info.h"
#include "manpage.h"
#include "plan.h"
#include "presets.h"
#include "render.h"
#include "serve.h"
#include "text.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace vorn {
namespace {


// ---------------------------------------------------------------------------------------
// Describing plug-ins

int CmdList(const std::vector<std::string>& path, bool asJson) {
  // Collects one object per plug-in that opens and is printed only after the loop, so that
  // standard output holds a single JSON document. With no plug-ins at all, --json prints an empty
  // array.
  json all = json::array();
  const std::vector<std::string> files = FindPluginFiles(path);
  // The count is of the files found, taken before any is opened, so it can be higher than the
  // number of lines that follow when some are skipped. It stays out of the JSON, which it would
  // break.
  if (!asJson) std::printf("vorn %s: %zu plug-ins on the plug-in path\n", VORN_VERSION, files.size());
  for (const std::string& file : files) {
    std::string e;
    // One plug-in that cannot be opened costs a warning on stderr and its own entry, no more: the
    // loop goes on, standard output stays parseable, and the command still returns 0.
    auto p = vornhost::Plugin::Open(file, &e);
    if (!p) {
      Warn(fs::path(file).stem().string() + ": cannot load (" + e + "); skipped");
      continue;
    }
    auto op = vornhost::CreateOperator(p->registry(), &e);
    json j = RegistryJson(*p, op.get());
    // From here on the loop needs only the values copied into j, so the operator goes at once. It
    // also has to go before p, the plug-in whose registry made it, which is destroyed at the end
    // of each pass.
    op.reset();
    if (asJson) {
      all.push_back(j);
      continue;
    }
    std::string inputs;
    // Joins the labels with a separator before every one but the first: A and B give "A, B", and a
    // plug-in with no image inputs leaves the text empty, shown as [].
    for (const auto& l : j["image_inputs"]) inputs += (inputs.empty() ? "" : ", ") + l.get<std::string>();
    std::printf("%-18s %-6s %-18s %-34s %-10s [%s]\n", j["deliverable"].get<std::string>().c_str(),
                j["id"].get<std::string>().c_str(), j["name"].get<std::string>().c_str(),
                j["description"].get<std::string>().c_str(), j["version"].get<std::string>().c_str(), inputs.c_str());
  }
  if (asJson) std::cout << all.dump(2) << "\n";
  return 0;
}

// Looks for the bitmap whose ID the registry gives as its picture, turns it the right way up into
// an Image and hands that to WriteImage, which gets the file name. Returns an exit code, with the
// failure already reported by Fail.
int WriteIcon(const vornhost::Plugin& p, const std::string& file) {
  std::vector<vornhost::Bitmap> bitmaps;
  std::string e;
  if (!vornhost::ReadBitmaps(p.path(), &bitmaps, &e)) return Fail(p.path() + ": " + e);
  const uint32_t want = p.registry()->Picture();
  // Bitmaps with other IDs are passed over whatever their format. The first with the wanted ID
  // decides the result: it is either written or refused, and later ones are not looked at.
  for (const vornhost::Bitmap& b : bitmaps) {
    if (b.id != want) continue;
    // The loops below index b.data without further checks, so the format, positive sizes and the
    // byte count have to be settled here. The cast makes the product a size_t before the
    // multiplications, so it is not computed in int. Rows are taken as packed, three bytes a pixel
    // with no padding between them.
    if (b.bitsPerPixel != 24 || b.width <= 0 || b.height <= 0 ||
        b.data.size() < static_cast<size_t>(b.width) * b.height * 3)
      return Fail("the picture resource is not a 24-bit bitmap");
    Image img(b.width, b.height);
    for (int y = 0; y < b.height; ++y)
      for (int x = 0; x < b.width; ++x) {
        // The source's last row is the top of the picture. In a bitmap 4 wide and 3 high, x = 1 of
        // output row 0 comes from source row 2: (2 * 4 + 1) * 3 = byte 27.
        const uint8_t* px = &b.data[(static_cast<size_t>(b.height - 1 - y) * b.width + x) * 3];  // bottom-up BGR
        // Packs the three bytes as 0xAARRGGBB with full alpha, since the source has none. Bytes 10
        // 20 30 (hex, blue first) become 0xFF302010.
        img.Row(y)[x] = 0xFF000000u | (uint32_t{px[2]} << 16) | (uint32_t{px[1]} << 8) | px[0];
      }
    if (!vornio::WriteImage(file, img, &e)) return Fail(e);
    std::cout << "wrote " << file << "\n";
    return 0;
  }
  // Reached only when no bitmap had the wanted ID, including when the library holds no bitmaps.
  return Fail("the library has no picture resource " + std::to_string(want));
}

// A default for people to read: a value that is exactly a 32-bit float is shown as the
// shortest text of that float (0.12, not 0.11999999731779099).
std::string DisplayNumber(double v) {
  // Round trip through float to see whether the double carries anything a float could not.
  // 0.11999999731779099 survives it and gets the short form; the double 0.12 does not, and goes to
  // FormatNumber with its full precision, as do infinities and NaN.
  const float f = static_cast<float>(v);
  if (!std::isfinite(v) || static_cast<double>(f) != v) return FormatNumber(v);
  char buf[64];
  // Tries more digits until the text reads back as the same float. For the float nearest 0.12, one
  // digit gives "0.1", which is another float, and two give "0.12", which matches. Nine
  // significant digits are enough for every 32-bit float, so the loop does not end without a
  // match.
  for (int prec = 1; prec <= 9; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, static_cast<double>(f));
    if (std::strtof(buf, nullptr) == f) break;
  }
  return buf;
}

// Resolves the plug-in first, since everything else depends on it, then either writes the icon or
// describes the plug-in as JSON or as text. The text takes its header, inputs and tags from the
// same InfoJson object that --json prints, while controls and presets are listed from the operator
// and the preset file.
int CmdInfo(const std::vector<std::string>& path, const std::string& what, bool asJson, const std::string& icon) {
  std::string e;
  auto p = ResolvePlugin(what, path, &e);
  // A name that resolves to nothing counts as a usage error, unlike the failures below, which
  // return Fail's default of 1.
  if (!p) return Fail(e, kExitUsage);
  // Needs only the library file and its registry, so it returns before an operator is made. With
  // --icon, --json has no effect.
  if (!icon.empty()) return WriteIcon(*p, icon);
  auto op = vornhost::CreateOperator(p->registry(), &e);
  if (!op) return Fail(e);
  json j = InfoJson(*p, op.get(), &e);
  // A message left by InfoJson is not fatal: j is still printed, and the warning goes to stderr,
  // apart from the JSON.
  if (!e.empty()) Warn(e);
  const auto presets = PluginPresets(*p, &e);  // for the text below, with the file's path
  if (asJson) {
    std::cout << j.dump(2) << "\n";
    return 0;
  }
  std::printf("%s (%s): %s\n  deliverable %s, class %s, company %s, version %s, picture %u\n",
              j["name"].get<std::string>().c_str(), j["id"].get<std::string>().c_str(),
              j["description"].get<std::string>().c_str(), p->deliverable().c_str(), j["class"].get<std::string>().c_str(),
              j["company"].get<std::string>().c_str(), j["version"].get<std::string>().c_str(), p->registry()->Picture());
  if (j["render_history"].get<bool>())
    std::printf("  its pictures depend on the frames rendered before them: render sequences in order, one job\n");
  std::printf("\nImage inputs:\n");
  for (const auto& l : j["image_inputs"]) std::printf("  %s\n", l.get<std::string>().c_str());
  std::printf("\nControls (values in host units, as --set takes them):\n");
  for (const Control& c : ListControls(op.get())) {
    std::string def;
    if (c.kind == ControlKind::Combo) {
      // A combo's default is the index of an item, shown as the quoted item text: with items A and
      // B, a default of 1 prints "B". An index past the end of the list is shown as the number
      // itself instead of reading outside the items.
      const size_t i = static_cast<size_t>(c.defaults[0]);
      def = i < c.items.size() ? "\"" + c.items[i] + "\"" : DisplayNumber(c.defaults[0]);
    } else {
      // Controls with several components get their defaults joined by commas without spaces, so
      // 0.5 and 0.25 print as 0.5,0.25.
      for (double d : c.defaults) def += (def.empty() ? "" : ",") + DisplayNumber(d);
    }
    // The quotes are added before padding, so they count towards the column's 28 characters. A
    // longer label is not cut; it pushes the rest of its line to the right.
    std::printf("  %-28s %-12s default %-14s %s\n", ("\"" + c.label + "\"").c_str(), ControlKindName(c.kind), def.c_str(),
                RangeText(c).c_str());
  }
  if (presets && !presets->presets.empty()) {
    std::printf("\nPresets (vorn render --preset NAME), from %s:\n", presets->path.c_str());
    for (const Preset& pr : presets->presets) std::printf("  %-28s %s\n", pr.name.c_str(), pr.description.c_str());
  }
  std::printf("\nInputs in creation order (data type, ID, tags as the host received them):\n");
  for (const auto& in : j["inputs"]) {
    std::printf("  %-28s %s %s\n", ("\"" + in["label"].get<std::string>() + "\"").c_str(),
                in["data_type"].get<std::string>().c_str(), in["id"].get<std::string>().c_str());
    // Each tag is a pair of a name and a value. The value can be of any JSON type, so it is dumped
    // rather than read as a string, and string values therefore appear in quotes.
    for (const auto& t : in["tags"]) std::printf("      %s %s\n", t[0].get<std::string>().c_str(), t[1].dump().c_str());
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// Rendering

std::string Absolute(const std::string& p) { return p.empty() ? p : fs::absolute(p).lexically_normal().string(); }

// Plans the whole render first, then optionally saves the flow, then renders and sums up. A plan
// that fails returns its own exit code before any flow is written or frame rendered.
int CmdRender(const std::vector<std::string>& path, const RenderOptions& o, bool logFrames) {
  std::string e;
  RenderPlan plan;
  if (const int rc = PlanRender(path, o, &plan, &e); rc != 0) return Fail(e, rc);
  // The only job field set here rather than by PlanRender, because --log-frames is not part of
  // RenderOptions. It has to be in place before RunRender gets the job.
  plan.job.logFrames = logFrames;
  for (const std::string& w : plan.warnings) Warn(w);
  // These are references into plan, not copies, so plan has to outlive the render. It also owns
  // the plug-in that the job is rendered with.
  const RenderJob& job = plan.job;
  const std::unique_ptr<vornhost::Plugin>& plugin = plan.plugin;
  const std::vector<double>& times = job.times;
  // The flow is written before rendering starts, so it is there even if the render then fails or
  // is interrupted. If it cannot be written, nothing is rendered.
  if (!o.saveFlow.empty()) {
    Flow f;
    f.deliverable = plugin->deliverable();
    f.pluginId = plugin->registry()->String(kRegId);
    f.version = plugin->registry()->Version();
    // Paths are stored absolute so that the flow still finds its pictures when loaded from another
    // working folder. Inputs that were not given stay empty instead of turning into the current
    // folder's path.
    f.input = Absolute(job.input);
    f.input2 = Absolute(job.input2);
    f.input3 = Absolute(job.input3);
    f.output = Absolute(job.output);
    f.times = times;
    f.fast = job.fast;
    f.fps = job.fps;
    f.range = job.range;
    f.stream = job.stream;
    f.pictures = plan.pictures;
    // The colour config is a path too, and is made absolute after the other picture settings are
    // copied, or the copy would overwrite it.
    f.pictures.colorConfig = Absolute(f.pictures.colorConfig);
    if (!SaveFlow(o.saveFlow, f, &e)) return Fail(e);
  }

  // A setting shared through the host rather than passed in the job, so it has to be set before
  // RunRender starts.
  PVidMode->frameRate = job.fps;
  // Installed only now, when there are frames to interrupt; planning and saving the flow run with
  // the default handling.
  InstallInterruptHandler();
  RenderCounts counts;
  const int rc = RunRender(job, &e, &counts);
  if (rc != 0) return Fail(e, rc);
  // The summary goes to stderr because standard output may be carrying the raw frames. --quiet
  // drops it, but errors above are still reported.
  if (!o.quiet) {
    const std::string skipped =
        counts.skipped ? " (" + std::to_string(counts.skipped) + " already complete, kept)" : std::string();
    // The order of the cases matters. Nothing written with some kept comes first, or a single kept
    // frame would be reported as written below. A pipe has no file name to show. One frame names
    // its actual file: with out.%04d.png, time 7 gives out.0007.png. Only the last case adds the
    // count of kept frames.
    if (counts.written == 0 && counts.skipped > 0)
      std::cerr << "every frame was already complete; nothing written to " << job.output << "\n";
    else if (job.output == kPipe)
      std::cerr << "wrote " << counts.written << (counts.written == 1 ? " frame" : " frames") << " to standard output\n";
    else if (times.size() == 1)
      std::cerr << "wrote " << ExpandFramePattern(job.output, static_cast<long long>(times[0])) << "\n";
    else
      std::cerr << "wrote " << counts.written << (counts.written == 1 ? " frame" : " frames") << " to " << job.output << skipped
                << "\n";
  }
  return 0;
}

}  // namespace
}  // namespace vorn

int main(int argc, char** argv) {
  using namespace vorn;
  CLI::App app{"vorn: renders the Vorn effects on image files and sequences"};
  // Exactly one subcommand has to be given, which the chain of parsed() checks at the end relies
  // on.
  app.require_subcommand(1);
  app.set_version_flag("--version", "vorn " VORN_VERSION);
  std::vector<std::string> pluginDirs;
  int frameThreads = 0;
  auto addThreadsOption = [&](CLI::App* sub) {
    // Both render and serve bind to the same variable, as only one of them can be parsed. The
    // range refuses an explicit 0, so 0 keeps meaning that the option was not given.
    sub->add_option("--threads", frameThreads, "Threads inside each frame, shared by all --jobs workers (default all cores)")
        ->check(CLI::Range(1, 1024));
  };
  auto addPluginsOption = [&](CLI::App* sub) {
    sub->add_option("--plugins", pluginDirs, "Folder with .vornp plug-ins (repeatable; VORN_PLUGIN_PATH adds more)");
  };

  bool listJson = false;
  CLI::App* list = app.add_subcommand("list", "List the plug-ins on the plug-in path");
  list->add_flag("--json", listJson, "Print JSON");
  addPluginsOption(list);

  std::string infoPlugin, iconFile;
  bool infoJson = false;
  CLI::App* info = app.add_subcommand("info", "Show a plug-in's registration and controls");
  info->add_option("PLUGIN", infoPlugin, "Deliverable, ID, name or path of a .vornp")->required();
  info->add_flag("--json", infoJson, "Print JSON");
  info->add_option("--icon", iconFile, "Write the plug-in's picture resource to this image file");
  addPluginsOption(info);

  // Filled by the parser and then used by both ways of rendering, CmdRender for a single plug-in
  // and CmdRenderComp for a composition.
  RenderOptions ro;
  CLI::App* render = app.add_subcommand("render", "Render a still or a sequence");
  render->add_option("PLUGIN", ro.plugin, "Deliverable, ID, name or path of a .vornp");
  render->add_option("--flow", ro.flow, "Render a saved flow");
  render->add_option("-i,--input", ro.input, "Main input: an image, a pattern such as in.%04d.png, a movie, or - (see --pipe)");
  render->add_option("--input2", ro.input2, "Second image input");
  render->add_option("--input3", ro.input3, "Third image input");
  render->add_option("-o,--output", ro.output, "Output image, a pattern for sequences, or - for raw RGBA on standard output");
  render->add_option("--set", ro.sets, "\"Label=value\" in host units (repeatable)");
  render->add_option("--key", ro.keys, "\"Label@time=value\": a keyframe, linear between keys (repeatable)");
  render->add_option("--preset", ro.preset, "A named preset of the plug-in (vorn info lists them), before --set and --key");
  // The callback runs only when the option is present, so a --time equal to the default can still
  // be told from none at all. --fps does the same.
  render->add_option("--time", ro.time, "Requested time in frames (default 0)")->each([&](const std::string&) { ro.timeGiven = true; });
  render->add_option("--frames", ro.frames, "Frames A-B or A-B:STEP");
  render->add_option("--fps", ro.fps, "Frame rate of the video-mode preferences (default 30)")->each([&](const std::string&) { ro.fpsGiven = true; });
  render->add_option("--range", ro.range, "The operator's time range START:END[:STEP] (default 0 to the last frame)");
  render->add_flag("--fast", ro.fast, "Fast quality");
  render->add_option("--jobs", ro.jobs, "Frames rendered at once, each worker with its own operator (default 1)");
  render->add_option("--save-flow", ro.saveFlow, "Write a flow file that renders this again");
  render->add_flag("-q,--quiet", ro.quiet, "No progress or summary");
  render->add_option("--max-pixels", ro.maxPixels,
                     "Largest input picture read, width times height (default " + std::to_string(vornio::kMaxPixels) + ")");
  render->add_flag("--skip-existing", ro.skipExisting, "Keep finished frames: files that exist and read to the end");
  render->add_option("--colorspace-in", ro.colorspaceIn, "Colour space of the input files (default: what each file says)");
  render->add_option("--colorspace-out", ro.colorspaceOut,
                     "Colour space of the output (default: the input's for the same format, else linear for float data "
                     "and the working space otherwise)");
  render->add_option("--working-space", ro.workingSpace, "Colour space the effects see (default sRGB)");
  render->add_option("--colorconfig", ro.colorConfig, "OpenColorIO config file (default $OCIO, else OpenImageIO's built-in one)");
  render->add_option("-d,--depth", ro.depth,
                     "Output depth: uint8, uint10, uint12, uint16, half or float (default: the input's for the same "
                     "format, else 8 bits)");
  render->add_flag("--dither", ro.dither, "Dither the quantisation to 8 bits, the same for any --jobs");
  render->add_option("--compression", ro.compression, "Output compression as oiiotool names it: zip, piz, dwaa:45 (EXR); "
                     "zip:6 (PNG, default zip:1; TIFF)");
  render->add_option("--quality", ro.quality, "JPEG (WebP, HEIF) quality 1 to 100");
  render->add_option("--pipe", ro.pipe,
                     "WIDTHxHEIGHT of raw RGBA frames on standard input (-i -; --input2 - and --input3 - take the pictures "
                     "after the main one in each frame); -o - writes raw RGBA");
  ChainOptions chain;
  render->add_option("--comp", chain.comp, "Render a composition file (or a flow, as one node)");
  render->add_option("--save-comp", chain.saveComp, "Write a composition file that renders this again");
  render->add_option("--name", chain.name, "The first node's name in a composition (default: its deliverable)");
  // Registered for the help text and the generated docs. The nodes themselves are taken out by
  // SplitChain before the parser runs, because options such as --set repeat for every node and
  // CLI11 would merge them.
  render->add_flag("--then")->description("Start the next node: PLUGIN [--name N] [--preset P] [--set ...] [--key ...] [-i IN|@NODE] [--input2 IN|@NODE] "
                   "[--input3 IN|@NODE] [-o OUT]; its main input is the node before unless -i says otherwise");
  bool logFrames = false;
  render->add_flag("--log-frames", logFrames, "A line on stderr for each frame written (with its time) or kept");
  addThreadsOption(render);
  addPluginsOption(render);

  demo::Options dopt;
  CLI::App* demoCmd = app.add_subcommand(
      "demo", "Render every plug-in's showcase preset on the built-in pictures: a contact sheet, GIFs and a gallery page");
  demoCmd->add_option("--out", dopt.outDir, "Folder for the pictures (default vorn-demo)");
  demoCmd->add_flag("--fast", dopt.fast, "Every fifth frame of the two seconds only");
  demoCmd->add_flag("-q,--quiet", dopt.quiet, "Only the final lines");
  addPluginsOption(demoCmd);

  serve::Options so;
  CLI::App* serveCmd = app.add_subcommand("serve", "A live preview of the plug-ins in the browser");
  serveCmd->add_option("IN", so.inputs, "Pictures the page may render (the page can upload more)");
  serveCmd->add_option("--port", so.port, "Port (default 8080; 0 picks a free one)");
  serveCmd->add_option("--bind", so.bind, "Address to listen on (default 127.0.0.1)");
  // A missing file is refused while parsing, and so ends as a usage error before the server
  // starts.
  serveCmd->add_option("--comp", so.comp, "A composition file each new tab starts with; its pictures are served")->check(CLI::ExistingFile);
  serveCmd->add_option("--uploads", so.uploadDir, "Keep uploads in this folder, so that saved flows can name them after the server stops");
  addThreadsOption(serveCmd);
  addPluginsOption(serveCmd);

  farm::Options fo;
  std::string farmJob;
  CLI::App* farmCmd = app.add_subcommand("farm", "Render long sequences as Slurm job arrays");
  farmCmd->require_subcommand(1);
  CLI::App* submit = farmCmd->add_subcommand("submit", "Submit a flow's frames as one job array, a task per chunk");
  submit->add_option("--flow", fo.flow, "The flow to render (vorn render --save-flow)");
  submit->add_option("--comp", fo.comp, "Or the composition to render (vorn render --save-comp), with one output node");
  submit->add_option("--frames", fo.frames, "Frames A-B")->required();
  submit->add_option("-o,--output", fo.output, "Output pattern such as /shots/out.%04d.exr")->required();
  submit->add_option("--chunk", fo.chunk, "Frames per task (default 10)");
  submit->add_option("--partition", fo.partition, "Slurm partition");
  submit->add_option("--time-limit", fo.timeLimit, "Slurm time limit per task: minutes, MM:SS, HH:MM:SS, D-HH, D-HH:MM or D-HH:MM:SS");
  submit->add_option("--cpus-per-task", fo.cpusPerTask, "CPUs per task; a task renders that many frames of its chunk at once");
  submit->add_option("--mem", fo.mem, "Memory per task's node, such as 4G or 500M (megabytes without a suffix; 0: all of it)");
  submit->add_option("--account", fo.account, "Slurm account to charge");
  submit->add_option("--qos", fo.qos, "Slurm quality of service");
  submit->add_option("--array-throttle", fo.arrayThrottle, "At most N tasks running at once (the %N of --array)");
  submit->add_option("--dependency", fo.dependency, "Start after other jobs, such as afterok:123:456, afterany:123 or singleton");
  // Without allow_extra_args(false), an option bound to a vector takes all the words that follow
  // it. Here each use takes one, and more options need the flag repeated.
  submit->add_option("--sbatch-arg", fo.sbatchArgs,
                     "One more sbatch option, one word such as --mail-type=END (repeatable; passed as it is, never through a shell)")
      ->allow_extra_args(false);
  submit->add_option("--log-dir", fo.logDir, "Folder for the script and task logs (default farm-logs beside the flow)");
  submit->add_flag("--dry-run", fo.dryRun, "Print the sbatch command and script instead of submitting them");
  submit->add_flag("--resume", fo.resume, "Submit only the chunks with missing frames");
  submit->add_option("--max-pixels", fo.maxPixels, "Largest input picture the tasks read (as vorn render --max-pixels)");
  addPluginsOption(submit);
  bool statusJson = false;
  CLI::App* status = farmCmd->add_subcommand("status", "Summarise a submitted job array");
  status->add_option("JOB", farmJob, "The job number sbatch gave")->required();
  status->add_flag("--json", statusJson, "Print JSON: counts, each chunk's state and frames, failed chunks with their logs");
  CLI::App* cancel = farmCmd->add_subcommand("cancel", "Cancel a job array vorn submitted (scancel)");
  cancel->add_option("JOB", farmJob, "The job number sbatch gave")->required();

  // At build time: the manual pages and completion scripts, from the options above.
  if (argc == 3 && std::string(argv[1]) == "--write-docs") {
    // Handled before the parser, which does not know this option, but after every subcommand is
    // registered, since WriteDocs reads them from app. It applies only when the option and its one
    // argument are the whole command line.
    std::string e;
    return WriteDocs(app, VORN_VERSION, argv[2], &e) ? 0 : Fail(e);
  }
  // Takes argc by pointer and has to run before args is built below, so that the parser sees the
  // command line as SplitChain leaves it.
  chain.groups = SplitChain(&argc, argv);
  // ParseChain's leftover words for the ordinary parser. args keeps pointers into these strings,
  // so rest has to stay alive and unchanged until app.parse is done.
  std::vector<std::string> rest;
  if (std::string e; ParseChain(&chain, &rest, &e) != 0) return Fail(e, kExitUsage);
  std::vector<char*> args(argv, argv + argc);
  for (std::string& w : rest) args.push_back(w.data());
  try {
    app.parse(static_cast<int>(args.size()), args.data());
  } catch (const CLI::ParseError& e) {
    // CLI11 also throws for --help and --version. app.exit prints the text or the error and gives
    // 0 for those two, which is kept; each of its other codes becomes kExitUsage.
    return app.exit(e) == 0 ? 0 : kExitUsage;
  }
  for (const std::string& d : pluginDirs) {
    // With an error_code, is_directory does not throw for a path that cannot be examined; it
    // returns false, and the folder gets the same warning as a missing one.
    std::error_code ec;
    if (!fs::is_directory(d, ec)) Warn("--plugins \"" + d + "\" is not a folder; ignored");
  }
  const std::vector<std::string> path = PluginPath(pluginDirs);
  // Set once before any subcommand runs. It is 0 for subcommands without --threads.
  vornhost::SetFrameThreads(frameThreads);
  if (list->parsed()) return CmdList(path, listJson);
  if (info->parsed()) return CmdInfo(path, infoPlugin, infoJson, iconFile);
  // Has to come before the plain render, which tests the same subcommand and would otherwise take
  // compositions too.
  if (render->parsed() && RendersComp(chain)) return CmdRenderComp(path, ro, chain, logFrames);
  if (render->parsed()) return CmdRender(path, ro, logFrames);
  if (demoCmd->parsed()) {
    dopt.pluginDirs = pluginDirs;
    return demo::Run(path, dopt);
  }
  if (serveCmd->parsed()) {
    so.pluginPath = path;
    return serve::RunServe(so);
  }
  // The farm's subcommands are tested directly, not farm itself, because farm requires exactly one
  // of them. status and cancel can share farmJob for the same reason.
  if (submit->parsed()) {
    fo.pluginDirs = pluginDirs;
    return farm::Submit(fo, path);
  }
  if (status->parsed()) return farm::Status(farmJob, statusJson);
  if (cancel->parsed()) return farm::Cancel(farmJob);
  // A fallback for the compiler and for subcommands added without a branch above; the parser has
  // already insisted on one subcommand.
  return kExitUsage;
}
