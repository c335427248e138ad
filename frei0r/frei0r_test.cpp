// Every frei0r module against the plug-in of the same effect: the same controls as
// parameters, the same picture as the host renders, and no crash on any host value.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include "frei0r_adapter.h"
#include "host_controls.h"
#include "testkit.h"

extern "C" {
#include <frei0r.h>
}

namespace fs = std::filesystem;

namespace {

std::vector<std::string> Modules() {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(VORN_FREI0R_DIR, ec))
    if (e.path().extension() == ".so") names.push_back(e.path().stem().string().substr(5));  // drop "vorn_"
  std::sort(names.begin(), names.end());
  return names;
}

struct Module {
  explicit Module(const std::string& deliverable) {
    handle = dlopen((std::string(VORN_FREI0R_DIR) + "/vorn_" + deliverable + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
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
  f0r_plugin_info_t info{};
  m.info(&info);
  auto op = testkit::NewOperator(GetParam());
  const size_t images = std::count_if(op->inputs.begin(), op->inputs.end(), [](auto& in) { return in->dataType == kTypeImage; });
  EXPECT_EQ(info.plugin_type, images >= 3 ? F0R_PLUGIN_TYPE_MIXER3 : images == 2 ? F0R_PLUGIN_TYPE_MIXER2 : F0R_PLUGIN_TYPE_FILTER);
  EXPECT_EQ(info.color_model, F0R_COLOR_MODEL_RGBA8888);
  EXPECT_STREQ(info.name, testkit::LoadPlugin(GetParam())->registry()->String(kRegName).c_str());
  const auto controls = vorn::ListControls(op.get());
  ASSERT_EQ(info.num_params, static_cast<int>(controls.size()));
  for (int i = 0; i < info.num_params; ++i) {
    f0r_param_info_t p{};
    m.paramInfo(&p, i);
    EXPECT_EQ(std::string(p.name).rfind(controls[static_cast<size_t>(i)].label, 0), 0u) << p.name;
    const int want = controls[static_cast<size_t>(i)].kind == vorn::ControlKind::CheckBox       ? F0R_PARAM_BOOL
                     : controls[static_cast<size_t>(i)].kind == vorn::ControlKind::ColorTriple  ? F0R_PARAM_COLOR
                     : controls[static_cast<size_t>(i)].kind == vorn::ControlKind::PointControl ? F0R_PARAM_POSITION
                                                                                                : F0R_PARAM_DOUBLE;
    EXPECT_EQ(p.type, want) << p.name;
  }
}

TEST_P(Frei0r, SamePictureAsTheHost) {
  Module m(GetParam());
  ASSERT_TRUE(m.handle);
  m.init();
  auto main = testkit::NoiseImage(24, 16, 3), second = testkit::NoiseImage(24, 16, 4);
  for (Image* img : {main.get(), second.get()})
    for (int y = 0; y < img->height; ++y)
      for (int x = 0; x < img->width; ++x) img->Row(y)[x] |= (x & 3) ? 0xFF000000u : 0;
  for (int frame : {0, 1, 7}) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    std::unique_ptr<Image> host;
    std::vector<uint32_t> ours(24 * 16);
    // Fresh threads: both start the frame random generator from its first state.
    std::thread([&] {
      auto op = testkit::NewOperator(GetParam());
      *op->timeRange = {0, 0, 1};
      PVidMode->frameRate = 30;
      host = vornhost::Render(op.get(), frame, false, main.get(), second.get(), second.get());
    }).join();
    std::thread([&] {
      f0r_instance_t inst = m.construct(24, 16);
      ASSERT_NE(inst, nullptr);
      const auto a = ToRgba(*main), b = ToRgba(*second);
      m.update2(inst, frame / 30.0, a.data(), b.data(), b.data(), ours.data());
      m.destruct(inst);
    }).join();
    ASSERT_TRUE(host);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 24; ++x)
        ASSERT_EQ(vornf0r::SwapRedBlue(ours[static_cast<size_t>(y) * 24 + x]), host->Row(y)[x]) << x << "," << y;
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
  for (double v : {nan, -5.0, 7.0, inf, -inf, 1e300}) {
    for (int i = 0; i < info.num_params; ++i) {
      f0r_param_info_t p{};
      m.paramInfo(&p, i);
      f0r_param_color_t colour{static_cast<float>(v), static_cast<float>(v), static_cast<float>(v)};
      f0r_param_position_t pos{v, v};
      double d = v;
      void* param = p.type == F0R_PARAM_COLOR ? static_cast<void*>(&colour) : p.type == F0R_PARAM_POSITION ? static_cast<void*>(&pos) : &d;
      m.set(inst, param, i);
      m.get(inst, param, i);
      if (p.type == F0R_PARAM_DOUBLE || p.type == F0R_PARAM_BOOL) {
        EXPECT_GE(d, 0.0) << p.name;
        EXPECT_LE(d, 1.0) << p.name;
      }
    }
    m.update2(inst, 0.5, in.data(), in.data(), in.data(), out.data());
  }
  m.destruct(inst);
}

INSTANTIATE_TEST_SUITE_P(AllModules, Frei0r, ::testing::ValuesIn(Modules()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
