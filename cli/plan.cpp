/*
 * Builds a render job in layers, refusing bad input along the way. PlanRender loads the operator
 * from a flow or creates one from a plug-in, lets the flow fill options the command line left
 * empty, and merges everything into its own copy of the options. Pipes and colour are checked
 * first, then the preset and controls go onto the operator, then come times, the output pattern
 * and the inputs. Only after these pass is the operator saved into the job's stream. Checks that
 * return a string use "" for success; the parsers and resolvers return nothing or null and put the
 * message in `error`.
 */
#include "plan.h"

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <regex>

#include "catalogue.h"
#include "host_controls.h"
#include "image_io.h"
#include "presets.h"
#include "text.h"

namespace fs = std::filesystem;

namespace vorn {

// Parses with a regex, then checks bounds before doing arithmetic on them. For example, "0-10:4"
// gives the times 0, 4 and 8, with `last` 8 rather than 10.
std::optional<FrameSpec> ParseFrames(const std::string& text, std::string* error) {
  // Each end may carry its own minus sign, so "-5--1" reads as -5 to -1.
  static const std::regex re(R"(^\s*(-?\d+)\s*-\s*(-?\d+)\s*(?::\s*(\d+))?\s*$)");
  std::smatch m;
  if (!std::regex_match(text, m, re)) {
    *error = "--frames \"" + text + "\" is malformed: expected A-B or A-B:STEP (whole frames)";
    return std::nullopt;
  }
  long long a, b, step = 1;
  try {
    a = std::stoll(m[1]);
    b = std::stoll(m[2]);
    if (m[3].matched) step = std::stoll(m[3]);
  } catch (...) {
    *error = "--frames \"" + text + "\" is out of range";
    return std::nullopt;
  }
  // With both ends bounded here, the b - a below cannot overflow a long long.
  if (!UsableTime(static_cast<double>(a)) || !UsableTime(static_cast<double>(b))) {
    *error = "--frames \"" + text + "\": frames must lie between -1e9 and 1e9";
    return std::nullopt;
  }
  // Testing the step first matters: a step of 0 stops the condition before the division.
  if (step < 1 || b < a || (b - a) / step > 1000000) {
    *error = "--frames \"" + text + "\" is not a usable range (A <= B, STEP >= 1, at most a million frames)";
    return std::nullopt;
  }
  FrameSpec f;
  for (long long t = a; t <= b; t += step) f.times.push_back(static_cast<double>(t));
  // B itself may be stepped over, so the last frame comes from the list, which holds at least A by
  // now.
  f.last = static_cast<long long>(f.times.back());
  return f;
}

// Unlike ParseFrames this takes fractions, and the step is 1 when left out. "0:24.5" gives start
// 0, end 24.5 and step 1.
std::optional<TimeRange> ParseRange(const std::string& text, std::string* error) {
  static const std::regex re(R"(^\s*(-?[\d.]+)\s*:\s*(-?[\d.]+)\s*(?::\s*([\d.]+))?\s*$)");
  std::smatch m;
  TimeRange r;
  try {
    // Throwing here sends a mismatch to the same message as text the regex lets through but stod
    // cannot convert, such as a lone ".".
    if (!std::regex_match(text, m, re)) throw std::invalid_argument("");
    r.start = std::stod(m[1]);
    r.end = std::stod(m[2]);
    r.step = m[3].matched ? std::stod(m[3]) : 1.0;
  } catch (...) {
    *error = "--range \"" + text + "\" is malformed: expected START:END or START:END:STEP";
    return std::nullopt;
  }
  if (!UsableRange(r)) {
    *error = "--range \"" + text + "\" needs START <= END, both frames between -1e9 and 1e9, and a step above 0";
    return std::nullopt;
  }
  return r;
}

std::unique_ptr<vornhost::Plugin> ResolveFlowPlugin(const Flow& flow, const std::string& flowFile,
                                                    const std::vector<std::string>& pluginPath, std::string* error) {
  std::string e;
  auto plugin = ResolvePluginByName(flow.deliverable, pluginPath, &e);
  // The ID is a fallback for when the deliverable's name finds nothing. If it fails too, `e` holds
  // the message of this second search.
  if (!plugin && !flow.pluginId.empty()) plugin = ResolvePluginByName(flow.pluginId, pluginPath, &e);
  if (!plugin) {
    *error = flowFile + ": " + e;
    return nullptr;
  }
  // The versions must be equal: a newer plug-in is refused just as an older one is.
  if (plugin->registry()->Version() != flow.version) {
    *error = flowFile + ": saved by plug-in version " + Hex(flow.version) + ", but " + plugin->deliverable() + " is version " +
             Hex(plugin->registry()->Version());
    return nullptr;
  }
  return plugin;
}

// Picks the first source that applies: --frames, --time, the saved times, standard input until it
// ends, then frame 0. Callers that cannot read frames until the end pass a null `untilEnd`.
// `timesOut` and `rangeOut` are written only on success, but `*untilEnd` may already be true when
// a later check fails.
bool PlanTimes(const RenderOptions& o, const std::vector<double>& savedTimes, const std::optional<TimeRange>& savedRange,
               std::vector<double>* timesOut, TimeRange* rangeOut, std::string* error, bool* untilEnd) {
  auto usage = [&](const std::string& m) {
    *error = m;
    return false;
  };
  std::string e;
  std::vector<double> times;
  long long last = 0;
  if (!o.frames.empty()) {
    if (o.timeGiven) return usage("give either --time or --frames");
    auto f = ParseFrames(o.frames, &e);
    if (!f) return usage(e);
    times = f->times;
    last = f->last;
  } else if (o.timeGiven) {
    if (!UsableTime(o.time)) return usage("--time must be a number of frames between -1e9 and 1e9");
    times = {o.time};
    // The default range ends on a whole frame and never before 0: a time of 12.7 gives 12, and -3
    // gives 0.
    last = static_cast<long long>(std::max(0.0, o.time));
  } else if (!savedTimes.empty()) {
    times = savedTimes;
    for (double t : times) last = std::max(last, static_cast<long long>(t));
  } else if (untilEnd) {
    *untilEnd = true;  // frames 0, 1, 2... until standard input ends
  } else {
    times = {0};
  }
  // Frames 10 to 20 give the range 0 to 20, not 10 to 20. When frames come until the input ends,
  // `last` is still 0, so the range is 0 to 0 unless another is given below.
  TimeRange range{0, static_cast<double>(std::max(0LL, last)), 1};
  if (!o.range.empty()) {
    auto r = ParseRange(o.range, &e);
    if (!r) return usage(e);
    range = *r;
  } else if (savedRange) {
    // A saved range applies even when --frames or --time replaced the saved times; only --range
    // overrides it.
    range = *savedRange;
  }
  std::vector<long long> frames;
  // The cast drops the fraction towards zero, so -0.5 and 0.5 both count as frame 0 and are
  // refused together. Sorting a copy puts duplicates side by side for adjacent_find and leaves the
  // render order in `times` as it was.
  for (double t : times) frames.push_back(static_cast<long long>(t));
  std::sort(frames.begin(), frames.end());
  const auto dup = std::adjacent_find(frames.begin(), frames.end());
  if (dup != frames.end())
    return usage("frame " + std::to_string(*dup) + " is asked for more than once: each output frame is rendered once (times " +
                 "within one frame, such as 3.1 and 3.8, share the frame's file)");
  *timesOut = std::move(times);
  *rangeOut = range;
  return true;
}

std::string CheckOutputPattern(const std::string& output, const std::vector<double>& times, bool untilEnd) {
  // A pattern for sequences, one file per frame, a known format, an existing folder.
  if ((times.size() > 1 || untilEnd) && !HasFramePattern(output))
    return "-o \"" + output + "\" needs a frame pattern such as out.%04d.png for a sequence";
  // The name is tried with the first time in the list, or with frame 0 when the times are not
  // known yet.
  const std::string first = ExpandFramePattern(output, times.empty() ? 0 : static_cast<long long>(times[0]));
  // Creating the writer only looks for a format that suits the name; no file is opened or written
  // here.
  auto writer = OIIO::ImageOutput::create(first);
  if (!writer) return "-o \"" + output + "\": unsupported output format";
  // Making the path absolute first gives a bare name such as out.png the current folder as its
  // parent instead of an empty path.
  const fs::path dir = fs::absolute(first).parent_path();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return "-o \"" + output + "\": folder " + dir.string() + " does not exist";
  return "";
}

// `width` and `height` are written only when --pipe is given, so the caller must set them
// beforehand. Options that make sense only for files are refused with -o - rather than ignored.
std::string CheckPipe(const RenderOptions& o, bool pipeIn, bool pipeOut, int* width, int* height) {
  if (!o.pipe.empty()) {
    static const std::regex re(R"(^\s*(\d{1,6})\s*x\s*(\d{1,6})\s*$)");
    std::smatch m;
    // The regex has to match before stoi runs, and its limit of six digits keeps stoi within an
    // int. Sizes therefore run from 1 to 999999 a side.
    if (!std::regex_match(o.pipe, m, re) || (*width = std::stoi(m[1])) < 1 || (*height = std::stoi(m[2])) < 1)
      return "--pipe \"" + o.pipe + "\" is malformed: expected WIDTHxHEIGHT, such as 1920x1080";
    // The product needs 64 bits: 999999 x 999999 is about 1e12, far over what a 32-bit int holds.
    if (static_cast<long long>(*width) * *height > o.maxPixels)
      return "--pipe " + o.pipe + " is over the limit of " + std::to_string(o.maxPixels) + " pixels; --max-pixels raises it";
    if (!pipeIn) return "--pipe WIDTHxHEIGHT is the size of the raw frames read from standard input: give -i -";
  } else if (pipeIn) {
    return "-i - reads raw RGBA frames from standard input: give their size with --pipe WIDTHxHEIGHT";
  }
  if (pipeOut) {
    if (o.skipExisting) return "--skip-existing keeps finished files, but -o - writes to standard output";
    const std::pair<bool, const char*> fileOnly[] = {{!o.depth.empty(), "-d"},
                                                     {!o.compression.empty(), "--compression"},
                                                     {o.quality != 0, "--quality"},
                                                     {!o.colorspaceOut.empty(), "--colorspace-out"}};
    for (auto [given, name] : fileOnly)
      if (given) return std::string("-o - writes raw 8-bit RGBA in the working space: drop ") + name;
  }
  return "";
}

// The values are matched by position, and six of them are strings, so two swapped here would still
// compile.
PictureSettings PicturesOf(const RenderOptions& o) {
  return {o.colorspaceIn, o.colorspaceOut, o.workingSpace, o.colorConfig, o.depth, o.compression, o.quality, o.dither};
}

// Goes through pairs of pointers, so each assignment lands in `o` itself. An option already given
// stays as it is, which means this must run after the command line is parsed.
void TakeSavedPictures(RenderOptions* o, const PictureSettings& saved) {
  for (auto [mine, theirs] : {std::pair{&o->colorspaceIn, &saved.colorspaceIn}, {&o->colorspaceOut, &saved.colorspaceOut},
                              {&o->workingSpace, &saved.workingSpace}, {&o->colorConfig, &saved.colorConfig},
                              {&o->depth, &saved.depth}, {&o->compression, &saved.compression}})
    if (mine->empty()) *mine = *theirs;
  // A quality of 0 stands for "not given", so a 0 on the command line cannot override a saved
  // value. Dither is likewise on if either side asks for it, and the command line cannot turn a
  // saved one off.
  if (!o->quality) o->quality = saved.quality;
  o->dither = o->dither || saved.dither;
}

// An empty working space becomes sRGB here. The input space is checked against the same colour
// object that reading will use, so a wrong name fails before a file is opened.
std::shared_ptr<const vornio::Colour> PlanColour(const RenderOptions& o, std::string* error) {
  auto colour = vornio::Colour::Create(o.colorConfig, o.workingSpace.empty() ? "sRGB" : o.workingSpace, error);
  if (!colour) return nullptr;
  if (!o.colorspaceIn.empty())
    if (const std::string why = colour->Check(o.colorspaceIn); !why.empty()) {
      *error = "--colorspace-in: " + why;
      return nullptr;
    }
  return colour;
}

// Only the file for the first time in the list is read, with the pixel limit and colour settings
// of the render. Later files of a sequence are not looked at here.
std::string CheckInput(const std::string& pattern, const std::vector<double>& times, const RenderOptions& o,
                       const std::shared_ptr<const vornio::Colour>& colour, vornio::PictureInfo* info) {
  vornio::ReadOptions reading;
  reading.maxPixels = o.maxPixels;
  reading.colour = colour;
  reading.colorspace = o.colorspaceIn;
  std::string e;
  const std::string file = ExpandFramePattern(pattern, times.empty() ? 0 : static_cast<long long>(times[0]));
  if (!vornio::ReadImage(file, &e, reading, info)) return e;
  if (info->movieFrames > 0) {
    // The times may be in any order, so the lowest and highest are searched for. With a movie of
    // 10 frames, 9.5 passes and 10 is refused, since frames count from 0.
    const auto [lo, hi] = std::minmax_element(times.begin(), times.end());
    // The times are empty when frames come until standard input ends; minmax_element then returns
    // the end iterator, which must not be dereferenced.
    if (lo != times.end() && (*lo < 0 || *hi >= info->movieFrames))
      return file + ": the movie has " + std::to_string(info->movieFrames) + " frames (0 to " +
             std::to_string(info->movieFrames - 1) + "), but " +
             (*lo == *hi ? "frame " + std::to_string(static_cast<long long>(*lo)) + " was"
                         : "frames " + std::to_string(static_cast<long long>(*lo)) + " to " +
                               std::to_string(static_cast<long long>(*hi)) + " were") +
             " asked for";
  }
  return "";
}

// The output's colour space, depth, compression and quality are left out because PlanWriting
// carries them.
RenderSettings PlanSettings(const RenderOptions& o, const std::shared_ptr<const vornio::Colour>& colour) {
  RenderSettings s;
  s.fast = o.fast;
  s.jobs = o.jobs;
  s.fps = o.fps;
  s.quiet = o.quiet;
  s.skipExisting = o.skipExisting;
  s.maxPixels = o.maxPixels;
  s.colour = colour;
  s.colorspaceIn = o.colorspaceIn;
  s.dither = o.dither;
  return s;
}

vornio::WriteOptions PlanWriting(const RenderOptions& o, const std::shared_ptr<const vornio::Colour>& colour) {
  vornio::WriteOptions writing;
  writing.colour = colour;
  writing.colorspace = o.colorspaceOut;
  writing.depth = o.depth;
  writing.compression = o.compression;
  writing.quality = o.quality;
  return writing;
}

// `o` is taken by value because a flow's values are merged into it. A failure may leave `plan`
// partly filled, so use it only when 0 is returned. Bad input gives kExitUsage, while failing to
// create or save the operator gives 1.
int PlanRender(const std::vector<std::string>& path, RenderOptions o, RenderPlan* plan, std::string* error) {
  auto usage = [&](const std::string& m) {
    *error = m;
    return kExitUsage;
  };
  std::string e;
  Flow flow;
  // A reference into the plan, so the library stays loaded after this function returns, and the
  // local operator made from it is destroyed first.
  std::unique_ptr<vornhost::Plugin>& plugin = plan->plugin;
  vornhost::OperatorPtr op;
  if (!o.flow.empty()) {
    if (!o.plugin.empty()) return usage("give either a plug-in or --flow, not both");
    auto loaded = LoadFlow(o.flow, &e);
    if (!loaded) return usage(e);
    flow = *loaded;
    plugin = ResolveFlowPlugin(flow, o.flow, path, &e);
    if (!plugin) return usage(e);
    op = vornhost::LoadOperator(plugin->registry(), flow.stream, &e);
    if (!op) return usage(o.flow + ": " + e);
    // From here on `o` no longer tells what came from the command line and what from the flow. The
    // rate needs its own flag, since its default of 30 looks like a given value.
    if (o.input.empty()) o.input = flow.input;
    if (o.input2.empty()) o.input2 = flow.input2;
    if (o.input3.empty()) o.input3 = flow.input3;
    if (o.output.empty()) o.output = flow.output;
    if (!o.fpsGiven) o.fps = flow.fps;
    TakeSavedPictures(&o, flow.pictures);
    o.fast = o.fast || flow.fast;
  } else {
    if (o.plugin.empty()) return usage("name a plug-in (see 'vorn list') or give --flow FILE");
    plugin = ResolvePlugin(o.plugin, path, &e);
    if (!plugin) return usage(e);
    op = vornhost::CreateOperator(plugin->registry(), &e);
    if (!op) {
      *error = e;
      return 1;
    }
  }
  if (o.input.empty()) return usage("no input image: give -i IN");
  if (o.output.empty()) return usage("no output image: give -o OUT");
  // Written as !(fps > 0) so that NaN, for which every such comparison is false, is refused too;
  // isfinite then catches infinity.
  if (!(o.fps > 0) || !std::isfinite(o.fps)) return usage("--fps must be above 0");
  if (o.jobs < 1) return usage("--jobs must be at least 1");
  if (o.maxPixels < 1) return usage("--max-pixels must be at least 1");

  // Raw frames: -i - with their size, -o -, and pictures stacked after the main one.
  const bool pipeIn = o.input == kPipe, pipeOut = o.output == kPipe;
  int pipeWidth = 0, pipeHeight = 0;
  if (const std::string pe = CheckPipe(o, pipeIn, pipeOut, &pipeWidth, &pipeHeight); !pe.empty()) return usage(pe);
  if ((o.input2 == kPipe || o.input3 == kPipe) && !pipeIn)
    return usage("--input2 - and --input3 - take a picture of each raw frame on standard input, after the main one: "
                 "give -i - and --pipe");
  if (!o.saveFlow.empty() && (pipeIn || pipeOut))
    return usage("--save-flow: a flow names files, so it cannot record -i - or -o -");

  // Colour: the config and the working space, and the inputs' space where one is given.
  auto colour = PlanColour(o, &e);
  if (!colour) return usage(e);

  // Values are layered: the flow's or the plug-in's own, then the preset's, then --set and --key.
  // Swapping the preset with ApplyControls would break that order.
  if (!o.preset.empty())
    if (std::string pe = ApplyPresetBeforeOptions(op.get(), *plugin, o.preset, o.sets, o.keys); !pe.empty()) return usage(pe);
  std::string ce = ApplyControls(op.get(), o.sets, o.keys);
  if (!ce.empty()) return usage(ce);

  // Image inputs beyond the main one.
  auto hasInput = [&](uint32_t id) { return vornhost::FindInput(op.get(), id) != nullptr; };
  if (!o.input2.empty() && !hasInput(vornhost::kInput2Id))
    return usage(plugin->deliverable() + " has no second image input; drop --input2");
  if (!o.input3.empty() && !hasInput(vornhost::kInput3Id))
    return usage(plugin->deliverable() + " has no third image input; drop --input3");
  // An input the plug-in has but nobody connected is only a warning, whereas a file for an input
  // it lacks was refused above.
  for (uint32_t id : {vornhost::kInput2Id, vornhost::kInput3Id}) {
    Input* in = vornhost::FindInput(op.get(), id);
    const std::string& given = id == vornhost::kInput2Id ? o.input2 : o.input3;
    if (in && given.empty())
      plan->warnings.push_back("\"" + in->name + "\" (" + (id == vornhost::kInput2Id ? "--input2" : "--input3") +
                               ") is not connected; rendering without it");
  }

  std::vector<double> times;
  TimeRange range;
  std::optional<TimeRange> savedRange;
  if (!o.flow.empty()) savedRange = flow.range;
  bool untilEnd = false;
  // Only a piped main input may run until the end. A flow's saved times still come first, even
  // with -i -.
  if (!PlanTimes(o, flow.times, savedRange, &times, &range, &e, pipeIn ? &untilEnd : nullptr)) return usage(e);
  if (!pipeOut)
    if (const std::string oe = CheckOutputPattern(o.output, times, untilEnd); !oe.empty()) return usage(oe);
  // The first frame's inputs must be readable before anything is rendered, and a movie must
  // hold every frame asked for.
  const long long first = times.empty() ? 0 : static_cast<long long>(times[0]);
  vornio::PictureInfo mainInfo;
  bool movie[3] = {};
  const std::string* inputs[3] = {&o.input, &o.input2, &o.input3};
  // Piped inputs have no file to open, and empty ones are unconnected. Only the main input's
  // description is kept, for the output check below.
  for (int k = 0; k < 3; ++k) {
    if (inputs[k]->empty() || *inputs[k] == kPipe) continue;
    vornio::PictureInfo info;
    if (const std::string ie = CheckInput(*inputs[k], times, o, colour, &info); !ie.empty()) return usage(ie);
    movie[k] = info.movieFrames > 0;
    if (k == 0) mainInfo = std::move(info);
  }
  vornio::WriteOptions writing = PlanWriting(o, colour);
  if (!pipeOut) {
    // The first frame's output as it would be written: depth, compression, colour space.
    writing.source = pipeIn ? nullptr : &mainInfo;
    if (const std::string why = vornio::CheckOutput(ExpandFramePattern(o.output, first), writing); !why.empty())
      return usage(why);
    // `mainInfo` is a local, so the pointer is cleared before `writing` is copied into the job,
    // which outlives this function.
    writing.source = nullptr;
  }

  RenderJob& job = plan->job;
  job.plugin = plugin.get();
  // The job carries the operator as a saved stream, so this has to come after the preset and
  // controls are applied; later changes to `op` would not reach the render.
  if (!vornhost::SaveOperator(op.get(), &job.stream, &e)) {
    *error = e;
    return 1;
  }
  // Assigns only the RenderSettings base of the job, leaving the job's own members alone.
  static_cast<RenderSettings&>(job) = PlanSettings(o, colour);
  job.times = times;
  job.range = range;
  job.input = o.input;
  job.input2 = o.input2;
  job.input3 = o.input3;
  job.output = o.output;
  job.write = writing;
  for (int k = 0; k < 3; ++k) job.movie[k] = movie[k];
  job.pipeWidth = pipeWidth;
  job.pipeHeight = pipeHeight;
  job.untilEnd = untilEnd;
  // Taken from the merged options, so a flow saved again keeps the picture settings it was loaded
  // with.
  plan->pictures = PicturesOf(o);
  return 0;
}

}  // namespace vorn
