// frei0r peers of the colour effects, timed on the same frames when Debian's frei0r
// plug-ins are installed. They are found and loaded at run time only: without them (or
// without frei0r.h) the peer cases are skipped with a message.
#pragma once

#include <dlfcn.h>

#include <string>

#include "bench_util.h"

#if __has_include(<frei0r.h>)
#include <frei0r.h>
#define VORN_HAVE_FREI0R_H 1
#endif

namespace bench {

#ifdef VORN_HAVE_FREI0R_H
class Frei0rPeer {
 public:
  // `name` is a plug-in of the system's frei0r folders, or a path to a module.
  explicit Frei0rPeer(const std::string& name) {
    if (name.find('/') != std::string::npos) handle_ = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    for (const char* dir : {"/usr/lib/frei0r-1/", "/usr/lib/x86_64-linux-gnu/frei0r-1/", "/usr/local/lib/frei0r-1/"}) {
      if (handle_) break;
      handle_ = dlopen((std::string(dir) + name + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (!handle_) return;
    init_ = reinterpret_cast<int (*)()>(dlsym(handle_, "f0r_init"));
    deinit_ = reinterpret_cast<void (*)()>(dlsym(handle_, "f0r_deinit"));
    construct_ = reinterpret_cast<f0r_instance_t (*)(unsigned, unsigned)>(dlsym(handle_, "f0r_construct"));
    destruct_ = reinterpret_cast<void (*)(f0r_instance_t)>(dlsym(handle_, "f0r_destruct"));
    setParam_ = reinterpret_cast<void (*)(f0r_instance_t, f0r_param_t, int)>(dlsym(handle_, "f0r_set_param_value"));
    update_ = reinterpret_cast<void (*)(f0r_instance_t, double, const uint32_t*, uint32_t*)>(dlsym(handle_, "f0r_update"));
    update2_ = reinterpret_cast<void (*)(f0r_instance_t, double, const uint32_t*, const uint32_t*, const uint32_t*,
                                         uint32_t*)>(dlsym(handle_, "f0r_update2"));
    if (!init_ || !construct_ || !destruct_ || (!update_ && !update2_) || !init_()) {
      dlclose(handle_);
      handle_ = nullptr;
      return;
    }
    instance_ = construct_(kWidth, kHeight);
  }
  ~Frei0rPeer() {
    if (instance_) destruct_(instance_);
    if (handle_) {
      if (deinit_) deinit_();
      dlclose(handle_);
    }
  }
  Frei0rPeer(const Frei0rPeer&) = delete;
  Frei0rPeer& operator=(const Frei0rPeer&) = delete;

  bool ok() const { return instance_ != nullptr; }
  void SetDouble(int index, double v) {
    if (setParam_) setParam_(instance_, &v, index);
  }
  // One filter frame, or one two-input mixer frame when `in2` is given.
  void Update(const uint32_t* in, const uint32_t* in2, uint32_t* out) {
    if (in2 && update2_)
      update2_(instance_, 0.0, in, in2, nullptr, out);
    else if (update_)
      update_(instance_, 0.0, in, out);
  }

 private:
  void* handle_ = nullptr;
  f0r_instance_t instance_ = nullptr;
  int (*init_)() = nullptr;
  void (*deinit_)() = nullptr;
  f0r_instance_t (*construct_)(unsigned, unsigned) = nullptr;
  void (*destruct_)(f0r_instance_t) = nullptr;
  void (*setParam_)(f0r_instance_t, f0r_param_t, int) = nullptr;
  void (*update_)(f0r_instance_t, double, const uint32_t*, uint32_t*) = nullptr;
  void (*update2_)(f0r_instance_t, double, const uint32_t*, const uint32_t*, const uint32_t*, uint32_t*) = nullptr;
};
#endif

// Times the frei0r plug-in `name` on the benchmark frames: a filter on one frame, a mixer
// on two. `param` >= 0 sets that double parameter to `value` first.
inline void RunFrei0r(benchmark::State& state, const char* name, bool mixer, int param = -1, double value = 0) {
#ifdef VORN_HAVE_FREI0R_H
  Frei0rPeer peer(name);
  if (!peer.ok()) {
    state.SkipWithError((std::string("frei0r peer ") + name + " not installed").c_str());
    return;
  }
  if (param >= 0) peer.SetDouble(param, value);
  static Frame a(1), b(2);
  Frame out(1);
  for (auto _ : state) {
    peer.Update(a.pixels.data(), mixer ? b.pixels.data() : nullptr, out.pixels.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight * 4);
#else
  (void)mixer, (void)param, (void)value;
  state.SkipWithError((std::string("frei0r peer ") + name + " skipped: frei0r.h not found").c_str());
#endif
}

}  // namespace bench
