/*
 * Builds a folder that shows off the plug-ins: sample pictures, a GIF and some still frames per
 * plug-in, a contact sheet and an HTML gallery with commands to repeat the renders. Run fills a
 * Plan, opens the plug-ins as Rows and lets worker threads pass each row to RenderRow, which
 * leaves its frames or an error in the row. After the threads are joined, the rows without an
 * error get their command text and go to WriteSheet and WriteIndex. GIFs, sheet and page are
 * written under a temporary name and then renamed.
 */
#include "demo.h"

#include <unistd.h>

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "catalogue.h"
#include "image_io.h"
#include "render.h"
#include "sample.h"
#include "text.h"

namespace fs = std::filesystem;

namespace vorn::demo {

namespace {

constexpr const char* kShowcase = "showcase";

// One plug-in's part of the demo.
struct Row {
  std::string file;  // the plug-in library
  std::unique_ptr<vornhost::Plugin> plugin;
  std::string deliverable, name, description, command;
  std::optional<Preset> preset;  // its showcase, when it has one
  // One per sheet time, in the same order, so the index is also the column in WriteSheet.
  std::vector<std::shared_ptr<const Image>> sheetFrames;
  std::string error;                                // why the row is missing, if it is
};

// A picture over a checkerboard, as 8-bit RGB: how transparency is shown on the sheet and in GIFs.
std::vector<uint8_t> OverChecker(const Image& img) {
  std::vector<uint8_t> rgb(static_cast<size_t>(img.width) * img.height * 3);
  for (int y = 0; y < img.height; ++y) {
    const uint32_t* row = img.Row(y);
    for (int x = 0; x < img.width; ++x) {
      const uint32_t p = row[x];
      const int a = static_cast<int>(p >> 24);
      const int check = (((x / 8) + (y / 8)) & 1) ? 191 : 140;
      uint8_t* out = &rgb[(static_cast<size_t>(y) * img.width + x) * 3];
      for (int c = 0; c < 3; ++c) {
        const int v = static_cast<int>((p >> (16 - 8 * c)) & 0xFF);
        // Blends straight alpha, and the 127 rounds to nearest. With a = 128, v = 255 and check =
        // 140: (32640 + 17780 + 127) / 255 = 198.
        out[c] = static_cast<uint8_t>((v * a + check * (255 - a) + 127) / 255);
      }
    }
  }
  return rgb;
}

// The counter is atomic because workers write their GIFs at the same time; the host name and
// process id keep other processes' temporary names apart.
std::string Temporary(const std::string& path) {
  static std::atomic<unsigned> seq{0};
  return vornio::TemporaryPath(path, vornio::HostName(), static_cast<long>(getpid()), seq.fetch_add(1));
}

// Callers finish the file under tmp first, so path gets its new content only once that is
// complete. When the rename fails, tmp is removed; ec is reused there, so the error reported is
// the failed move.
bool MoveIntoPlace(const std::string& tmp, const std::string& path, std::string* error) {
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (!ec) return true;
  fs::remove(tmp, ec);
  *error = path + ": cannot move the file into place";
  return false;
}

// An animated GIF of the frames, looping, through a temporary file.
bool WriteGif(const std::string& path, const std::vector<std::shared_ptr<const Image>>& frames, float fps, std::string* error) {
  if (frames.empty()) {
    *error = path + ": no frames";
    return false;
  }
  const int w = frames[0]->width, h = frames[0]->height;
  const std::string tmp = Temporary(path);
  auto out = OIIO::ImageOutput::create(tmp);
  if (!out || !out->supports("multiimage") || !out->supports("appendsubimage")) {
    *error = path + ": this OpenImageIO cannot write animated GIF";
    return false;
  }
  OIIO::ImageSpec format(w, h, 3, OIIO::TypeDesc::UINT8);
  // GIF delays are whole hundredths of a second: the nearest one, at least the 2 browsers honour.
  const int rate[2] = {100, std::max(2, static_cast<int>(std::lround(100 / fps)))};
  // The rate is 100 over the delay: at 15 frames a second the delay is lround(6.67) = 7, giving
  // 100/7.
  format.attribute("FramesPerSecond", OIIO::TypeRational, rate);
  format.attribute("oiio:LoopCount", 0);
  bool ok = true;
  for (size_t i = 0; ok && i < frames.size(); ++i) {
    const Image& f = *frames[i];
    // The first frame creates the file and the others append to it. A frame of another size stops
    // the loop without an OpenImageIO error, which is how the message below tells the two cases
    // apart.
    ok = f.width == w && f.height == h &&
         out->open(tmp, format, i == 0 ? OIIO::ImageOutput::Create : OIIO::ImageOutput::AppendSubimage) &&
         out->write_image(OIIO::TypeDesc::UINT8, OverChecker(f).data());
  }
  // close() stands first so that it runs even after a failed frame, before the temporary file is
  // removed.
  ok = out->close() && ok;
  if (!ok) {
    *error = path + ": " + (out->has_error() ? out->geterror() : std::string("frames of different sizes"));
    std::error_code ec;
    fs::remove(tmp, ec);
    return false;
  }
  return MoveIntoPlace(tmp, path, error);
}

// Returns s as one POSIX shell word: unchanged when it has only the listed characters, else in
// single quotes. Empty text becomes '' so that the argument is not lost.
std::string ShellWord(const std::string& s) {
  if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./%:,=@+") ==
                        std::string::npos)
    return s;
  std::string q = "'";
  // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote and
  // opens them again: it's becomes 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string Html(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Follows the same pattern as the -o in RenderCommand, so the gallery's command writes the same
// names; frame 15 ends in .0015.png.
std::string FrameFile(const std::string& deliverable, double t) {
  return ExpandFramePattern(deliverable + ".%04d.png", static_cast<long long>(t));
}

// What every row renders.
struct Plan {
  std::vector<double> times, sheetTimes;
  size_t gifEvery = 1;  // the GIF takes every n-th rendered frame
  // Indexed by sample variant and filled before the workers start. The rows share these pictures,
  // so the plan has to outlive the threads.
  std::vector<std::unique_ptr<Image>> samples;
  std::string outDir;
};

// Renders one plug-in's showcase: every time in order on one operator and one render batch,
// as `vorn render` does, so that plug-ins whose pictures depend on the frames before them
// give the same pictures. Writes the GIF and the frames the sheet shows.
void RenderRow(Row& row, const Plan& plan) {
  std::string e;
  auto op = vornhost::CreateOperator(row.plugin->registry(), &e);
  if (!op) {
    row.error = e;
    return;
  }
  // The first sample is the main input unless the preset says otherwise; the other two start
  // unconnected.
  Image* inputs[3] = {plan.samples[0].get(), nullptr, nullptr};
  auto file = PluginPresets(*row.plugin, &e);
  if (!file) {
    row.error = e;
    return;
  }
  // Having no showcase preset is not an error: the operator keeps its defaults and row.preset
  // stays empty.
  if (const Preset* p = FindPreset(*file, kShowcase)) {
    row.preset = *p;
    if (std::string pe = ApplyPreset(op.get(), *p); !pe.empty()) {
      row.error = file->path + ": " + pe;
      return;
    }
    for (const auto& [input, sample] : p->inputs) {
      // Any name other than main and input2 selects the third input.
      const int slot = input == "main" ? 0 : input == "input2" ? 1 : 2;
      inputs[slot] = plan.samples[static_cast<size_t>(SampleVariant(sample))].get();
    }
  }
  // The full range is set even when a fast plan skips frames, which is why the fast command in
  // RenderCommand also passes --range.
  const TimeRange range{0, kFrames - 1, 1};
  *op->timeRange = range;
  RenderMessage msg{range.start, range.end};
  op->OnStartRender(&msg);
  std::vector<std::shared_ptr<const Image>> gif;
  for (size_t i = 0; i < plan.times.size(); ++i) {
    const double t = plan.times[i];
    std::shared_ptr<const Image> out(vornhost::Render(op.get(), t, false, inputs[0], inputs[1], inputs[2]));
    if (!out) {
      row.error = "the plug-in delivered no image for frame " + std::to_string(static_cast<long long>(t));
      break;
    }
    if (std::find(plan.sheetTimes.begin(), plan.sheetTimes.end(), t) != plan.sheetTimes.end()) {
      if (!vornio::WriteImage((fs::path(plan.outDir) / FrameFile(row.deliverable, t)).string(), *out, &e)) {
        row.error = e;
        break;
      }
      row.sheetFrames.push_back(out);
    }
    // The move has to follow the sheet's push_back, since it leaves out empty.
    if (i % plan.gifEvery == 0) gif.push_back(std::move(out));
  }
  // A break above also lands here, so a started render is ended before the error returns.
  op->OnEndRender();
  if (!row.error.empty()) return;
  // Scales the rate by the share of frames kept, so the loop lasts as long as the full sequence:
  // at 30 fps, 30 of 60 frames give 15, and 12 give 6.
  const float fps = kFps * static_cast<float>(gif.size()) / kFrames;
  if (!WriteGif((fs::path(plan.outDir) / (row.deliverable + ".gif")).string(), gif, fps, &e)) row.error = e;
}

// One row per plug-in, a column per sheet time, a caption over each row; transparency over
// a checkerboard.
bool WriteSheet(const std::string& path, const std::vector<Row>& rows, const std::vector<double>& sheetTimes,
                const std::vector<std::unique_ptr<Image>>& samples, std::string* error) {
  const int w = kSampleWidth, h = kSampleHeight, gap = 8, caption = 24, head = 26;
  const int cols = static_cast<int>(sheetTimes.size());
  const int rowH = caption + h + gap;
  // The extra row holds the sample pictures. With five columns of pictures 320 wide, the width
  // would be 8 + 5 * 328 = 1648.
  const int sheetW = gap + cols * (w + gap), sheetH = head + static_cast<int>(rows.size() + 1) * rowH + gap;
  OIIO::ImageBuf sheet(OIIO::ImageSpec(sheetW, sheetH, 3, OIIO::TypeDesc::UINT8));
  const float bg[3] = {0.13f, 0.13f, 0.15f}, text[3] = {0.93f, 0.93f, 0.93f}, dim[3] = {0.62f, 0.62f, 0.66f};
  OIIO::ImageBufAlgo::fill(sheet, bg);
  bool textOk = true;
  auto label = [&](int x, int y, const std::string& s, const float* colour, int size) {
    // The first failed label turns off the later ones, so a missing font costs one warning at the
    // end and the pictures are still pasted.
    if (textOk) textOk = OIIO::ImageBufAlgo::render_text(sheet, x, y, s, size, "DejaVuSans", colour);
  };
  auto paste = [&](const Image& img, int x0, int y0) {
    const std::vector<uint8_t> rgb = OverChecker(img);
    // This ImageBuf wraps the pixels instead of copying them, so rgb has to live until the paste
    // is done. The cast is there because the constructor takes a non-const pointer; src is only
    // read.
    OIIO::ImageBuf src(OIIO::ImageSpec(img.width, img.height, 3, OIIO::TypeDesc::UINT8), const_cast<uint8_t*>(rgb.data()));
    OIIO::ImageBufAlgo::paste(sheet, x0, y0, 0, 0, src);
  };
  for (int c = 0; c < cols; ++c)
    label(gap + c * (w + gap), head - 8, "frame " + std::to_string(static_cast<int>(sheetTimes[c])), dim, 16);
  int y = head;
  label(gap, y + caption - 6, "The sample pictures: landscape, checker", text, 18);
  for (size_t i = 0; i < samples.size(); ++i) paste(*samples[i], gap + static_cast<int>(i) * (w + gap), y + caption);
  for (const Row& r : rows) {
    y += rowH;
    label(gap, y + caption - 6, r.name + "  (" + r.deliverable + "): " + r.description, text, 18);
    for (size_t c = 0; c < r.sheetFrames.size(); ++c) paste(*r.sheetFrames[c], gap + static_cast<int>(c) * (w + gap), y + caption);
  }
  if (!textOk) Warn("no font for the contact sheet's labels (install fonts-dejavu-core); the sheet has none");
  const std::string tmp = Temporary(path);
  if (!sheet.write(tmp)) {
    *error = path + ": " + sheet.geterror();
    std::error_code ec;
    fs::remove(tmp, ec);
    return false;
  }
  return MoveIntoPlace(tmp, path, error);
}

// The page's links are relative and repeat names chosen elsewhere: the GIF names from RenderRow,
// and the sample pictures and contact_sheet.png from Run. A name changed there has to change here
// too.
bool WriteIndex(const std::string& path, const std::vector<Row>& rows, bool fast, std::string* error) {
  std::string page =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Vorn effects</title>\n<style>\n"
      "body{font-family:system-ui,sans-serif;background:#202024;color:#e8e8ea;margin:2em auto;max-width:1100px;padding:0 1em}\n"
      "a{color:#9cc4ff} h1{font-weight:600} .grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(340px,1fr));gap:1.2em}\n"
      "figure{margin:0;background:#2b2b31;border-radius:8px;padding:10px}\n"
      "figure img{display:block;width:320px;height:180px;image-rendering:auto}\n"
      "figcaption h2{font-size:1.05em;margin:.5em 0 .2em} figcaption p{margin:0 0 .5em;color:#c8c8d0}\n"
      ".what{font-style:italic;color:#9a9aa4!important}\n"
      "code{display:block;background:#17171a;padding:6px;border-radius:4px;font-size:.78em;white-space:pre-wrap;"
      "overflow-wrap:anywhere;user-select:all}\n</style>\n</head>\n<body>\n<h1>Vorn effects</h1>\n"
      "<p>Each effect's <em>showcase</em> preset over two seconds (" +
      std::string(fast ? "every fifth of 60 frames" : "60 frames at 30 fps") +
      ") on the built-in <a href=\"landscape.png\">landscape</a> and <a href=\"checker.png\">checker</a> pictures. "
      "Run a command in this folder (with <code style=\"display:inline\">vorn</code> on your PATH, such as "
      "<code style=\"display:inline\">build/bin/vorn</code>) to render the frames again. "
      "All effects at a glance: <a href=\"contact_sheet.png\">the contact sheet</a>.</p>\n<div class=\"grid\">\n";
  for (const Row& r : rows) {
    if (!r.error.empty()) continue;
    page += "<figure id=\"" + Html(r.deliverable) + "\">\n<img src=\"" + Html(r.deliverable) + ".gif\" alt=\"" + Html(r.name) +
            "\" width=\"320\" height=\"180\">\n<figcaption><h2>" + Html(r.name) + "</h2><p class=\"what\">" + Html(r.description) +
            "</p>" + (r.preset ? "<p>" + Html(r.preset->description) + "</p>" : std::string()) + "<code>" + Html(r.command) +
            "</code></figcaption>\n</figure>\n";
  }
  page += "</div>\n</body>\n</html>\n";
  const std::string tmp = Temporary(path);
  {
    std::ofstream f(tmp, std::ios::binary);
    f << page;
    // Flushing before the test brings out write errors that the buffer would hide; the inner scope
    // then closes the stream before the move.
    f.flush();
    if (!f) {
      *error = path + ": cannot write the page";
      std::error_code ec;
      fs::remove(tmp, ec);
      return false;
    }
  }
  return MoveIntoPlace(tmp, path, error);
}

}  // namespace

std::vector<double> Times(bool fast) {
  std::vector<double> t;
  // With 60 frames and a step of 5, fast gives 0, 5 and so on to 55: 12 times, without frame 59.
  for (int f = 0; f < kFrames; f += fast ? kFastStep : 1) t.push_back(f);
  return t;
}

std::vector<double> SheetTimes(bool fast) {
  // Picking from the rendered times lets RenderRow match sheet times by equality. From 60 times, c
  // * 60 / 4 gives 0, 15, 30, 45 and 60, which is cut to 59; the 12 fast times give frames 0, 15,
  // 30, 45 and 55.
  const std::vector<double> all = Times(fast);
  std::vector<double> t;
  // Quarters of the two seconds (0, 15, 30, 45) and the last frame.
  for (size_t c = 0; c < kSheetColumns; ++c) t.push_back(all[std::min(all.size() - 1, c * all.size() / (kSheetColumns - 1))]);
  return t;
}

std::string SampleFile(const std::string& sample) { return sample + ".png"; }

// Builds the command that repeats RenderRow's frames from inside the output folder, where the
// sample files lie. A preset without a name adds no --preset, which leaves the plug-in's defaults.
std::string RenderCommand(const std::string& deliverable, const Preset& preset, bool fast,
                          const std::vector<std::string>& pluginDirs) {
  std::string cmd = "vorn render " + deliverable;
  if (!preset.name.empty()) cmd += " --preset " + ShellWord(preset.name);
  std::string main = "landscape";
  std::string more;
  for (const auto& [input, sample] : preset.inputs) {
    if (input == "main")
      main = sample;
    else
      more += " --" + input + " " + ShellWord(SampleFile(sample));
  }
  cmd += " -i " + ShellWord(SampleFile(main)) + more + " -o " + deliverable + ".%04d.png";
  // Fast gives --frames 0-55:5 --range 0:59, because the frames alone would end at 55 while
  // RenderRow's range ends at 59.
  cmd += fast ? " --frames 0-" + std::to_string(kFrames - kFastStep) + ":" + std::to_string(kFastStep) + " --range 0:" +
                    std::to_string(kFrames - 1)
              : " --frames 0-" + std::to_string(kFrames - 1);
  // Made absolute because the command is run in the output folder, not where the demo was started.
  for (const std::string& d : pluginDirs) cmd += " --plugins " + ShellWord(fs::absolute(d).string());
  return cmd;
}

int Run(const std::vector<std::string>& pluginPath, const Options& o) {
  const auto started = std::chrono::steady_clock::now();
  std::error_code ec;
  fs::create_directories(o.outDir, ec);
  if (!fs::is_directory(o.outDir, ec)) return Fail("cannot create the folder " + o.outDir);
  const fs::path dir(o.outDir);
  std::string e;
  Plan plan;
  plan.outDir = o.outDir;
  plan.times = Times(o.fast);
  plan.sheetTimes = SheetTimes(o.fast);
  // Every second frame at half the rate: smooth enough, and half the size.
  plan.gifEvery = o.fast ? 1 : kGifStep;
  for (int v = 0; v < 2; ++v) {
    plan.samples.push_back(MakeSamplePicture(kSampleWidth, kSampleHeight, v));
    if (!vornio::WriteImage((dir / SampleFile(SampleName(v))).string(), *plan.samples.back(), &e)) return Fail(e);
  }

  const std::vector<std::string> files = FindPluginFiles(pluginPath);
  if (files.empty()) return Fail("no plug-ins found on the plug-in path");
  std::vector<Row> rows;
  for (const std::string& file : files) {
    Row r;
    r.file = file;
    r.plugin = vornhost::Plugin::Open(file, &e);
    if (!r.plugin) {
      // A plug-in that does not load gets no row, so it lowers the printed count but leaves the
      // exit code alone.
      Warn(fs::path(file).stem().string() + ": cannot load (" + e + "); skipped");
      continue;
    }
    r.deliverable = r.plugin->deliverable();
    r.name = r.plugin->registry()->String(kRegName);
    r.description = r.plugin->registry()->String(kRegDescription);
    rows.push_back(std::move(r));
  }

  // Plug-ins render side by side, each on its own operator; the frames of one plug-in in order.
  PVidMode->frameRate = kFps;
  // The counter hands out each row index once, so a worker changes its row without a lock. The
  // vector must not grow while the threads run, and its rows are read again only after the join.
  std::atomic<size_t> next{0};
  std::mutex printLock;
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < rows.size();) {
      RenderRow(rows[i], plan);
      std::lock_guard<std::mutex> g(printLock);
      if (!rows[i].error.empty())
        Warn(rows[i].deliverable + ": " + rows[i].error + "; skipped");
      else if (!o.quiet)
        std::cerr << "rendered " << rows[i].deliverable << (rows[i].preset ? "" : " (no showcase preset: its defaults)") << "\n";
    }
  };
  const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, std::min<size_t>(rows.size(), 16));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < workers; ++i) threads.emplace_back(work);
  for (std::thread& t : threads) t.join();

  std::vector<Row> shown;
  for (Row& r : rows) {
    if (!r.error.empty()) continue;
    r.command = RenderCommand(r.deliverable, r.preset ? *r.preset : Preset(), o.fast, o.pluginDirs);
    shown.push_back(std::move(r));
  }
  const std::string sheetPath = (dir / "contact_sheet.png").string(), indexPath = (dir / "index.html").string();
  // If the sheet fails, the page that links to it is not written.
  if (!WriteSheet(sheetPath, shown, plan.sheetTimes, plan.samples, &e) || !WriteIndex(indexPath, shown, o.fast, &e)) return Fail(e);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char took[32];
  std::snprintf(took, sizeof took, "%.1f s", secs);
  std::cout << "demo: " << shown.size() << " of " << files.size() << " plug-ins, " << plan.times.size() << " frames each, in " << took
            << ", in " << fs::absolute(dir).string() << "\ncontact sheet: " << fs::absolute(sheetPath).string()
            << "\ngallery: " << fs::absolute(indexPath).string() << "\n";
  return shown.size() == rows.size() ? 0 : 1;
}

}  // namespace vorn::demo
