// Every frei0r module against the plug-in of the same effect: the same controls as
// parameters, the same picture as the host renders, and no crash on any host value.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>

#include "frei0r_adapter.h"
#include "host_controls.h"
#include "pixel_toolkit.h"
#include "testkit.h"

extern "C" {
#include <frei0r.h>
}

namespace fs = std::filesystem;

namespace {

// Splits on white space and compares whole words, so a name that is only part of a listed one does
// not match.
bool Listed(const char* list, const std::string& name) {
  std::istringstream words(list);
  for (std::string w; words >> w;)
    if (w == name) return true;
  return false;
}

// What a module makes of a deliverable: vorn_<d>_filter is <d> with its main input alone.
struct ModuleOf {
  // The suffix alone does not decide: the name is cut only when what precedes "_filter" is in
  // VORN_FREI0R_ALSO_FILTER. With "twister" in that list, "twister_filter" gives deliverable
  // "twister" and mainInputOnly true; otherwise the whole name stays the deliverable, so an effect
  // whose own name ends in "_filter" still works.
  explicit ModuleOf(const std::string& module) : deliverable(module) {
    const std::string suffix = "_filter";
    if (module.size() > suffix.size() && module.ends_with(suffix) &&
        Listed(VORN_FREI0R_ALSO_FILTER, module.substr(0, module.size() - suffix.size()))) {
      deliverable = module.substr(0, module.size() - suffix.size());
      mainInputOnly = true;
    }
    // Looked up after the suffix is cut, and off for the filter form, which gets no second picture
    // to lay the result over.
    overSecond = !mainInputOnly && Listed(VORN_FREI0R_OVER_SECOND, deliverable);
  }
  std::string deliverable;
  bool mainInputOnly = false, overSecond = false;
};

// The error code makes a folder that can't be opened yield an empty list instead of an exception
// while the tests are being registered. Sorting is needed because directory order is unspecified,
// and it keeps the test order stable.
std::vector<std::string> Modules() {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(VORN_FREI0R_DIR, ec))
    if (e.path().extension() == ".so") names.push_back(e.path().stem().string().substr(5));  // drop "vorn_"
  std::sort(names.begin(), names.end());
  return names;
}

// Owns the library handle and the entry points looked up in it. The pointers die with the handle,
// so every instance must be destructed before the Module goes out of scope. Pass it by reference:
// a copy would close the same handle again.
struct Module {
  explicit Module(const std::string& deliverable) {
    // All modules export the same f0r_ names, so RTLD_LOCAL keeps one module's symbols from being
    // used to resolve another's. RTLD_NOW makes an unresolved function fail here, where the handle
    // is tested, and not at its first call.
    handle = dlopen((std::string(VORN_FREI0R_DIR) + "/vorn_" + deliverable + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    // A name the library lacks gives null, which stays in the field. Casting to decltype of the
    // field ties each cast to the signature declared below.
    auto sym = [&](const char* n) { return dlsym(handle, n); };
    info = reinterpret_cast<decltype(info)>(sym("f0r_get_plugin_info"));
    paramInfo = reinterpret_cast<decltype(paramInfo)>(sym("f0r_get_param_info"));
    construct = reinterpret_cast<decltype(construct)>(sym("f0r_construct"));
    destruct = reinterpret_cast<decltype(destruct)>(sym("f0r_destruct"));
    set = reinterpret_cast<decltype(set)>(sym("f0r_set_param_value"));
    get = reinterpret_cast<decltype(get)>(sym("f0r_get_param_value"));
    update2 = reinterpret_cast<decltype(update2)>(sym("f0r_update2"));
    init = reinterpret_cast<decltype(init)>(sym("f0r_init"));
  }
  ~Module() {
    if (handle) dlclose(handle);
  }
  void* handle = nullptr;
  int (*init)() = nullptr;
  void (*info)(f0r_plugin_info_t*) = nullptr;
  void (*paramInfo)(f0r_param_info_t*, int) = nullptr;
  f0r_instance_t (*construct)(unsigned, unsigned) = nullptr;
  void (*destruct)(f0r_instance_t) = nullptr;
  void (*set)(f0r_instance_t, f0r_param_t, int) = nullptr;
  void (*get)(f0r_instance_t, f0r_param_t, int) = nullptr;
  void (*update2)(f0r_instance_t, double, const uint32_t*, const uint32_t*, const uint32_t*, uint32_t*) = nullptr;
};

// Reads through Row, so the copy runs from the top row down with no stride padding, although the
// image lies bottom-up in memory. Red and blue change places: 0xFF112233 becomes 0xFF332211.
std::vector<uint32_t> ToRgba(const Image& img) {
  std::vector<uint32_t> v;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) v.push_back(vornf0r::SwapRedBlue(img.Row(y)[x]));
  return v;
}

class Frei0r : public ::testing::TestWithParam<std::string> {};

TEST_P(Frei0r, ParametersFollowThePluginsControls) {
  Module m(GetParam());
  ASSERT_TRUE(m.handle && m.info && m.paramInfo && m.construct && m.update2) << dlerror();
  ASSERT_EQ(m.init(), 1);
  const ModuleOf what(GetParam());
  f0r_plugin_info_t info{};
  m.info(&info);
  auto op = testkit::NewOperator(what.deliverable);
  // Sliders, points and the other controls are inputs of the operator too, so only those carrying
  // images decide the plug-in type.
  size_t images = std::count_if(op->inputs.begin(), op->inputs.end(), [](auto& in) { return in->dataType == kTypeImage; });
  if (what.mainInputOnly) images = 1;
  EXPECT_EQ(info.plugin_type, images >= 3 ? F0R_PLUGIN_TYPE_MIXER3 : images == 2 ? F0R_PLUGIN_TYPE_MIXER2 : F0R_PLUGIN_TYPE_FILTER);
  EXPECT_EQ(info.color_model, F0R_COLOR_MODEL_RGBA8888);
  EXPECT_STREQ(info.name, testkit::LoadPlugin(what.deliverable)->registry()->String(kRegName).c_str());
  // One parameter per control in the table's order (what positional values and saved
  // projects address), then X and Y of each point and the item text of each combo.
  struct Want {
    std::string name;
    int type;
  };
  // Kept apart until all controls are listed, because the added parameters come after the last
  // control and not beside the one they belong to.
  std::vector<Want> want, extra;
  for (const auto& c : vorn::ListControls(op.get())) {
    // Sliders, scrubbers, angle dials and combos all fall through to a double.
    want.push_back({c.label, c.kind == vorn::ControlKind::CheckBox       ? F0R_PARAM_BOOL
                             : c.kind == vorn::ControlKind::ColorTriple  ? F0R_PARAM_COLOR
                             : c.kind == vorn::ControlKind::PointControl ? F0R_PARAM_POSITION
                                                                         : F0R_PARAM_DOUBLE});
    if (c.kind == vorn::ControlKind::PointControl) {
      extra.push_back({c.label + " X", F0R_PARAM_DOUBLE});
      extra.push_back({c.label + " Y", F0R_PARAM_DOUBLE});
    } else if (c.kind == vorn::ControlKind::Combo) {
      extra.push_back({c.label + " Item", F0R_PARAM_STRING});
    }
  }
  want.insert(want.end(), extra.begin(), extra.end());
  // Has to stop the test on a mismatch, since the loop below indexes want up to num_params.
  ASSERT_EQ(info.num_params, static_cast<int>(want.size()));
  for (int i = 0; i < info.num_params; ++i) {
    f0r_param_info_t p{};
    m.paramInfo(&p, i);
    // rfind from position 0 is a prefix test: the parameter's name must begin with the label but
    // may go on after it.
    EXPECT_EQ(std::string(p.name).rfind(want[static_cast<size_t>(i)].name, 0), 0u) << p.name;
    EXPECT_EQ(p.type, want[static_cast<size_t>(i)].type) << p.name;
  }
}

TEST_P(Frei0r, SamePictureAsTheHost) {
  Module m(GetParam());
  ASSERT_TRUE(m.handle);
  m.init();
  const ModuleOf what(GetParam());
  auto main = testkit::NoiseImage(24, 16, 3), second = testkit::NoiseImage(24, 16, 4);
  // Three columns in four are made opaque, while columns 0, 4, 8 and so on keep the alpha of the
  // noise. Effects and the overSecond blend thus meet both kinds of pixel.
  for (Image* img : {main.get(), second.get()})
    for (int y = 0; y < img->height; ++y)
      for (int x = 0; x < img->width; ++x) img->Row(y)[x] |= (x & 3) ? 0xFF000000u : 0;
  for (int frame : {0, 1, 7}) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    std::unique_ptr<Image> host;
    std::vector<uint32_t> ours(24 * 16);
    // Fresh threads: both start the frame random generator from its first state.
    std::thread([&] {
      auto op = testkit::NewOperator(what.deliverable);
      *op->timeRange = {0, 0, 1};
      // Must agree with the adapter's kFramesPerSecond and with the division by 30.0 below, or the
      // two renders would be of different moments. It is a process-wide setting.
      PVidMode->frameRate = 30;
      Image* extra = what.mainInputOnly ? nullptr : second.get();
      // The second picture serves as both the second and third input, just as b does in the
      // update2 call, so one set of images covers filters and mixers of either size.
      host = vornhost::Render(op.get(), frame, false, main.get(), extra, extra);
    }).join();
    std::thread([&] {
      f0r_instance_t inst = m.construct(24, 16);
      // A failed assertion here returns from the thread's lambda only; the test body carries on
      // after join.
      ASSERT_NE(inst, nullptr);
      const auto a = ToRgba(*main), b = ToRgba(*second);
      // frei0r time is in seconds: frame 7 goes in as 7 / 30, and the adapter's 30 frames per
      // second bring it back to 7.
      m.update2(inst, frame / 30.0, a.data(), b.data(), b.data(), ours.data());
      m.destruct(inst);
    }).join();
    ASSERT_TRUE(host);
    // A transition that uncovers clip B shows it exactly where its own picture is empty,
    // itself where it is opaque, and the two blended in between.
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 24; ++x) {
        const ARGB top = host->Row(y)[x], under = second->Row(y)[x];
        // The shift binds tighter than the comparison, so this tests the alpha byte. With
        // overSecond, a top of 0x00123456 gives under unchanged, 0xFF123456 gives top, and
        // 0x80123456 is blended.
        const ARGB want = !what.overSecond || top >> 24 == 255 ? top : top >> 24 == 0 ? under : AlphaOver(top, under);
        ASSERT_EQ(vornf0r::SwapRedBlue(ours[static_cast<size_t>(y) * 24 + x]), want) << x << "," << y;
      }
  }
}

TEST_P(Frei0r, HostValuesOutsideTheirRangeAreClamped) {
  Module m(GetParam());
  ASSERT_TRUE(m.handle);
  m.init();
  f0r_plugin_info_t info{};
  m.info(&info);
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  f0r_instance_t inst = m.construct(16, 8);
  ASSERT_NE(inst, nullptr);
  std::vector<uint32_t> in(16 * 8, 0xFF336699u), out(16 * 8);
  // One instance takes all the rounds, so each starts from what the previous one left behind. The
  // picture is rendered after every round to show that the held values can be used; its content is
  // not checked.
  for (double v : {nan, -5.0, 7.0, inf, -inf, 1e300}) {
    for (int i = 0; i < info.num_params; ++i) {
      f0r_param_info_t p{};
      m.paramInfo(&p, i);
      f0r_param_color_t colour{static_cast<float>(v), static_cast<float>(v), static_cast<float>(v)};
      f0r_param_position_t pos{v, v};
      double d = v;
      // Texts that are no item, or no text at all.
      const char* junk[] = {"", "no such item", nullptr};
      // The index picks the text, so a given string parameter gets the same one in every round:
      // parameter 4 gets "no such item", parameter 5 a null pointer.
      f0r_param_string text = const_cast<char*>(junk[i % 3]);
      // frei0r passes the address of the value, so a string parameter takes a pointer to the char
      // pointer and not the text itself.
      void* param = p.type == F0R_PARAM_COLOR      ? static_cast<void*>(&colour)
                    : p.type == F0R_PARAM_POSITION ? static_cast<void*>(&pos)
                    : p.type == F0R_PARAM_STRING   ? static_cast<void*>(&text)
                                                   : &d;
      m.set(inst, param, i);
      // Overwrites the variable just passed in, so the checks below see what the instance holds. A
      // NaN read back would fail them too, as it compares false with both bounds.
      m.get(inst, param, i);
      if (p.type == F0R_PARAM_DOUBLE || p.type == F0R_PARAM_BOOL) {
        EXPECT_GE(d, 0.0) << p.name;
        EXPECT_LE(d, 1.0) << p.name;
      }
      if (p.type == F0R_PARAM_STRING) {
        EXPECT_TRUE(text && *text) << p.name;
      }
    }
    m.update2(inst, 0.5, in.data(), in.data(), in.data(), out.data());
  }
  m.destruct(inst);
}

// Matches the whole name, so "Center Offset" does not find "Center Offset X". A missing name marks
// the test failed but returns 0, a usable index, so the test runs on.
int ParamIndex(const Module& m, const std::string& name) {
  f0r_plugin_info_t info{};
  m.info(&info);
  for (int i = 0; i < info.num_params; ++i) {
    f0r_param_info_t p{};
    m.paramInfo(&p, i);
    if (name == p.name) return i;
  }
  ADD_FAILURE() << "no parameter " << name;
  return 0;
}

// One frame of a 24 x 16 noise picture (and a second input) after `set` set parameters.
std::vector<uint32_t> RenderWith(const Module& m, const std::function<void(f0r_instance_t)>& set) {
  // The pictures are made with the same arguments on every call and the instance is new each time,
  // so two results differ only through what the callback set.
  auto a = ToRgba(*testkit::NoiseImage(24, 16, 5)), b = ToRgba(*testkit::NoiseImage(24, 16, 6));
  std::vector<uint32_t> out(24 * 16);
  f0r_instance_t inst = m.construct(24, 16);
  set(inst);
  m.update2(inst, 0, a.data(), b.data(), nullptr, out.data());
  m.destruct(inst);
  return out;
}

TEST(Frei0rPoints, XAndYDoublesSetThePoint) {
  Module m("lens");
  ASSERT_TRUE(m.handle);
  m.init();
  const int pos = ParamIndex(m, "Center Offset"), px = ParamIndex(m, "Center Offset X"), py = ParamIndex(m, "Center Offset Y");
  auto set = [&](f0r_instance_t inst, int i, double v) { m.set(inst, &v, i); };
  auto point = [&](f0r_instance_t inst) {
    f0r_param_position_t p{};
    m.get(inst, &p, pos);
    return std::pair(p.x, p.y);
  };
  f0r_instance_t inst = m.construct(24, 16);
  // 0 to 1 over -2 to 2: 0.5625 is 0.25 of the width, 0.6875 is 0.75 of the height.
  set(inst, px, 0.5625);
  set(inst, py, 0.6875);
  // Exact comparison works because 0.5625 * 4 - 2 and 0.6875 * 4 - 2 have no rounding in binary.
  EXPECT_EQ(point(inst), std::pair(0.25, 0.75));
  double x = 0;
  m.get(inst, &x, px);
  EXPECT_EQ(x, 0.5625);
  set(inst, px, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(point(inst), std::pair(0.25, 0.75));
  // A host that sets every parameter again (the X and Y at what it last gave them) keeps the
  // point set through the position; a new X moves it.
  f0r_param_position_t moved{0.1, -1.5};
  m.set(inst, &moved, pos);
  set(inst, px, 0.5625);
  set(inst, py, 0.6875);
  // This also needs the NaN given above not to count as the last X; otherwise 0.5625 would look
  // new and move the point back to 0.25.
  EXPECT_EQ(point(inst), std::pair(0.1, -1.5));
  set(inst, px, 1.0);
  // 1.0 * 4 - 2 is 2. Only X moves: Y keeps the -1.5 set through the position, not the 0.75 its
  // own double last asked for.
  EXPECT_EQ(point(inst), std::pair(2.0, -1.5));
  m.destruct(inst);

  const auto byDoubles = RenderWith(m, [&](f0r_instance_t i) {
    set(i, px, 0.5625);
    set(i, py, 0.6875);
  });
  const auto byPosition = RenderWith(m, [&](f0r_instance_t i) {
    f0r_param_position_t p{0.25, 0.75};
    m.set(i, &p, pos);
  });
  EXPECT_EQ(byDoubles, byPosition);
  // Guards the comparison above, which would also pass if both ways of setting the point were
  // ignored.
  EXPECT_NE(byDoubles, RenderWith(m, [](f0r_instance_t) {}));
}

TEST(Frei0rItems, ItemTextSetsTheCombo) {
  Module m("twister");
  ASSERT_TRUE(m.handle);
  m.init();
  const int amount = ParamIndex(m, "Amount"), dir = ParamIndex(m, "Direction"), text = ParamIndex(m, "Direction Item");
  auto setText = [&](f0r_instance_t inst, const char* t) {
    f0r_param_string s = const_cast<char*>(t);
    m.set(inst, &s, text);
  };
  // Reads the text and the double together, so each check shows that the two parameters describe
  // the same item.
  auto item = [&](f0r_instance_t inst) {
    f0r_param_string s = nullptr;
    m.get(inst, &s, text);
    double d = 0;
    m.get(inst, &d, dir);
    return std::pair(std::string(s ? s : "(null)"), d);
  };
  f0r_instance_t inst = m.construct(24, 16);
  // A combo's double reads back as the middle of its item's share. With four items the shares are
  // 0.25 wide, giving 0.125, 0.375, 0.625 and 0.875.
  EXPECT_EQ(item(inst), std::pair(std::string("Top To Bottom"), 0.125));
  setText(inst, "  left to RIGHT ");
  EXPECT_EQ(item(inst), std::pair(std::string("Left To Right"), 0.625));
  // Neither the beginning of an item's text nor a text that runs on past it may match, and a text
  // without a match leaves the item as it was.
  for (const char* unknown : {"Left", "", "Left To Right To Left"}) {
    setText(inst, unknown);
    EXPECT_EQ(item(inst).first, "Left To Right") << unknown;
  }
  double d = 0.375;
  m.set(inst, &d, dir);
  EXPECT_EQ(item(inst), std::pair(std::string("Bottom To Top"), 0.375));
  // The text repeated, as a host setting every parameter again gives it, leaves the double's item.
  setText(inst, "Left To Right");
  // The text accepted earlier was spelled "  left to RIGHT ", so the repeat must be recognised by
  // the item it names, and the unknown texts given in between must not count.
  EXPECT_EQ(item(inst).first, "Bottom To Top");
  m.destruct(inst);

  const double half = 0.5;
  const auto byText = RenderWith(m, [&](f0r_instance_t i) {
    m.set(i, const_cast<double*>(&half), amount);
    setText(i, "Right To Left");
  });
  const auto byDouble = RenderWith(m, [&](f0r_instance_t i) {
    m.set(i, const_cast<double*>(&half), amount);
    double v = 0.875;
    m.set(i, &v, dir);
  });
  EXPECT_EQ(byText, byDouble);
  // Amount is the same in all three renders, so this difference can only come from the direction.
  EXPECT_NE(byText, RenderWith(m, [&](f0r_instance_t i) { m.set(i, const_cast<double*>(&half), amount); }));
}

// The modules found in the folder when the program starts decide which tests exist. Each module's
// name becomes part of a test name, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(AllModules, Frei0r, ::testing::ValuesIn(Modules()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
