// vorn.Comp: compositions built, read, saved and rendered from Python, planned and evaluated
// by the code `vorn render --comp` runs, with pictures handed in and out as arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <algorithm>
#include <array>
#include <map>

#include "catalogue.h"
#include "comp.h"
#include "comp_render.h"
#include "control_values.h"
#include "host_controls.h"
#include "module.h"
#include "pictures.h"
#include "plan.h"
#include "render_support.h"

namespace py = pybind11;
namespace fs = std::filesystem;

namespace vornpy {

namespace {

// Stands in `inputs[slot]` where an array fills the slot, so the text is not empty although there
// is no file or node to name. `supplied[slot]` is what marks the slot as an array, and code that
// shows inputs must test that first.
constexpr const char* kSuppliedInput = "(array)";

// The state behind a Python Comp. `arrays` has an entry for a node's slot exactly where that
// node's `supplied[slot]` is true; Render and the `nodes` property look entries up with at(),
// which throws if the two disagree. Copying the object copies references to the arrays, not their
// pixels.
struct CompObject {
  vorn::Comp comp;
  std::vector<std::string> pluginPath;
  std::map<std::pair<std::string, int>, py::array> arrays;  // inputs given as arrays, by node and slot
};

// For messages and repr: "a, b" for two nodes, an empty string for none.
std::string NodeNames(const vorn::Comp& c) {
  std::string s;
  for (const vorn::CompNode& n : c.nodes) s += (s.empty() ? "" : ", ") + n.name;
  return s;
}

// The pointer leads into `c.nodes`, so it is good only until a node is added or the composition is
// copied over. Null when no name matches exactly.
vorn::CompNode* FindNode(vorn::Comp& c, const std::string& name) {
  for (vorn::CompNode& n : c.nodes)
    if (n.name == name) return &n;
  return nullptr;
}

// The index found here is the one used for `inputs`, `supplied`, `file` and `movie` alike, in the
// order of kInputKeys.
int SlotOf(const std::string& key) {
  for (int s = 0; s < vorn::kImageInputs; ++s)
    if (key == vorn::kInputKeys[s]) return s;
  throw py::key_error("unknown image input \"" + key + "\"; inputs: \"main\", \"input2\", \"input3\"");
}

// A node's input from Python: "@NODE" or a file (str or path), an array, or None.
void SetInput(CompObject& self, vorn::CompNode& n, int slot, py::handle value) {
  // The slot is emptied first, so None disconnects it and a file that replaces an array leaves no
  // stale entry in `arrays`. If the new value is then refused, the slot stays empty, which is why
  // `add` works on a copy.
  self.arrays.erase({n.name, slot});
  n.supplied[slot] = false;
  n.inputs[slot].clear();
  if (value.is_none()) return;
  // Strings must be caught before the array check, because numpy would turn a string into an array
  // of no dimensions and the message would be about its type. fspath gives the text of a pathlib
  // path and leaves a str as it is.
  if (py::isinstance<py::str>(value) || py::isinstance(value, py::module_::import("os").attr("PathLike"))) {
    n.inputs[slot] = py::str(py::module_::import("os").attr("fspath")(value)).cast<std::string>();
    return;
  }
  const std::string what = "node \"" + n.name + "\"'s " + vorn::kInputKeys[slot];
  PictureMemory m;
  // Only the check matters here; the view in `m` is dropped and taken anew at each render. An
  // ndarray is held by reference, so pixels changed in Python after this call show in later
  // renders.
  self.arrays[{n.name, slot}] = CheckPicture(value, what.c_str(), &m);
  n.supplied[slot] = true;
  n.inputs[slot] = kSuppliedInput;
}

// The composition as a call renders it: the arrays given to the call over the object's own.
struct Prepared {
  vorn::Comp comp;
  std::map<std::pair<std::string, int>, py::array> arrays;
};

// Works on a copy of the composition and its arrays, so what one call hands in is gone at the next
// and a refused array leaves the object as it was.
Prepared Prepare(const CompObject& self, const py::object& inputs) {
  Prepared p{self.comp, self.arrays};
  if (inputs.is_none()) return p;
  if (!py::isinstance<py::dict>(inputs)) throw py::type_error("inputs must be a dict {\"NODE\" or \"NODE.input2\": array}");
  for (auto [k, v] : py::reinterpret_borrow<py::dict>(inputs)) {
    const std::string key = py::str(k).cast<std::string>();
    // The whole key is tried as a node name first, since names may hold dots. With a node
    // "blur.v2", the key "blur.v2" means its main input, while "blur.v2.input2" matches no node
    // whole, splits at the last dot and gives node "blur.v2" and slot "input2".
    vorn::CompNode* n = FindNode(p.comp, key);
    int slot = 0;
    if (!n) {
      const size_t dot = key.rfind('.');
      if (dot != std::string::npos) n = FindNode(p.comp, key.substr(0, dot));
      if (!n)
        throw py::key_error("inputs: no node is named \"" + key.substr(0, dot == std::string::npos ? key.size() : dot) +
                            "\" (nodes: " + NodeNames(p.comp) + ")");
      // Reached only when the key has a dot: without one `n` is still null and the error above is
      // thrown.
      slot = SlotOf(key.substr(dot + 1));
    }
    const std::string what = "inputs[\"" + key + "\"]";
    PictureMemory m;
    p.arrays[{n->name, slot}] = CheckPicture(v, what.c_str(), &m);
    // `n` points into the copy in `p`, so this replaces a link or file for this call only.
    n->supplied[slot] = true;
    n->inputs[slot] = kSuppliedInput;
  }
  return p;
}

// Turns a failed plan into the Python exception the docstrings promise. The kind of fault decides
// first; the exit code only splits the remaining ones into bad values (ValueError) and the rest
// (vorn.Error).
[[noreturn]] void Raise(const vorn::CompPlan& plan, int rc, const std::string& e) {
  switch (plan.fault) {
    case vorn::CompFault::Missing:
      throw py::key_error(e);
    case vorn::CompFault::Plugin:
    case vorn::CompFault::File:
      throw Error(e);
    default:
      if (rc == vorn::kExitUsage) throw py::value_error(e);
      throw Error(e);
  }
}

// `self` gives only the plug-in path. The composition comes separately, and by value, because a
// render plans the copy Prepare made and planning consumes it. Call with the GIL held: both errors
// and warnings go through Python.
vorn::CompPlan Plan(const CompObject& self, vorn::Comp comp, const vorn::RenderOptions& o, const vorn::CompInMemory& memory) {
  vorn::CompPlan plan;
  std::string e;
  if (const int rc = vorn::PlanComp(self.pluginPath, std::move(comp), o, &plan, &e, &memory); rc != 0) Raise(plan, rc, e);
  // A nonzero result means Python's filters turned the warning into an exception, which is already
  // set and must be passed on rather than ignored.
  for (const std::string& w : plan.warnings)
    if (PyErr_WarnEx(PyExc_UserWarning, w.c_str(), 2) != 0) throw py::error_already_set();
  return plan;
}

using Pictures = std::vector<std::vector<std::shared_ptr<const Image>>>;  // by frame, then job node
using Supplied = std::vector<std::array<std::shared_ptr<const Image>, vorn::kImageInputs>>;

// Every time of the job on its workers, each with its own operators and one render batch; the
// taken nodes' pictures. Nothing with `error` set on failure; nothing without when stopped.
Pictures RenderJob(const vorn::CompJob& job, const Supplied& supplied, Stopper* stopper, std::string* error) {
  // Runs without the GIL, so nothing here may touch a Python object; the arrays arrive as images
  // already copied. Frames go to the workers in any order, and each result is stored by its index
  // in `job.times`.
  const size_t frames = job.times.size();
  // Sized in full before the workers start: each one then writes only the row of its own frame, so
  // no lock is needed. Nodes that are not taken stay null.
  Pictures out(frames, std::vector<std::shared_ptr<const Image>>(job.nodes.size()));
  // On false the rate was not taken, so this return must not give it back. From here on every way
  // out has to pass GiveFrameRate, or renders at another rate would wait for good.
  if (!TakeFrameRate(job.fps, *stopper)) return {};
  // Shared by all workers; pictures got for a frame are released by that frame number once it has
  // been evaluated.
  vorn::InputFiles files(job.maxPixels, job.colour, job.colorspaceIn, job.dither);
  FirstFailure failure;
  auto fail = [&](const std::string& e) { failure.Fail(e); };
  // One list of operators per worker, empty until that worker gets its first frame.
  std::vector<std::vector<vornhost::OperatorPtr>> workers(WorkerCount(job.jobs, frames));
  vorn::RunOnWorkers(workers.size(), frames, [&](size_t w, size_t index) {
    // After a failure or a stop the remaining frames return at once, without making operators.
    if (failure.Failed() || stopper->Stopped()) return;
    try {
      std::string e;
      // Operators are made on the worker's first frame and kept for its later ones, which gives
      // each worker a single render batch. Add stops an operator at once if Stop came before it,
      // so a stop during start-up is not lost.
      if (workers[w].empty()) {
        if (!vorn::StartCompOperators(job, &workers[w], &e)) return fail(e);
        for (const auto& op : workers[w]) stopper->Add(op.get());
      }
      const double t = job.times[index];
      // Files are picked by whole frame and operators get the exact time: at 12.75 a sequence
      // gives frame 12 while the operators render 12.75.
      const long long frame = static_cast<long long>(t);
      vorn::CompFrameIO io;
      io.input = [&](size_t n, int s, std::string* why) -> std::shared_ptr<const Image> {
        const vorn::CompJobNode& node = job.nodes[n];
        if (node.supplied[s]) return supplied[n][s];
        std::shared_ptr<const vorn::Picture> file = files.Get(node.file[s], node.movie[s], frame, why);
        if (!file) return nullptr;
        // Shares ownership of the whole file picture while pointing at the image inside it, so the
        // picture lives as long as anyone uses the image.
        return std::shared_ptr<const Image>(file, file->image.get());
      };
      io.output = [&](size_t n, const std::shared_ptr<const Image>& picture, std::string*) {
        // Only pictures the caller asked for are kept for the result; holding the others would
        // cost memory for every frame of the sequence.
        if (job.nodes[n].taken) out[index][n] = picture;
        return true;
      };
      // Also true when another worker has failed, since no picture would be returned then anyway.
      io.stopped = [&] { return failure.Failed() || stopper->Stopped(); };
      // Only a failed frame records an error. One cut short by a stop leaves none, and the end of
      // the function tells the two apart.
      if (vorn::EvaluateCompFrame(job, workers[w], t, io, &e) == vorn::FrameEnd::Failed) fail(e);
      for (const vorn::CompJobNode& node : job.nodes)
        for (int s = 0; s < vorn::kImageInputs; ++s)
          if (!node.file[s].empty()) files.Release(node.file[s], node.movie[s], frame);
    } catch (const std::bad_alloc&) {
      // Recorded like any other failure, so the other workers stop and the clean-up below still
      // ends the batches and gives the frame rate back.
      fail("not enough memory for the render");
    }
  });
  for (auto& ops : workers)
    for (auto& op : ops) {
      // The order matters: the batch ends while the operator is whole, then the stopper forgets
      // it, and only after that does `workers.clear()` destroy it. Destroyed earlier, it would
      // leave the stopper with a dangling pointer for a late Stop.
      op->OnEndRender();
      stopper->Remove(op.get());
    }
  // The operators go before the frame rate is given back, so none of them outlives the rate it was
  // started at.
  workers.clear();
  GiveFrameRate();
  // A failure is looked at before a stop, so its message is reported even when both happened.
  // Frames already finished are dropped in either case.
  if (failure.Failed()) {
    *error = failure.error();
    return {};
  }
  if (stopper->Stopped()) return {};
  return out;
}

// Renders the times (none: the composition's) and returns, per time, the output nodes'
// pictures: an array for one output, else a dict by node name.
std::vector<py::object> Render(const CompObject& self, const std::optional<std::vector<double>>& times, std::optional<double> time,
                               const py::object& inputs, const std::optional<std::vector<std::string>>& outputs,
                               std::optional<bool> fast, int jobs) {
  // Shared by `render` (one time, one job) and `render_sequence`. Everything that needs Python is
  // done before and after RunInterruptibly, on the caller's thread.
  if (jobs < 1) throw py::value_error("jobs must be at least 1");
  Prepared p = Prepare(self, inputs);
  vorn::RenderOptions o;
  o.quiet = true;
  o.jobs = jobs;
  // A single time goes in through the options, as on the command line, while a list replaces the
  // composition's own times. The callers never give both.
  if (time) {
    o.time = *time;
    o.timeGiven = true;
  }
  if (times) {
    if (times->empty()) throw py::value_error("no times to render");
    p.comp.times = *times;
  }
  if (fast) p.comp.fast = *fast;
  vorn::CompInMemory memory;
  if (outputs) memory.outputs = *outputs;
  // `p.comp` is copied, not moved, because its node order is needed below to sort the outputs.
  vorn::CompPlan plan = Plan(self, p.comp, o, memory);
  const vorn::CompJob& job = plan.job;

  // Indexed by the job's nodes, which need not be the composition's nodes in the same order; the
  // name is what connects them.
  Supplied supplied(job.nodes.size());
  std::vector<size_t> taken;
  for (size_t i = 0; i < job.nodes.size(); ++i) {
    for (int s = 0; s < vorn::kImageInputs; ++s)
      if (job.nodes[i].supplied[s]) {
        PictureMemory m;
        const py::array& a = p.arrays.at({job.nodes[i].name, s});
        CheckPicture(a, "a picture", &m);
        // The pixels are copied while the GIL is held, so Python code running during the render
        // cannot change or free what the workers read.
        supplied[i][s] = ToImage(m);
      }
    if (job.nodes[i].taken) taken.push_back(i);
  }
  // Outputs in the order they were asked for, else in the composition's.
  auto place = [&](size_t i) {
    // The rank of a job node among the results. For outputs ["b", "a"] node "b" gets 0 and "a" 1,
    // whatever order the job has them in; without a list it is the node's position in the
    // composition.
    const std::string& name = job.nodes[i].name;
    if (outputs) return static_cast<size_t>(std::find(outputs->begin(), outputs->end(), name) - outputs->begin());
    for (size_t k = 0; k < p.comp.nodes.size(); ++k)
      if (p.comp.nodes[k].name == name) return k;
    return p.comp.nodes.size();
  };
  std::stable_sort(taken.begin(), taken.end(), [&](size_t a, size_t b) { return place(a) < place(b); });

  std::string error;
  Pictures pictures;
  // The locals captured by reference stay valid because RunInterruptibly returns or throws only
  // once the work is done.
  RunInterruptibly([&](Stopper* stopper) { pictures = RenderJob(job, supplied, stopper, &error); });
  if (!error.empty()) throw Error(error);
  // No pictures and no message mean a stop. Ctrl-C normally leaves the line above as its own
  // exception and does not get here.
  if (pictures.empty()) throw Error("the render was stopped");
  std::vector<py::object> result;
  for (auto& frame : pictures) {
    // The form depends on the number of nodes taken and so is the same for every time: one gives
    // the bare array, several a dict in the order sorted above.
    if (taken.size() == 1) {
      result.push_back(ToArray(*frame[taken[0]]));
    } else {
      py::dict d;
      for (size_t i : taken) d[py::str(job.nodes[i].name)] = ToArray(*frame[i]);
      result.push_back(std::move(d));
    }
    // Each frame's images are let go once copied into arrays, so a long sequence is not held twice
    // over.
    frame.clear();
  }
  return result;
}

// The node's values by label in host units, as a composition file holds them: what the
// keyword arguments and keys set, applied to a fresh operator.
nlohmann::ordered_json NodeControls(vornhost::Plugin& plugin, const py::dict& controls, py::handle keys) {
  // The values are read back from the operator, not taken from the arguments, so the node stores
  // what the operator made of them. Only controls that were named are kept; the rest stay at the
  // plug-in's defaults and out of the composition.
  std::string e;
  vornhost::OperatorPtr op = vornhost::CreateOperator(plugin.registry(), &e);
  if (!op) throw Error(plugin.deliverable() + ": " + e);
  ApplyControls(op.get(), controls, keys);
  const std::vector<vorn::Control> list = vorn::ListControls(op.get());
  std::vector<std::string> given;
  auto note = [&](py::handle name) {
    const vorn::Control* c = vorn::FindControl(list, py::str(name).cast<std::string>());
    // Names are resolved to the control's label, so a control given both a value and keys is
    // listed once, at the place where it was first named.
    if (c && std::find(given.begin(), given.end(), c->label) == given.end()) given.push_back(c->label);
  };
  for (auto [name, value] : controls) note(name);
  if (!keys.is_none())
    for (auto [name, value] : py::reinterpret_borrow<py::dict>(keys)) note(name);
  const nlohmann::ordered_json all = vorn::ControlValues(op.get());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const std::string& label : given)
    if (all.contains(label)) out[label] = all[label];
  return out;
}

// Goes through JSON text, which gives plain dicts, lists, numbers and strings with the order of
// the keys kept.
py::object JsonToPython(const nlohmann::ordered_json& j) { return py::module_::import("json").attr("loads")(j.dump()); }

}  // namespace

// Most members are thin wrappers: both render methods end in Render, and `save` goes through the
// same Plan, so the three report a bad composition with the same exceptions. Changes to the
// composition happen only in `add`.
void BindComp(py::module_& m) {
  py::class_<CompObject> comp(m, "Comp", R"(A composition: a graph of plug-in nodes, as `vorn render --comp` renders.

Build one with Comp() and add(), or read one with vorn.read_comp. Node inputs are "@NODE"
(another node's picture), an image file or pattern, or an array; render returns the output
nodes' pictures, byte for byte what `vorn render --comp` writes of the same composition.)");
  // Makes Python show the class as vorn.Comp whatever the name of the module `m` it is defined in.
  comp.attr("__module__") = "vorn";
  comp.def(py::init([](const std::optional<std::vector<double>>& times, py::object range, float fps, bool fast,
                       const std::optional<std::vector<fs::path>>& plugins) {
             CompObject c;
             c.pluginPath = SearchPath(plugins);
             if (times) c.comp.times = *times;
             if (!range.is_none()) {
               const auto v = range.cast<std::vector<double>>();
               if (v.size() != 2 && v.size() != 3) throw py::value_error("range must be (start, end) or (start, end, step)");
               // The step defaults to one: (0, 48) becomes 0, 48, 1.
               c.comp.range = TimeRange{v[0], v[1], v.size() == 3 ? v[2] : 1.0};
             }
             c.comp.fps = fps;
             c.comp.fast = fast;
             return c;
           }),
           py::kw_only(), py::arg("times") = py::none(), py::arg("range") = py::none(), py::arg("fps") = 30.0f,
           py::arg("fast") = false, py::arg("plugins") = py::none(),
           R"(An empty composition. times: the frames render_sequence renders by default (none:
frame 0). range: the operators' time range (start, end[, step]), by default 0 to the last
frame. fps: the host's frame rate. fast: fast quality. plugins: folders searched for
plug-ins before VORN_PLUGIN_PATH.)")
      .def(
          "add",
          [](CompObject& self, const std::string& name, const fs::path& plugin, py::object inputs, py::object output,
             py::object keys, py::kwargs controls) {
            if (!vorn::ValidNodeName(name))
              throw py::value_error("\"" + name + "\" is not a node name (letters, digits, '_', '.' and '-', at most 64)");
            // Names must be unique because links, the `arrays` map, `outputs` and the result dict
            // all find nodes by name.
            if (FindNode(self.comp, name)) throw py::value_error("two nodes are named \"" + name + "\"");
            std::string e;
            std::shared_ptr<vornhost::Plugin> p = vorn::ResolvePlugin(plugin.string(), self.pluginPath, &e);
            if (!p) throw Error(e);
            vorn::CompNode n;
            n.name = name;
            n.plugin = p->deliverable();
            n.controls = NodeControls(*p, controls, keys);
            // Must come after the uses of `p` above, which is empty once moved. Holding it in the
            // node keeps the plug-in loaded as long as the composition has the node.
            n.loaded = std::move(p);
            if (!output.is_none()) n.output = py::str(py::module_::import("os").attr("fspath")(output)).cast<std::string>();
            CompObject staged = self;  // the node and its arrays go in only when every input is good
            // Pushed before its inputs are set, so that SetInput changes the node inside `staged`.
            // Nothing is pushed after that, so back() stays the same node.
            staged.comp.nodes.push_back(n);
            if (!inputs.is_none()) {
              if (!py::isinstance<py::dict>(inputs))
                throw py::type_error("inputs must be a dict {\"main\", \"input2\" or \"input3\": \"@NODE\", a file or an array}");
              for (auto [k, v] : py::reinterpret_borrow<py::dict>(inputs))
                SetInput(staged, staged.comp.nodes.back(), SlotOf(py::str(k).cast<std::string>()), v);
            }
            self = std::move(staged);
            return name;
          },
          py::arg("name"), py::arg("plugin"), py::kw_only(), py::arg("inputs") = py::none(), py::arg("output") = py::none(),
          py::arg("keys") = py::none(),
          R"(Adds a node and returns its name.

plugin: a deliverable, ID, name or .vornp path. inputs: {"main", "input2" or "input3":
"@NODE", a file or pattern, or an array}; a node's main input must be connected, and a link
may name a node added later. output: a file or pattern the node writes when the composition
is saved and rendered by vorn (render returns pictures and writes nothing). keys: {label:
[(time, value), ...]}. Other keyword arguments set controls by label, as Effect.render
takes them: unknown labels raise KeyError, bad values ValueError.)")
      .def(
          "render",
          [](const CompObject& self, std::optional<double> time, py::object inputs,
             const std::optional<std::vector<std::string>>& outputs, std::optional<bool> fast) {
            // Refused because the method returns one picture: with two or more times there is no
            // single frame to choose. One time, or none, leaves the choice to the plan.
            if (!time && self.comp.times.size() > 1)
              throw py::value_error("the composition renders " + std::to_string(self.comp.times.size()) +
                                    " times: give time=, or use render_sequence");
            // Element 0 exists, since Render throws when there are no pictures and otherwise
            // returns one result per time.
            return Render(self, std::nullopt, time, inputs, outputs, fast, 1)[0];
          },
          py::arg("time") = py::none(), py::kw_only(), py::arg("inputs") = py::none(), py::arg("outputs") = py::none(),
          py::arg("fast") = py::none(),
          R"(Renders one frame and returns the output node's picture (H x W x 4 uint8 RGBA), or a
dict of pictures by node name when there are several outputs.

time: in frames; by default the composition's only time, or 0. inputs: {"NODE" (its main
input) or "NODE.input2": array}, over the composition's own inputs. outputs: the nodes
whose pictures are returned; by default those with an "output", else those whose picture
goes to no other node. Only what the outputs need is rendered. A cycle, a bad value or a
node input the plug-in lacks raises ValueError; a link, output or control naming nothing
KeyError; a plug-in or file that cannot be had vorn.Error; all with vorn's messages.)")
      .def(
          "render_sequence",
          [](const CompObject& self, std::optional<std::vector<double>> times, py::object inputs,
             const std::optional<std::vector<std::string>>& outputs, std::optional<bool> fast, int jobs) {
            return Render(self, times, std::nullopt, inputs, outputs, fast, jobs);
          },
          py::arg("times") = py::none(), py::kw_only(), py::arg("inputs") = py::none(), py::arg("outputs") = py::none(),
          py::arg("fast") = py::none(), py::arg("jobs") = 1,
          R"(Renders every time (by default the composition's) and returns a list, in the order of
times, of what render returns. jobs: frames rendered at once, each worker with its own
operators, as vorn render --jobs. The other arguments are as for render.)")
      .def(
          "save",
          [](const CompObject& self, const fs::path& path) {
            // Checked before planning, so no plug-in work is done for a composition that cannot be
            // written. The message names the first array by node name, then slot.
            if (!self.arrays.empty()) {
              const auto& where = self.arrays.begin()->first;
              throw py::value_error("node \"" + where.first + "\": its " + vorn::kInputKeys[where.second] +
                                    " is an array, which a composition file cannot hold: give it a file or \"@NODE\"");
            }
            vorn::RenderOptions o;
            o.quiet = true;
            // Planned exactly as for a render but not rendered. What is written is the plan's
            // `saved` composition, not `self.comp`.
            vorn::CompPlan plan = Plan(self, self.comp, o, vorn::CompInMemory{});
            std::string e;
            if (!vorn::SaveComp(path.string(), plan.saved, &e)) throw Error(e);
          },
          py::arg("path"),
          R"(Writes the composition file `vorn render --comp` reads, after the checks a render
makes; nodes with array inputs cannot be saved.)")
      .def_property_readonly(
          "nodes",
          [](const CompObject& self) {
            // Built anew at each access, so editing the returned dicts does not change the
            // composition. Array inputs are the stored arrays themselves, not copies.
            py::dict d;
            for (const vorn::CompNode& n : self.comp.nodes) {
              py::dict node, ins;
              node["plugin"] = n.plugin;
              for (int s = 0; s < vorn::kImageInputs; ++s) {
                // `supplied` is tested first because such a slot also holds the placeholder text.
                // Slots with no input are left out.
                if (n.supplied[s]) ins[vorn::kInputKeys[s]] = self.arrays.at({n.name, s});
                else if (!n.inputs[s].empty()) ins[vorn::kInputKeys[s]] = n.inputs[s];
              }
              node["inputs"] = ins;
              node["output"] = n.output;
              node["controls"] = JsonToPython(n.controls);
              d[py::str(n.name)] = node;
            }
            return d;
          },
          "The nodes by name, in order: each a dict of plugin, inputs, output and controls (by label, in host units).")
      .def_property_readonly("times", [](const CompObject& self) { return self.comp.times; },
                             "The frames render_sequence renders by default.")
      .def_property_readonly("fps", [](const CompObject& self) { return self.comp.fps; }, "The host's frame rate.")
      .def_property_readonly("fast", [](const CompObject& self) { return self.comp.fast; }, "Fast quality.")
      .def("__repr__", [](const CompObject& self) { return "<vorn.Comp " + NodeNames(self.comp) + ">"; });

  m.def(
      "read_comp",
      [](const fs::path& path, const std::optional<std::vector<fs::path>>& plugins) {
        CompObject c;
        c.pluginPath = SearchPath(plugins);
        std::string e;
        auto loaded = vorn::LoadComp(path.string(), &e);
        if (!loaded) throw Error(e);
        // `arrays` stays empty, which fits: a composition file cannot hold array inputs.
        c.comp = std::move(*loaded);
        return c;
      },
      py::arg("path"), py::arg("plugins") = py::none(),
      R"(Reads a composition file (vorn render --save-comp), or a flow as a composition of one
node. Its plug-ins are found by name on the plug-in path when it renders; a file never names
a library path.)");
}

}  // namespace vornpy
