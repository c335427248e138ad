// vorn for Python: the Vorn plug-ins on numpy arrays, through the host library `vorn` uses.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "batch.h"
#include "catalogue.h"
#include "flow.h"
#include "host_controls.h"
#include "image_io.h"
#include "info.h"
#include "module.h"
#include "pictures.h"
#include "plan.h"
#include "render.h"

namespace py = pybind11;
namespace fs = std::filesystem;

namespace vornpy {

namespace {
// Binds the render host to Python: plug-ins and flows become objects whose render calls take numpy
// pictures and return new RGBA arrays. A call's arguments are gathered into one struct, a flow's
// saved settings filling the gaps. Render then sets the controls on a new operator, saves that
// operator as a stream for the batch, and wraps pictures or files as sources. The batch runs on
// its own thread without the GIL, while the calling thread wakes every kSignalPoll to look for
// Ctrl-C. Python arguments are therefore checked before that thread starts, and result arrays are
// made after it has ended.
constexpr auto kSignalPoll = std::chrono::milliseconds(50);
}  // namespace

// Must be called with the GIL held, since it may issue a Python warning. The given folders keep
// their order in the list handed to PluginPath; no list at all counts as an empty one.
std::vector<std::string> SearchPath(const std::optional<std::vector<fs::path>>& plugins) {
  std::vector<std::string> extra;
  for (const fs::path& p : plugins.value_or(std::vector<fs::path>{})) {
    // The error_code overload reports a missing or unreadable path as "not a directory" instead of
    // throwing a filesystem_error.
    std::error_code ec;
    if (!fs::is_directory(p, ec)) {
      const std::string w = "plugins: \"" + p.string() + "\" is not a folder; ignored";
      // Stack level 2 places the warning at the Python caller. When the warning filters turn
      // warnings into errors, PyErr_WarnEx returns nonzero with the exception already set, and it
      // has to be passed on.
      if (PyErr_WarnEx(PyExc_UserWarning, w.c_str(), 2) != 0) throw py::error_already_set();
    }
    extra.push_back(p.string());
  }
  return vorn::PluginPath(extra);
}

namespace {

// A plug-in with the state its operators start from: a fresh operator's, or a flow's.
class Effect {
 public:
  // Without saved state each new operator starts from the plug-in's defaults; with it, each is
  // loaded from the same bytes, so one render's controls do not leak into the next.
  Effect(std::shared_ptr<vornhost::Plugin> plugin, std::optional<std::vector<uint8_t>> saved)
      : plugin_(std::move(plugin)), saved_(std::move(saved)) {}

  // Turns a failure to create or load into vorn.Error with the plug-in's name in front, so callers
  // can use the result without a null check.
  vornhost::OperatorPtr NewOperator() const {
    std::string e;
    auto op = saved_ ? vornhost::LoadOperator(plugin_->registry(), *saved_, &e)
                     : vornhost::CreateOperator(plugin_->registry(), &e);
    if (!op) throw Error(plugin_->deliverable() + ": " + e);
    return op;
  }
  vornhost::Plugin& plugin() const { return *plugin_; }
  std::string deliverable() const { return plugin_->deliverable(); }

  // Builds a temporary operator for InfoJson to describe, then passes the JSON text through
  // Python's own json module, which gives plain dicts and lists without a converter here.
  py::object Info() const {
    auto op = NewOperator();
    return py::module_::import("json").attr("loads")(vorn::InfoJson(*plugin_, op.get()).dump());
  }

 private:
  // Shared, so copies of an Effect, such as the one Flow.effect returns, keep the same loaded
  // plug-in alive.
  std::shared_ptr<vornhost::Plugin> plugin_;
  std::optional<std::vector<uint8_t>> saved_;
};

// ---------------------------------------------------------------------------------------
// Controls

// A Python value as the text --set takes, so that ParseValue checks it with vorn's messages.
std::string ValueText(py::handle v, const std::string& label) {
  // Strings pass through untouched, which is how a combo's item text reaches ParseValue.
  if (py::isinstance<py::str>(v)) return v.cast<std::string>();
  if (py::isinstance<py::bool_>(v)) return v.cast<bool>() ? "1" : "0";
  auto number = [&](py::handle x) {
    if (py::isinstance<py::str>(x)) return x.cast<std::string>();
    // PyNumber_Float also takes numpy scalars and other objects with __float__. It returns a new
    // reference, released below once the double has been read.
    PyObject* f = PyNumber_Float(x.ptr());
    if (!f) {
      // The pending Python error is cleared before repr runs and the clearer TypeError is thrown.
      // The message shows the whole value v, not just the element that failed.
      PyErr_Clear();
      throw py::type_error("\"" + label + "\": " + py::repr(v).cast<std::string>() +
                           " is not a value: give a number, a string, or a tuple for points and colours");
    }
    const double d = PyFloat_AsDouble(f);
    Py_DECREF(f);
    return vorn::FormatNumber(d);
  };
  // Sequences become comma-separated text: (0.5, 0.25) gives "0.5,0.25". Bytes are kept out so
  // they are not walked as a list of integers, and a zero-dimensional array because it cannot be
  // iterated; both go to number() instead.
  if (py::isinstance<py::sequence>(v) && !py::isinstance<py::bytes>(v) &&
      !(py::isinstance<py::array>(v) && py::reinterpret_borrow<py::array>(v).ndim() == 0)) {
    std::string text;
    bool first = true;
    for (py::handle x : v) {
      text += (first ? "" : ",") + number(x);
      first = false;
    }
    return text;
  }
  return number(v);
}

// Turns a null result into a KeyError that lists the valid labels. Callers keep the control list
// alive for as long as they use the returned reference.
const vorn::Control& Find(const std::vector<vorn::Control>& controls, const std::string& label) {
  const vorn::Control* c = vorn::FindControl(controls, label);
  if (!c) throw py::key_error("unknown control \"" + label + "\"; controls: " + vorn::ControlLabels(controls));
  return *c;
}

// Goes through ValueText so that Python values meet the same checks as command-line text. A value
// of an unusable type raises TypeError there; text that ParseValue refuses raises ValueError here.
std::vector<double> Parse(const vorn::Control& c, py::handle value, const std::string& label) {
  std::string e;
  auto v = vorn::ParseValue(c, ValueText(value, label), &e);
  if (!v) throw py::value_error(e);
  return *v;
}

}  // namespace

// Constants first, then keys, as `vorn render` applies --set and --key.
void ApplyControls(Operator* op, const py::dict& values, py::handle keys) {
  // The list is read once and serves both loops. An error midway leaves the earlier controls set
  // on op; Render drops its operator in that case, so nothing half-applied is rendered.
  const std::vector<vorn::Control> controls = vorn::ListControls(op);
  for (auto [name, value] : values) {
    const std::string label = py::str(name).cast<std::string>();
    const vorn::Control& c = Find(controls, label);
    vorn::SetConstant(c, Parse(c, value, label));
  }
  if (keys.is_none()) return;
  if (!py::isinstance<py::dict>(keys)) throw py::type_error("keys must be a dict {label: [(time, value), ...]}");
  for (auto [name, list] : py::reinterpret_borrow<py::dict>(keys)) {
    const std::string label = py::str(name).cast<std::string>();
    const vorn::Control& c = Find(controls, label);
    const std::string form = "keys[\"" + label + "\"] must be a list of (time, value) pairs";
    // A string is iterable too, so it is refused by name; otherwise its characters would be taken
    // one by one as keys.
    if (!py::isinstance<py::iterable>(list) || py::isinstance<py::str>(list)) throw py::type_error(form);
    for (py::handle key : list) {
      // The same trap one level down: a two-character string has length 2 and would pass as a
      // pair.
      if (!py::isinstance<py::sequence>(key) || py::isinstance<py::str>(key) || py::len(key) != 2)
        throw py::type_error(form);
      py::sequence pair = py::reinterpret_borrow<py::sequence>(key);
      double t;
      try {
        // Only the time is converted here, and a failed cast is reported as a wrong shape of keys.
        // The value goes through Parse below, so it may be a tuple or an item's text like any
        // constant.
        t = pair[0].cast<double>();
      } catch (const py::cast_error&) {
        throw py::type_error(form);
      }
      if (!vorn::UsableTime(t))
        throw py::value_error("\"" + label + "\": key time " + vorn::FormatNumber(t) +
                              " is not usable: key times are frames between -1e9 and 1e9");
      vorn::SetKey(c, t, Parse(c, pair[1], label));
    }
  }
}

namespace {

// ---------------------------------------------------------------------------------------
// Rendering

// What one render call asks for.
struct Call {
  // Frames, which may be fractional. Render refuses an empty list and unusable times.
  std::vector<double> times;
  bool sequence = false;  // render_sequence: per-frame pictures allowed, a list returned
  bool fast = false;
  float fps = 30;
  std::optional<TimeRange> range;  // 0 to the last frame when not given, as vorn render
  // This and the two members below hold Python references, so a Call has to be made, changed and
  // destroyed with the GIL held.
  py::dict controls;
  py::object keys = py::none();
  // None means "not given"; the input then falls back to files[k], and when that is empty too it
  // counts as unconnected.
  py::object pictures[3] = {py::none(), py::none(), py::none()};
  std::string files[3];  // a flow's input files, for inputs given no picture
  int jobs = 1;
};

// Argument names for error messages, indexed by Call::sequence and then by input: render calls its
// first argument "picture", render_sequence "pictures".
constexpr const char* kInputNames[2][3] = {{"picture", "input2", "input3"}, {"pictures", "input2", "input3"}};

// An array input as the workers' source: one picture for every frame, or one per frame (a
// sequence, or a 4-D array) read without the GIL from the arrays kept in `keep`.
Source ArraySource(py::handle obj, const char* what, const Call& call, std::vector<py::array>* keep) {
  // In a sequence call a 4-D array or a non-array sequence holds one picture per time. A 3-D array
  // is a Python sequence as well, of rows, so arrays are excluded from the second test and a 3-D
  // one is taken as a single picture.
  const bool perFrame = call.sequence && ((py::isinstance<py::array>(obj) && py::reinterpret_borrow<py::array>(obj).ndim() == 4) ||
                                          (py::isinstance<py::sequence>(obj) && !py::isinstance<py::array>(obj)));
  if (!perFrame) {
    PictureMemory m;
    CheckPicture(obj, what, &m);
    // Converted once, now; the frames share this host image, so the numpy array need not be added
    // to keep.
    std::shared_ptr<const Image> img = ToImage(m);
    return [img](size_t, double, std::string*) { return img; };
  }
  // Copies the sequence into a list of our own, so its length and items cannot change during the
  // checks. For a 4-D array this walks the first axis, giving one H x W x C view per frame.
  py::list items = py::reinterpret_steal<py::list>(PySequence_List(obj.ptr()));
  if (!items) throw py::error_already_set();
  if (items.size() != call.times.size())
    throw py::value_error(std::string(what) + " holds " + std::to_string(items.size()) + " pictures for " +
                          std::to_string(call.times.size()) + " times");
  std::vector<PictureMemory> frames(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string name = std::string(what) + "[" + std::to_string(i) + "]";
    // The name carries the index, as in "pictures[3]", so an error points at the bad frame. The
    // PictureMemory holds bare pointers into the array, so the array must stay in keep until the
    // workers are done.
    keep->push_back(CheckPicture(items[i], name.c_str(), &frames[i]));
  }
  // Conversion waits until a worker asks for frame i, so the host images of a long sequence are
  // not all made up front. The lambda touches no Python object and can run without the GIL.
  return [frames = std::move(frames)](size_t i, double, std::string*) -> std::shared_ptr<const Image> {
    return ToImage(frames[i]);
  };
}

// A flow's input file, read per frame when it has a frame pattern and once otherwise.
Source FileSource(const std::string& file) {
  if (vorn::HasFramePattern(file))
    return [file](size_t, double t, std::string* e) -> std::shared_ptr<const Image> {
      // The frame number is the time with its fraction dropped: time 2.5 reads frame 2. Render has
      // limited times to 1e9 either way, so the cast cannot overflow.
      return vornio::ReadImage(vorn::ExpandFramePattern(file, static_cast<long long>(t)), e);
    };
  // Shared by the copies of the returned lambda, so that workers on different threads get one
  // image and one read.
  struct Once {
    std::mutex lock;
    bool done = false;
    std::shared_ptr<const Image> img;
    std::string error;
  };
  auto once = std::make_shared<Once>();
  return [file, once](size_t, double, std::string* e) {
    // Held during the read itself: a second worker waits for the first one's result instead of
    // reading the file again.
    std::lock_guard<std::mutex> g(once->lock);
    if (!once->done) {
      once->img = vornio::ReadImage(file, &once->error);
      // Set after a failure as well, so a bad file is tried once and later frames get the stored
      // error.
      once->done = true;
    }
    if (!once->img && e) *e = once->error;
    return once->img;
  };
}

}  // namespace

// Call with the GIL held. The work runs on another thread that does not hold it, so it must not
// touch Python objects. Its exceptions are rethrown here, and this function does not return or
// throw before the thread is joined, so the work may capture the caller's locals by reference.
void RunInterruptibly(const std::function<void(Stopper*)>& work) {
  Stopper stopper;
  std::exception_ptr thrown;
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
  std::thread worker;
  {
    py::gil_scoped_release nogil;
    worker = std::thread([&] {
      try {
        work(&stopper);
      } catch (...) {
        // An exception that left the thread function would end the process, so it is carried over
        // to the calling thread.
        thrown = std::current_exception();
      }
      // Setting done under the lock pairs with the predicate below, so a finish between the
      // predicate's test and the wait is not missed.
      std::lock_guard<std::mutex> g(lock);
      done = true;
      finished.notify_all();
    });
  }
  bool interrupted = false;
  for (;;) {
    {
      py::gil_scoped_release nogil;
      std::unique_lock<std::mutex> g(lock);
      // Returns true once done is set, even if the worker finished before the wait began, and
      // false after 50 ms without that. The mutex is released before the GIL is taken back,
      // because g is destroyed before nogil.
      if (finished.wait_for(g, kSignalPoll, [&] { return done; })) break;
    }
    // Python's C-level signal handler only marks a signal as pending; this call runs the Python
    // handler. It needs the GIL, and a nonzero result means the handler raised, usually
    // KeyboardInterrupt.
    if (PyErr_CheckSignals() != 0) {
      stopper.Stop();
      interrupted = true;
      break;
    }
  }
  {
    // Stopping is a request, so the worker may need a while to end. Other Python threads can run
    // during that wait.
    py::gil_scoped_release nogil;
    worker.join();
  }
  // Throws the error that PyErr_CheckSignals left set. It goes before the worker's own exception,
  // which may just be a result of the stop.
  if (interrupted) throw py::error_already_set();
  if (thrown) std::rethrow_exception(thrown);
}

namespace {

// Shared by the four render methods. Arguments are checked in full before an operator is made,
// then the controls are applied, the inputs bound and the batch run. The result has one array per
// image from RenderBatch.
std::vector<py::array_t<uint8_t>> Render(const Effect& fx, Call& call) {
  if (call.jobs < 1) throw py::value_error("jobs must be at least 1");
  if (call.times.empty()) throw py::value_error("no times to render");
  for (double t : call.times)
    if (!vorn::UsableTime(t))
      throw py::value_error("time " + vorn::FormatNumber(t) + " is not usable: times are frames between -1e9 and 1e9");
  // Written as !(fps > 0) so that NaN fails too; infinity is caught by the second test.
  if (!(call.fps > 0) || !std::isfinite(call.fps)) throw py::value_error("fps must be above 0");
  if (call.range && !vorn::UsableRange(*call.range))
    throw py::value_error("range (" + vorn::FormatNumber(call.range->start) + ", " + vorn::FormatNumber(call.range->end) +
                          ", " + vorn::FormatNumber(call.range->step) +
                          ") needs start <= end, both frames between -1e9 and 1e9, and a step above 0");

  vornhost::OperatorPtr op = fx.NewOperator();
  ApplyControls(op.get(), call.controls, call.keys);

  Batch batch;
  batch.plugin = &fx.plugin();
  // Declared outside RunInterruptibly's work so that the arrays are released on this thread, with
  // the GIL held and after the worker thread has been joined.
  std::vector<py::array> keep;
  const uint32_t ids[3] = {vornhost::kMainInputId, vornhost::kInput2Id, vornhost::kInput3Id};
  for (int k = 0; k < 3; ++k) {
    const char* name = kInputNames[call.sequence][k];
    const bool given = !call.pictures[k].is_none() || !call.files[k].empty();
    if (!given) {
      // The main picture is required; the other two may be left out.
      if (k == 0) throw py::value_error(std::string("no input picture: give ") + name);
      continue;
    }
    // Refused instead of ignored, so a picture given to a plug-in that cannot use it does not
    // vanish silently. For a flow this covers its saved input files as well.
    if (k > 0 && !vornhost::FindInput(op.get(), ids[k]))
      throw py::value_error(fx.deliverable() + " has no " + (k == 1 ? "second" : "third") + " image input; drop " + name);
    // A picture given in the call wins over the flow's file for the same input.
    batch.inputs[k] = call.pictures[k].is_none() ? FileSource(call.files[k]) : ArraySource(call.pictures[k], name, call, &keep);
  }

  std::string e;
  // The batch gets the operator as bytes, with controls and keys included. The operator made here
  // has then done its work and is dropped before the render starts.
  if (!vornhost::SaveOperator(op.get(), &batch.stream, &e)) throw Error(e);
  op.reset();
  long long last = 0;
  // The default range ends at the largest time without its fraction, and not below 0: times 0, 2.5
  // and 9 give 0 to 9, while a single time of -5 gives 0 to 0.
  for (double t : call.times) last = std::max(last, static_cast<long long>(t));
  batch.range = call.range.value_or(TimeRange{0, static_cast<double>(last), 1});
  batch.times = call.times;
  batch.fast = call.fast;
  batch.jobs = call.jobs;
  batch.fps = call.fps;

  std::string error;
  std::vector<std::unique_ptr<Image>> images;
  // The reference captures rely on RunInterruptibly joining its thread, which also makes images
  // and error readable here without a lock.
  RunInterruptibly([&](Stopper* stopper) { images = RenderBatch(batch, stopper, &error); });
  // The error is tested first because it says more than an empty result, which without a message
  // is reported as a stopped render.
  if (!error.empty()) throw Error(error);
  if (images.empty()) throw Error("the render was stopped");
  std::vector<py::array_t<uint8_t>> arrays;
  arrays.reserve(images.size());
  for (auto& img : images) {
    arrays.push_back(ToArray(*img));
    // Frees each host image once copied, so a long sequence is not held twice in full.
    img.reset();
  }
  return arrays;
}

// Only the shape is checked here: (0, 10) becomes 0 to 10 with step 1. Order, limits and a
// positive step are left to Render, which checks flow ranges the same way.
std::optional<TimeRange> RangeArg(py::handle range) {
  if (range.is_none()) return std::nullopt;
  const auto v = range.cast<std::vector<double>>();
  if (v.size() != 2 && v.size() != 3) throw py::value_error("range must be (start, end) or (start, end, step)");
  return TimeRange{v[0], v[1], v.size() == 3 ? v[2] : 1.0};
}

// What every render call takes the same way: its pictures, keys and controls.
Call NewCall(bool sequence, py::object main, py::object input2, py::object input3, py::object keys, py::kwargs controls,
             int jobs = 1) {
  Call call;
  call.sequence = sequence;
  call.pictures[0] = std::move(main);
  call.pictures[1] = std::move(input2);
  call.pictures[2] = std::move(input3);
  call.keys = std::move(keys);
  call.controls = std::move(controls);
  call.jobs = jobs;
  return call;
}

// ---------------------------------------------------------------------------------------
// Flows

struct FlowFile {
  Effect effect;
  vorn::Flow flow;
};

FlowFile ReadFlow(const fs::path& path, const std::optional<std::vector<fs::path>>& plugins) {
  std::string e;
  const std::string file = path.string();
  auto flow = vorn::LoadFlow(file, &e);
  if (!flow) throw Error(e);
  // The plug-in comes from the search path, with the flow and its file name passed along for the
  // lookup.
  std::shared_ptr<vornhost::Plugin> plugin = vorn::ResolveFlowPlugin(*flow, file, SearchPath(plugins), &e);
  if (!plugin) throw Error(e);
  // A trial load whose operator is dropped at once: a flow with unreadable settings fails when it
  // is read, with the file's name in the message, and not at the first render.
  if (!vornhost::LoadOperator(plugin->registry(), flow->stream, &e)) throw Error(file + ": " + e);
  return FlowFile{Effect(plugin, flow->stream), *flow};
}

// A flow's settings for whatever the call leaves out, as `vorn render --flow` does.
void FromFlow(const FlowFile& f, Call& call, py::handle fast, py::handle fps, py::handle range) {
  call.fast = fast.is_none() ? f.flow.fast : fast.cast<bool>();
  call.fps = fps.is_none() ? f.flow.fps : fps.cast<float>();
  // The range is set in both cases here, so Render's default of 0 to the last frame does not apply
  // to flows.
  call.range = range.is_none() ? std::optional<TimeRange>(f.flow.range) : RangeArg(range);
  const std::string* files[3] = {&f.flow.input, &f.flow.input2, &f.flow.input3};
  // Paths are copied just for inputs without a picture; an empty path leaves the input
  // unconnected.
  for (int k = 0; k < 3; ++k)
    if (call.pictures[k].is_none()) call.files[k] = *files[k];
}

}  // namespace

}  // namespace vornpy

using namespace vornpy;

PYBIND11_MODULE(_vorn, m) {
  m.doc() = R"(The Vorn effects on numpy arrays.

Plug-ins are found as vorn finds them: in the folders given with plugins=, then in
VORN_PLUGIN_PATH (colon-separated), then in the build's plug-in folder. Pictures are
H x W x 4 RGBA (straight alpha) or H x W x 3 uint8 arrays; vorn.to_uint8 converts others.
Control values are in host units, as `vorn info` shows them. Renders release the GIL, and
Ctrl-C stops them.)";

  py::register_exception<Error>(m, "Error", PyExc_Exception);
  m.attr("Error").attr("__module__") = "vorn";
  m.attr("Error").attr("__doc__") = "A plug-in, flow, file or render that failed, with vorn's message.";

  BindComp(m);

  py::class_<Effect> effect(m, "Effect", "A plug-in, ready to render. Made by vorn.load.");
  effect.attr("__module__") = "vorn";
  effect
      .def_property_readonly("deliverable", &Effect::deliverable, "The plug-in's deliverable name, such as \"sphere\".")
      .def_property_readonly("info", &Effect::Info,
                             "What `vorn info --json` shows: registration, image inputs, every input with its tags "
                             "and control (kind, range, default, items), and the outputs.")
      .def(
          "render",
          [](const Effect& fx, py::object picture, double time, bool fast, py::object input2, py::object input3,
             py::object keys, py::object range, float fps, py::kwargs controls) {
            Call call = NewCall(false, picture, input2, input3, keys, controls);
            call.times = {time};
            call.fast = fast;
            call.fps = fps;
            call.range = RangeArg(range);
            // One time went in, and Render throws rather than return nothing, so element 0 exists.
            return Render(fx, call)[0];
          },
          py::arg("picture"), py::arg("time") = 0.0, py::arg("fast") = false, py::kw_only(), py::arg("input2") = py::none(),
          py::arg("input3") = py::none(), py::arg("keys") = py::none(), py::arg("range") = py::none(),
          py::arg("fps") = 30.0f,
          R"(Renders one frame and returns a new H x W x 4 uint8 RGBA array.

time: in frames. fast: fast quality. input2, input3: the second and third image inputs
(vorn render's --input2 and --input3). keys: {label: [(time, value), ...]}, keyframes
linear between keys. range: the operator's time range (start, end[, step]), by default 0
to the time. fps: the host's frame rate. Other keyword arguments set controls by label
(case-insensitive), in host units: numbers, (x, y) for points, (r, g, b) for colours, a
combo's item text or index, True/False for check boxes; use **{"Center Offset": (0.5, 0.5)}
for labels that are not Python names. Unknown labels raise KeyError, bad values ValueError.)")
      .def(
          "render_sequence",
          [](const Effect& fx, py::object pictures, std::vector<double> times, bool fast, py::object input2,
             py::object input3, py::object keys, py::object range, float fps, int jobs, py::kwargs controls) {
            Call call = NewCall(true, pictures, input2, input3, keys, controls, jobs);
            call.times = std::move(times);
            call.fast = fast;
            call.fps = fps;
            call.range = RangeArg(range);
            return Render(fx, call);
          },
          py::arg("pictures"), py::arg("times"), py::kw_only(), py::arg("fast") = false, py::arg("input2") = py::none(),
          py::arg("input3") = py::none(), py::arg("keys") = py::none(), py::arg("range") = py::none(),
          py::arg("fps") = 30.0f, py::arg("jobs") = 1,
          R"(Renders every time and returns the pictures in the order of times.

pictures (and input2, input3): one picture for every frame, or one per time (a list, or an
N x H x W x C array). jobs: frames rendered at once; each worker has its own operator and
one render batch, so the pictures are the same for any jobs unless the plug-in's pictures
depend on the frames rendered before them (info["render_history"]). range: by default 0 to
the last frame. The other arguments are as for render.)")
      .def("__repr__", [](const Effect& fx) { return "<vorn.Effect " + fx.deliverable() + ">"; });

  py::class_<FlowFile> flow(m, "Flow", "A saved flow (vorn render --save-flow). Made by vorn.read_flow.");
  flow.attr("__module__") = "vorn";
  flow.def_property_readonly("effect", [](const FlowFile& f) { return f.effect; },
                             "The flow's plug-in with the flow's control values and keys.")
      .def_property_readonly("input", [](const FlowFile& f) { return f.flow.input; }, "The main input file or pattern.")
      .def_property_readonly("input2", [](const FlowFile& f) { return f.flow.input2; }, "The second input, or \"\".")
      .def_property_readonly("input3", [](const FlowFile& f) { return f.flow.input3; }, "The third input, or \"\".")
      .def_property_readonly("output", [](const FlowFile& f) { return f.flow.output; }, "The output file or pattern.")
      .def_property_readonly("times", [](const FlowFile& f) { return f.flow.times; }, "The frames the flow renders.")
      .def_property_readonly("fps", [](const FlowFile& f) { return f.flow.fps; }, "The host's frame rate.")
      .def_property_readonly("fast", [](const FlowFile& f) { return f.flow.fast; }, "Fast quality.")
      .def_property_readonly(
          "range", [](const FlowFile& f) { return py::make_tuple(f.flow.range.start, f.flow.range.end, f.flow.range.step); },
          "The operator's time range (start, end, step).")
      .def(
          "render",
          [](const FlowFile& f, py::object time, py::object picture, py::object input2, py::object input3, py::object fast,
             py::object keys, py::object range, py::object fps, py::kwargs controls) {
            Call call = NewCall(false, picture, input2, input3, keys, controls);
            if (!time.is_none()) {
              // An explicit time wins. Otherwise a flow with one time uses it, one with no times
              // renders frame 0, and one with several raises, since choosing a frame silently
              // could give the wrong picture.
              call.times = {time.cast<double>()};
            } else if (f.flow.times.size() <= 1) {
              call.times = {f.flow.times.empty() ? 0.0 : f.flow.times[0]};
            } else {
              throw py::value_error("the flow renders " + std::to_string(f.flow.times.size()) +
                                    " times: give time=, or use render_sequence");
            }
            FromFlow(f, call, fast, fps, range);
            return Render(f.effect, call)[0];
          },
          py::arg("time") = py::none(), py::arg("picture") = py::none(), py::kw_only(), py::arg("input2") = py::none(),
          py::arg("input3") = py::none(), py::arg("fast") = py::none(), py::arg("keys") = py::none(),
          py::arg("range") = py::none(), py::arg("fps") = py::none(),
          R"(Renders one frame of the flow, as `vorn render --flow FILE --time T` does.

time: by default the flow's only time. Pictures not given are read from the flow's input
files; fast, range and fps default to the flow's. Controls and keys given here apply over
the flow's values, as Effect.render takes them.)")
      .def(
          "render_sequence",
          [](const FlowFile& f, py::object times, py::object pictures, py::object input2, py::object input3,
             py::object fast, py::object keys, py::object range, py::object fps, int jobs, py::kwargs controls) {
            Call call = NewCall(true, pictures, input2, input3, keys, controls, jobs);
            call.times = times.is_none() ? f.flow.times : times.cast<std::vector<double>>();
            // Frame 0 stands in when the flow itself has no times. An empty list passed by the
            // caller stays empty, and Render refuses it.
            if (times.is_none() && call.times.empty()) call.times = {0};
            FromFlow(f, call, fast, fps, range);
            return Render(f.effect, call);
          },
          py::arg("times") = py::none(), py::arg("pictures") = py::none(), py::kw_only(), py::arg("input2") = py::none(),
          py::arg("input3") = py::none(), py::arg("fast") = py::none(), py::arg("keys") = py::none(),
          py::arg("range") = py::none(), py::arg("fps") = py::none(), py::arg("jobs") = 1,
          R"(Renders the flow's times (or times) and returns the pictures in time order, as
`vorn render --flow FILE` does. The arguments are as for Flow.render and
Effect.render_sequence.)")
      .def("__repr__", [](const FlowFile& f) { return "<vorn.Flow " + f.effect.deliverable() + ">"; });

  m.def(
      "load",
      [](const fs::path& plugin, const std::optional<std::vector<fs::path>>& plugins) {
        std::string e;
        std::shared_ptr<vornhost::Plugin> p = vorn::ResolvePlugin(plugin.string(), SearchPath(plugins), &e);
        if (!p) throw Error(e);
        Effect fx(p, std::nullopt);
        fx.NewOperator();  // a plug-in that cannot make an operator fails here, not at the first render
        return fx;
      },
      py::arg("plugin"), py::arg("plugins") = py::none(),
      R"(Loads a plug-in: a deliverable ("sphere"), an ID, a name, or a path to a .vornp.

plugins: folders searched before VORN_PLUGIN_PATH and the build's plug-in folder. An
unknown plug-in raises vorn.Error listing the known ones.)");
  m.def("read_flow", &ReadFlow, py::arg("path"), py::arg("plugins") = py::none(),
        R"(Reads a flow file. Its plug-in is found by name on the plug-in path, at the version
the flow was saved with; a flow never names a library path.)");
  m.def(
      "read_image",
      [](const fs::path& path) {
        std::string e;
        std::unique_ptr<Image> img;
        {
          py::gil_scoped_release nogil;
          // File reading needs no Python object, so other threads may run; the GIL is back before
          // the error is thrown or the array is made.
          img = vornio::ReadImage(path.string(), &e);
        }
        if (!img) throw Error(e);
        return ToArray(*img);
      },
      py::arg("path"),
      R"(Reads an image file as vorn does: H x W x 4 uint8 RGBA, straight alpha, alpha 255 when
the file has none, other depths quantised to 8 bits.)");
  m.def(
      "write_image",
      [](const fs::path& path, py::object picture) {
        PictureMemory mem;
        // Holds the array while ToImage reads through the bare pointers in mem.
        py::array keep = CheckPicture(picture, "the picture", &mem);
        std::unique_ptr<Image> img = ToImage(mem);
        std::string e;
        bool ok;
        {
          py::gil_scoped_release nogil;
          // Works from the host image made above, so Python code that changes the array meanwhile
          // does not alter the file.
          ok = vornio::WriteImage(path.string(), *img, &e);
        }
        if (!ok) throw Error(e);
      },
      py::arg("path"), py::arg("picture"),
      R"(Writes a uint8 picture as vorn writes its outputs: 8-bit, straight alpha, under a
temporary name renamed into place when complete.)");
  m.def(
      "to_uint8",
      [](py::handle picture, std::string colorspace, std::string working_space, std::string colorconfig, bool associated,
         bool dither, long long frame) {
        Uint8Options o;
        o.colorspace = std::move(colorspace);
        o.workingSpace = std::move(working_space);
        o.colorConfig = std::move(colorconfig);
        o.associated = associated;
        o.dither = dither;
        o.frame = frame;
        return ToUint8(picture, o);
      },
      py::arg("picture"), py::kw_only(), py::arg("colorspace") = "", py::arg("working_space") = "sRGB",
      py::arg("colorconfig") = "", py::arg("associated") = false, py::arg("dither") = false, py::arg("frame") = 0,
      R"(Any picture as H x W x 4 uint8 RGBA with straight alpha in the working space, as vorn
reads image files: gray, gray and alpha, RGB (alpha 255) or RGBA; uint8, uint16, float16,
float32 or float64.

colorspace: the array's colour space (vorn render's --colorspace-in); by default linear for
float arrays, as for an untagged float file, and the working space for integer ones.
working_space, colorconfig: as --working-space and --colorconfig (an OpenColorIO file; ""
for $OCIO, else OpenImageIO's built-in config). associated: the colour is premultiplied by
alpha (as in EXR files), and alpha is divided out first. The colour is then converted to the
working space and each value v quantised to 8 bits as v * 255 + 0.5 in single precision,
clamped to 0..255, NaN to 0; dither: a dither pattern in place of rounding, following
frame (as --dither follows the frame number). An unknown colour space or config raises
ValueError.)");
  m.def(
      "list_plugins",
      [](const std::optional<std::vector<fs::path>>& plugins) {
        std::vector<std::string> names;
        // The name is the file name without folder and extension: "/fx/sphere.vornp" is listed as
        // "sphere".
        for (const std::string& f : vorn::FindPluginFiles(SearchPath(plugins))) names.push_back(fs::path(f).stem().string());
        return names;
      },
      py::arg("plugins") = py::none(), "The deliverable names of the plug-ins on the plug-in path, sorted.");
  m.def(
      "plugin_path", [](const std::optional<std::vector<fs::path>>& plugins) { return SearchPath(plugins); },
      py::arg("plugins") = py::none(), "The folders searched for plug-ins, in order.");
}

