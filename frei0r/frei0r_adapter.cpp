/*
 * Exposes one effect, described by ThisEffect, through the frei0r C interface. ParamsOf turns the
 * effect's controls into a flat parameter list, and the index into that list is what the host uses
 * in later calls. Setting a parameter only changes the instance's host values; f0r_update2 writes
 * them into a parameter block, converts the input frames, runs the effect and converts the result
 * back. FromFrei0r and ToFrei0r translate between frei0r's ranges and the controls' own units. The
 * instance owns the effect, the values and the frame buffers from f0r_construct to f0r_destruct.
 */
#include "frei0r_adapter.h"

// The frei0r entry points are C functions and the only symbols a module exports.
#pragma GCC visibility push(default)
extern "C" {
#include <frei0r.h>
}
#pragma GCC visibility pop

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "math_toolkit.h"
#include "parallel.h"
#include "pixel_toolkit.h"

namespace vornf0r {

namespace {

std::string Number(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%g", v);
  return b;
}

// NaN fails both comparisons and is returned as it is, so FromFrei0r tests for it before calling.
double Clamp(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

// Called separately for the plug-in info, the parameter info and each instance, so the order must
// depend on the description alone: an index has to mean the same parameter in all three. Each
// Param points at its ControlSpec, which must outlive the list.
std::vector<Param> ParamsOf(const EffectDesc& d) {
  std::vector<Param> params;
  auto add = [&](Param p) {
    // frei0r hosts address parameters by name: keep the names unique.
    const std::string base = p.name;
    // The number is always added to the original name, so three controls called Size become Size,
    // Size 2 and Size 3. After each rename the whole list is searched again, since the new name
    // may be taken too.
    for (int n = 2;; ++n) {
      bool clash = false;
      for (const Param& q : params) clash = clash || q.name == p.name;
      if (!clash) break;
      p.name = base + " " + std::to_string(n);
    }
    params.push_back(std::move(p));
  };
  for (size_t i = 0; i < d.controls.size(); ++i) {
    const ControlSpec& c = d.controls[i];
    // Starts as a plain number over the control's own range; the cases below change the type and
    // range where the kind needs it.
    Param p{&c, i, Param::Part::Whole, F0R_PARAM_DOUBLE, c.min, c.max, c.label, ""};
    switch (c.kind) {
      case Kind::Slider:
      case Kind::Scrubber:
        p.explanation = "0 to 1 over " + Number(c.min) + " to " + Number(c.max);
        break;
      case Kind::AngleDial:
        p.lo = -360;
        p.hi = 360;
        p.explanation = "angle: 0 to 1 over -360 to 360 degrees";
        break;
      case Kind::Combo: {
        p.lo = 0;
        p.hi = c.itemCount;
        p.explanation = "0 to 1 over the items:";
        // Shows the middle of each item's share of 0 to 1: four items are listed at 0.125, 0.375,
        // 0.625 and 0.875, well away from the borders where FromFrei0r changes item.
        for (int k = 0; k < c.itemCount; ++k)
          p.explanation += std::string(k ? ", " : " ") + Number((k + 0.5) / c.itemCount) + " " + c.items[k];
        break;
      }
      case Kind::CheckBox:
        p.type = F0R_PARAM_BOOL;
        p.explanation = "on or off";
        break;
      case Kind::PointControl:
        p.type = F0R_PARAM_POSITION;
        p.lo = -2;
        p.hi = 2;
        p.explanation = "position as fractions of the picture, -2 to 2";
        break;
      case Kind::ColorTriple:
        p.type = F0R_PARAM_COLOR;
        p.lo = 0;
        p.hi = 1;
        p.explanation = "colour";
        break;
    }
    add(std::move(p));
  }
  // Points and combos get extra parameters for hosts that handle only numbers or text. They come
  // after the whole controls, so the first indices stay equal to the control indices.
  for (size_t i = 0; i < d.controls.size(); ++i) {
    const ControlSpec& c = d.controls[i];
    const std::string label = c.label;
    if (c.kind == Kind::PointControl) {
      add({&c, i, Param::Part::X, F0R_PARAM_DOUBLE, -2, 2, label + " X",
           "0 to 1 over -2 to 2: x as a fraction of the picture width"});
      add({&c, i, Param::Part::Y, F0R_PARAM_DOUBLE, -2, 2, label + " Y",
           "0 to 1 over -2 to 2: y as a fraction of the picture height"});
    } else if (c.kind == Kind::Combo) {
      Param p{&c, i, Param::Part::ItemText, F0R_PARAM_STRING, 0, 0, label + " Item", "an item's text:"};
      for (int k = 0; k < c.itemCount; ++k) p.explanation += std::string(k ? ", " : " ") + c.items[k];
      add(std::move(p));
    }
  }
  return params;
}

// Returns the first item equal to the text, ignoring letter case and outer spaces or tabs, or -1
// for null and for no match.
int ItemOfText(const ControlSpec& c, const char* text) {
  if (!text) return -1;
  std::string_view t(text);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  for (int k = 0; k < c.itemCount; ++k) {
    const std::string_view item(c.items[k]);
    // The sizes are compared first because std::equal is given no end for t and would read past
    // it.
    if (item.size() == t.size() && std::equal(item.begin(), item.end(), t.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return k;
  }
  return -1;
}

// Starts from the fallback and replaces only the components this parameter carries, so setting X
// keeps Y. A NaN component also keeps its old value.
HostValues FromFrei0r(const Param& p, const double* v, const HostValues& fallback) {
  HostValues hv = fallback;
  const ControlSpec& c = *p.control;
  if (p.part == Param::Part::X || p.part == Param::Part::Y) {
    if (!std::isnan(v[0])) hv.v[p.part == Param::Part::X ? 0 : 1] = p.lo + Clamp(v[0], 0, 1) * (p.hi - p.lo);
    return hv;
  }
  switch (c.kind) {
    case Kind::Slider:
    case Kind::Scrubber:
    case Kind::AngleDial:
      // An angle dial runs over -360 to 360, so 0.75 becomes -360 + 0.75 * 720 = 180 degrees.
      if (!std::isnan(v[0])) hv.v[0] = p.lo + Clamp(v[0], 0, 1) * (p.hi - p.lo);
      break;
    case Kind::Combo:
      // With four items 0.5 gives item 2. The upper limit is for exactly 1, which would give item
      // 4, one past the last.
      if (!std::isnan(v[0])) hv.v[0] = std::fmin(std::floor(Clamp(v[0], 0, 1) * c.itemCount), c.itemCount - 1);
      break;
    case Kind::CheckBox:
      if (!std::isnan(v[0])) hv.v[0] = v[0] >= 0.5 ? 1 : 0;
      break;
    case Kind::PointControl:
      for (int i = 0; i < 2; ++i)
        if (!std::isnan(v[i])) hv.v[i] = Clamp(v[i], -2, 2);
      break;
    case Kind::ColorTriple:
      for (int i = 0; i < 3; ++i)
        if (!std::isnan(v[i])) hv.v[i] = Clamp(v[i], 0, 1);
      break;
  }
  return hv;
}

// The inverse of FromFrei0r. It writes one number, two for a whole point or three for a colour, so
// v needs room for three.
void ToFrei0r(const Param& p, const HostValues& hv, double* v) {
  const ControlSpec& c = *p.control;
  if (p.part == Param::Part::X || p.part == Param::Part::Y) {
    v[0] = Clamp((hv.v[p.part == Param::Part::X ? 0 : 1] - p.lo) / (p.hi - p.lo), 0, 1);
    return;
  }
  switch (c.kind) {
    case Kind::Slider:
    case Kind::Scrubber:
    case Kind::AngleDial:
      // A control whose range is empty reports 0 instead of dividing by zero.
      v[0] = p.hi > p.lo ? Clamp((hv.v[0] - p.lo) / (p.hi - p.lo), 0, 1) : 0;
      break;
    case Kind::Combo:
      // Returns the middle of the item's share so that rounding cannot move it to a neighbour:
      // item 2 of 4 gives 0.625, and FromFrei0r turns 2.5 back into 2.
      v[0] = c.itemCount > 0 ? (hv.v[0] + 0.5) / c.itemCount : 0;
      break;
    case Kind::CheckBox:
      v[0] = hv.v[0] != 0 ? 1 : 0;
      break;
    case Kind::PointControl:
      v[0] = hv.v[0];
      v[1] = hv.v[1];
      break;
    case Kind::ColorTriple:
      v[0] = hv.v[0];
      v[1] = hv.v[1];
      v[2] = hv.v[2];
      break;
  }
}

namespace {

// Pixels in the frame's own layout: ARGB words with the rows stored bottom-up, as the host
// gives them, so that every effect sees exactly what it sees under the host.
// Red and blue change places in n pixels, four at a time (integer lanes: the same bits as one
// at a time).
void SwapRedBlueRun(const uint32_t* src, uint32_t* dst, size_t n) {
  using Four = uint32_t __attribute__((vector_size(16)));
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    Four p;
    // Copied through memcpy because src and dst need not be aligned to 16 bytes.
    std::memcpy(&p, src + i, sizeof p);
    // Alpha and green stay in place while the outer two bytes of the colour trade places:
    // 0x11223344 becomes 0x11443322. Doing it twice restores the pixel, so From and To share this
    // function.
    const Four q = (p & 0xFF00FF00u) | ((p >> 16) & 0xFFu) | ((p & 0xFFu) << 16);
    std::memcpy(dst + i, &q, sizeof q);
  }
  for (; i < n; ++i) dst[i] = SwapRedBlue(src[i]);
}

// The view refers to the storage of pixels, so the vector must not be resized and a Picture must
// not be copied.
struct Picture {
  Picture(int w, int h) : width(w), height(h), pixels(static_cast<size_t>(w) * h) {
    view = MakeImageView(pixels.data(), w * 4, w, h, 0);
  }
  // Row by row through the view (its rows run the other way up), bands of rows on all threads.
  void From(const uint32_t* rgba) {
    // Each band writes only its own rows, so the threads need no locking.
    ForEachBand(0, height, [&](int32_t y0, int32_t y1) {
      for (int32_t y = y0; y < y1; ++y) SwapRedBlueRun(rgba + static_cast<size_t>(y) * width, ViewRow(view, y), width);
    });
  }
  void To(uint32_t* rgba) const {
    ForEachBand(0, height, [&](int32_t y0, int32_t y1) {
      for (int32_t y = y0; y < y1; ++y) SwapRedBlueRun(ViewRow(view, y), rgba + static_cast<size_t>(y) * width, width);
    });
  }
  int width, height;
  std::vector<ARGB> pixels;
  ImageView view;
};

// Parameters at other times are the constant values the host set: a copy of the block.
int32_t ConstantParams(float, void* user, void* dst, int32_t) {
  auto* e = static_cast<CEffect*>(user);
  // The effect may ask for the values to be put in its own block, where they already are.
  if (dst != e->GetParamBlock()) std::memmove(dst, e->GetParamBlock(), static_cast<size_t>(e->GetParamBlockSize()));
  return 0;
}

// params and lastSet run in step, one entry per parameter, while values has one entry per control.
// Several parameters can share an entry of values through controlIndex, as a point does with its X
// and Y.
struct Instance {
  std::unique_ptr<CEffect> effect;
  std::vector<Param> params;
  std::vector<HostValues> values;  // one per control
  // The value each X, Y or item text parameter was last set to (its default at first): a
  // host that sets every parameter again, as GStreamer does on each new instance, repeats
  // these unchanged and must not undo a point or item set through the control's own parameter.
  std::vector<double> lastSet;
  std::vector<unsigned char> block;
  Picture out, in, in2, in3;
  Instance(int w, int h) : out(w, h), in(w, h), in2(w, h), in3(w, h) {}
};

}  // namespace
}  // namespace vornf0r

using namespace vornf0r;

// Only the frei0r entry points leave the module.
#pragma GCC visibility push(default)
extern "C" {

int f0r_init() { return 1; }
void f0r_deinit() {}

void f0r_get_plugin_info(f0r_plugin_info_t* info) {
  const EffectDesc& d = ThisEffect();
  static const std::vector<Param> params = ParamsOf(d);
  info->name = d.name;
  info->author = "Kelvora";
  info->plugin_type = d.imageInputs >= 3 ? F0R_PLUGIN_TYPE_MIXER3 : d.imageInputs == 2 ? F0R_PLUGIN_TYPE_MIXER2 : F0R_PLUGIN_TYPE_FILTER;
  info->color_model = F0R_COLOR_MODEL_RGBA8888;
  info->frei0r_version = FREI0R_MAJOR_VERSION;
  info->major_version = 1;
  info->minor_version = 0;
  info->num_params = static_cast<int>(params.size());
  info->explanation = d.explanation;
}

void f0r_get_param_info(f0r_param_info_t* info, int index) {
  // The host receives pointers into these strings, so the list is static and stays alive after the
  // call.
  static const std::vector<Param> params = ParamsOf(ThisEffect());
  if (index < 0 || index >= static_cast<int>(params.size())) return;
  info->name = params[static_cast<size_t>(index)].name.c_str();
  info->type = params[static_cast<size_t>(index)].type;
  info->explanation = params[static_cast<size_t>(index)].explanation.c_str();
}

f0r_instance_t f0r_construct(unsigned int width, unsigned int height) {
  // The product is formed in 64 bits. At the limit of 2^28 pixels, for example 16384 by 16384,
  // each of the four pictures takes 1 GiB.
  if (width == 0 || height == 0 || width > 65536 || height > 65536 || uint64_t{width} * height > (uint64_t{1} << 28))
    return nullptr;
  const EffectDesc& d = ThisEffect();
  auto* inst = new (std::nothrow) Instance(static_cast<int>(width), static_cast<int>(height));
  if (!inst) return nullptr;
  inst->effect.reset(d.make());
  if (!inst->effect) {
    delete inst;
    return nullptr;
  }
  CEffect& e = *inst->effect;
  // The effect is passed as its own user pointer, which ConstantParams casts back. It stays on the
  // heap at one address for the instance's life.
  e.paramsAtTime = ConstantParams;
  e.paramsAtTimeUser = &e;
  inst->params = ParamsOf(d);
  // The block starts as a copy of the new effect's parameters, and the default host values are
  // then read from that copy.
  inst->block.assign(static_cast<const unsigned char*>(e.GetParamBlock()),
                     static_cast<const unsigned char*>(e.GetParamBlock()) + e.GetParamBlockSize());
  for (const ControlSpec& c : d.controls) inst->values.push_back(DefaultHostValues(c, inst->block.data()));
  for (const Param& p : inst->params) {
    double v[3] = {0, 0, 0};
    ToFrei0r(p, inst->values[p.controlIndex], v);
    // Each entry is kept in the form f0r_set_param_value compares: an item index for text, the
    // frei0r number for the others.
    inst->lastSet.push_back(p.part == Param::Part::ItemText ? inst->values[p.controlIndex].v[0] : v[0]);
  }
  return inst;
}

void f0r_destruct(f0r_instance_t instance) {
  auto* inst = static_cast<Instance*>(instance);
  if (!inst) return;
  // The instance's life is one render batch.
  inst->effect->EndRender();
  delete inst;
}

void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int index) {
  auto* inst = static_cast<Instance*>(instance);
  if (!inst || !param || index < 0 || index >= static_cast<int>(inst->params.size())) return;
  const Param& p = inst->params[static_cast<size_t>(index)];
  HostValues& hv = inst->values[p.controlIndex];
  double& last = inst->lastSet[static_cast<size_t>(index)];
  double v[3] = {0, 0, 0};
  switch (p.type) {
    case F0R_PARAM_COLOR: {
      const auto* c = static_cast<const f0r_param_color_t*>(param);
      v[0] = c->r, v[1] = c->g, v[2] = c->b;
      break;
    }
    case F0R_PARAM_POSITION: {
      const auto* pos = static_cast<const f0r_param_position_t*>(param);
      v[0] = pos->x, v[1] = pos->y;
      break;
    }
    case F0R_PARAM_STRING: {
      // An unknown text leaves the item as it is.
      const int item = ItemOfText(*p.control, *static_cast<const f0r_param_string*>(param));
      // Compared with the last text set, not with the current item, so repeating an old text does
      // not undo a choice made through the number parameter.
      if (item >= 0 && item != last) hv.v[0] = last = item;
      return;
    }
    default:
      v[0] = *static_cast<const double*>(param);
      break;
  }
  // Whole parameters always apply. X and Y apply only when they differ from their last setting:
  // after a point is moved through its position parameter, resending the old X leaves it there.
  if (p.part != Param::Part::Whole) {
    if (v[0] == last) return;
    // A stored NaN would differ from everything, so the next repeated value would count as a
    // change.
    if (!std::isnan(v[0])) last = v[0];
  }
  hv = FromFrei0r(p, v, hv);
}

// Reads the control's current value, not lastSet, so X and Y follow a point that was set as a
// whole.
void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int index) {
  auto* inst = static_cast<Instance*>(instance);
  if (!inst || !param || index < 0 || index >= static_cast<int>(inst->params.size())) return;
  const Param& p = inst->params[static_cast<size_t>(index)];
  const HostValues& hv = inst->values[p.controlIndex];
  if (p.type == F0R_PARAM_STRING) {
    // The host gets a pointer to the item's text in the control table, not a copy. An index
    // outside the table gives an empty string.
    const int item = static_cast<int>(hv.v[0]);
    *static_cast<f0r_param_string*>(param) =
        const_cast<char*>(item >= 0 && item < p.control->itemCount ? p.control->items[item] : "");
    return;
  }
  double v[3];
  ToFrei0r(p, hv, v);
  switch (p.type) {
    case F0R_PARAM_COLOR: {
      auto* c = static_cast<f0r_param_color_t*>(param);
      c->r = static_cast<float>(v[0]), c->g = static_cast<float>(v[1]), c->b = static_cast<float>(v[2]);
      break;
    }
    case F0R_PARAM_POSITION: {
      auto* pos = static_cast<f0r_param_position_t*>(param);
      pos->x = v[0], pos->y = v[1];
      break;
    }
    default:
      *static_cast<double*>(param) = v[0];
      break;
  }
}

// Renders one frame. The inputs are copied into the instance's own pictures, so an instance can
// serve only one call at a time.
void f0r_update2(f0r_instance_t instance, double time, const uint32_t* in1, const uint32_t* in2, const uint32_t* in3,
                 uint32_t* out) {
  auto* inst = static_cast<Instance*>(instance);
  if (!inst || !out) return;
  CEffect& e = *inst->effect;
  // The values the host set, through the same conversion as the host's value readers.
  const EffectDesc& d = ThisEffect();
  for (size_t i = 0; i < d.controls.size(); ++i) StoreControl(d.controls[i], inst->values[i], inst->block.data());
  // A frame time within a millionth of a whole frame is that frame (seconds rarely are exact).
  double t = std::isfinite(time) ? time * kFramesPerSecond : 0;
  // Done before the time and the frame number are taken from t, so both see the same value:
  // 2.9999999 becomes 3 for each.
  if (std::fabs(t - std::nearbyint(t)) < 1e-6) t = std::nearbyint(t);
  // Zeroed so that input2 and input3 stay null unless the host supplies the clip and the effect
  // declares that input.
  FrameInfo info{};
  info.frameRate = static_cast<float>(kFramesPerSecond);
  info.timeStep = 1;
  info.time = static_cast<float>(t);
  info.frame = TruncToInt(t);
  info.output = &inst->out.view;
  if (in1) {
    inst->in.From(in1);
    info.input = &inst->in.view;
  } else {
    // A source still gets a (transparent) main input to take its colours from.
    std::fill(inst->in.pixels.begin(), inst->in.pixels.end(), 0u);
    info.input = &inst->in.view;
  }
  if (in2 && d.imageInputs >= 2) {
    inst->in2.From(in2);
    info.input2 = &inst->in2.view;
  }
  if (in3 && d.imageInputs >= 3) {
    inst->in3.From(in3);
    info.input3 = &inst->in3.view;
  }
  // 2 is the one value for which SelectSamplerForQuality picks the bilinear samplers.
  e.quality = 2;
  e.SetImages(&info);
  e.SetParams(inst->block.data());
  // A failed render gives an empty picture instead of what the buffer held before. With overSecond
  // and a second clip, the step below then shows that clip.
  if (e.Render() != 1) std::fill(inst->out.pixels.begin(), inst->out.pixels.end(), 0u);
  if (d.overSecond && info.input2) {
    for (int y = 0; y < inst->out.height; ++y) {
      ARGB* row = ViewRow(inst->out.view, y);
      const ARGB* under = ViewRow(inst->in2.view, y);
      // An opaque pixel stays as it is and an empty one shows clip B exactly (AlphaOver
      // blends even an opaque pixel by 255/256), so the transition starts on A and ends on B.
      for (int x = 0; x < inst->out.width; ++x) {
        const uint32_t a = row[x] >> 24;
        // In between, the result is mixed by its alpha: 200 at alpha 128 over an opaque 100 gives
        // 100 + (100 * 128 >> 8) = 150.
        row[x] = a == 255 ? row[x] : a == 0 ? under[x] : AlphaOver(row[x], under[x]);
      }
    }
  }
  // The host's buffer is written only here, after the inputs have been copied, so out may be the
  // same memory as an input.
  inst->out.To(out);
}

// Without further clips an effect with several inputs sees null for them, and the blend over the
// second clip is skipped.
void f0r_update(f0r_instance_t instance, double time, const uint32_t* in, uint32_t* out) {
  f0r_update2(instance, time, in, nullptr, nullptr, out);
}

}  // extern "C"
#pragma GCC visibility pop
