/*
 * Turns a composition, read from a file or built from a chained command line, into rendered
 * frames. PlanComp checks the node graph, configures each operator once and leaves a job whose
 * nodes stand in dependency order, beside a composition that can be saved again. RunComp then
 * gives the workers their own operators, loaded from the planned streams by StartCompOperators,
 * and EvaluateCompFrame renders one frame at a time through callbacks for input, output and
 * stopping. Compositions with raw frames share the planning and the evaluation, but run under
 * RunRender as its renderer. Whoever starts operators must also end them.
 */
#include "comp_render.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>

#include "catalogue.h"
#include "control_values.h"
#include "host_controls.h"
#include "image_io.h"
#include "presets.h"
#include "render_support.h"
#include "text.h"

namespace fs = std::filesystem;

namespace vorn {

namespace {

// Upper limit for --jobs on both render paths: a request for 1000 gives 256 workers, each with a
// full set of operators.
constexpr int kMaxWorkers = 256;
// Indexed by slot, as CompNode::inputs and kInputKeys are, so the three orders must agree: slot 1
// is "input2" in a file and kInput2Id to the operator.
constexpr uint32_t kInputIds[kImageInputs] = {vornhost::kMainInputId, vornhost::kInput2Id, vornhost::kInput3Id};

std::string Named(const CompNode& n) { return "node \"" + n.name + "\": "; }
std::string InputWord(int slot) { return slot == 0 ? "main input" : kInputKeys[slot]; }

// The values of every control, to tell which ones a composition's named values changed.
std::map<std::string, std::vector<Animatable>> Snapshot(Operator* op) {
  // Components are copied in the order ListControls gives, and controls that share a label are
  // appended to one list, so two snapshots can be compared component by component.
  std::map<std::string, std::vector<Animatable>> out;
  for (const Control& c : ListControls(op)) {
    // Controls of unknown kind are left out, so a change to one is never reported as a difference.
    if (c.kind == ControlKind::Unknown) continue;
    for (Animatable* a : ControlComponents(c)) out[c.label].push_back(*a);
  }
  return out;
}

// Once a component has keys its constant no longer counts: equal keys match even with constants 1
// and 2, while two components without keys differ by the same constants.
bool SameValues(const std::vector<Animatable>& a, const std::vector<Animatable>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].keys != b[i].keys || (a[i].keys.empty() && a[i].constant != b[i].constant)) return false;
  return true;
}

// The node's operator as the composition configures it: the saved stream (when it is of the
// plug-in's version), then the named values, then --set and --key.
int BuildOperator(CompNode& n, vornhost::Plugin* plugin, CompPlan* plan, vornhost::OperatorPtr* out, std::string* error) {
  auto usage = [&](const std::string& m) {
    *error = Named(n) + m;
    return kExitUsage;
  };
  const uint32_t version = plugin->registry()->Version();
  // The version matters only where there is a stream to load. A node with named values alone is
  // applied to whatever version of the plug-in was found.
  if (n.version && *n.version != version && !n.stream.empty()) {
    const std::string what = "saved by plug-in version " + Hex(*n.version) + ", but " + plugin->deliverable() + " is version " + Hex(version);
    // Without named values the stream is all there is.
    if (n.controls.empty()) return usage(what);
    plan->warnings.push_back(Named(n) + what + ": its saved operator is not used, its named values are");
    // An empty stream makes the code below start from a default operator and also skips the
    // comparison with the saved values, which would be meaningless here.
    n.stream.clear();
  }
  std::string e;
  vornhost::OperatorPtr op = n.stream.empty() ? vornhost::CreateOperator(plugin->registry(), &e)
                                              : vornhost::LoadOperator(plugin->registry(), n.stream, &e);
  if (!op) return usage(e);
  // Has to be taken before ApplyControlValues, which changes this same operator. Without a stream
  // there is nothing for the named values to disagree with, so it stays empty.
  const auto before = n.stream.empty() ? std::map<std::string, std::vector<Animatable>>() : Snapshot(op.get());
  if (std::string ce = ApplyControlValues(op.get(), n.controls); !ce.empty()) {
    // Tells the caller why the values were refused: a label that no control answers to is reported
    // as Missing, and otherwise the fault stays what PlanComp had set.
    const std::vector<Control> controls = ListControls(op.get());
    for (const auto& entry : n.controls.items())
      if (!FindControl(controls, entry.key())) plan->fault = CompFault::Missing;
    return usage(ce);
  }
  if (!n.stream.empty()) {
    // Where an edit made the two disagree, the named values are the truth.
    std::string changed;
    // The lookup with at() relies on the labels staying the same when values are applied; only the
    // values under them may change.
    for (const auto& [label, values] : Snapshot(op.get()))
      if (!SameValues(values, before.at(label))) changed += (changed.empty() ? "\"" : ", \"") + label + "\"";
    if (!changed.empty())
      plan->notes.push_back(Named(n) + "its named values differ from its saved operator (" + changed + "); the named values are used");
  }
  // The preset goes on after the named values and before --set and --key, so an option given on
  // the command line has the last word over both.
  if (!n.preset.empty())
    if (std::string pe = ApplyPresetBeforeOptions(op.get(), *plugin, n.preset, n.sets, n.keys); !pe.empty()) return usage(pe);
  if (std::string ce = ApplyControls(op.get(), n.sets, n.keys); !ce.empty()) return usage(ce);
  *out = std::move(op);
  return 0;
}

}  // namespace

// Resolves "@name" links to node indices and sorts the nodes so that each comes after the ones it
// takes pictures from. With node 0 linking "@b" and node 1 named "b", the order is 1, 0 and
// links[0][0] is 1. Both results are written only on success. A failure returns kExitUsage with
// the message in `error`; `fault` may be null and is touched only for a link to an unknown name.
int CheckCompGraph(const std::vector<CompNode>& nodes, std::vector<size_t>* orderOut,
                   std::vector<std::array<int, kImageInputs>>* linksOut, std::string* error, CompFault* fault) {
  auto usage = [&](const std::string& m) {
    *error = m;
    return kExitUsage;
  };
  auto missing = [&](const std::string& m) {
    if (fault) *fault = CompFault::Missing;
    return usage(m);
  };
  // Names and links.
  std::map<std::string, size_t> byName;
  std::string names;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!ValidNodeName(nodes[i].name))
      return usage("node " + std::to_string(i + 1) + ": \"" + nodes[i].name +
                   "\" is not a node name (letters, digits, '_', '.' and '-', at most 64)");
    // emplace leaves the first entry in place and reports the clash, so a link can never be
    // ambiguous.
    if (!byName.emplace(nodes[i].name, i).second) return usage("two nodes are named \"" + nodes[i].name + "\"");
    names += (names.empty() ? "" : ", ") + nodes[i].name;
  }
  std::vector<std::array<int, kImageInputs>> links(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i)
    for (int s = 0; s < kImageInputs; ++s) {
      // -1 stands for every input that is not a link, whether a file, a pattern or nothing;
      // callers test for >= 0.
      links[i][s] = -1;
      const std::string& in = nodes[i].inputs[s];
      if (!IsLink(in)) continue;
      const auto it = byName.find(in.substr(1));
      if (it == byName.end())
        return missing(Named(nodes[i]) + "its " + InputWord(s) + " links \"" + in + "\", but no node is named \"" + in.substr(1) +
                       "\" (nodes: " + names + ")");
      links[i][s] = static_cast<int>(it->second);
    }

  // Dependency order; a cycle is named node by node.
  std::vector<int> state(nodes.size(), 0);  // 0 unseen, 1 on the path, 2 done
  std::vector<size_t> order, path;
  std::string cycle;
  // Depth-first walk along the inputs. It returns false as soon as a cycle is found, and the
  // callers up the stack pass that on without undoing `path` or `state`, which are not used again.
  std::function<bool(size_t)> visit = [&](size_t i) {
    if (state[i] == 2) return true;
    if (state[i] == 1) {
      // The cycle is the part of the path from the earlier visit onwards, so nodes that merely
      // lead into it are left out. With the path x, a, b and b linking back to a, the message says
      // that a takes its picture from b and b takes its picture from a.
      const auto from = std::find(path.begin(), path.end(), i);
      std::string says = Named(nodes[i]) + "its inputs form a cycle: ";
      for (auto it = from; it != path.end(); ++it)
        says += (it == from ? "" : ", ") + nodes[*it].name + " takes its picture from " +
                nodes[it + 1 == path.end() ? i : *(it + 1)].name;
      cycle = says;
      return false;
    }
    state[i] = 1;
    path.push_back(i);
    for (int s = 0; s < kImageInputs; ++s)
      if (links[i][s] >= 0 && !visit(static_cast<size_t>(links[i][s]))) return false;
    path.pop_back();
    state[i] = 2;
    // Appending only after all inputs have been visited is what puts providers before their
    // consumers.
    order.push_back(i);
    return true;
  };
  // Each node is tried as a starting point, so parts of the graph that are not connected to each
  // other are ordered and checked for cycles too.
  for (size_t i = 0; i < nodes.size(); ++i)
    if (!visit(i)) return usage(cycle);

  *orderOut = std::move(order);
  *linksOut = std::move(links);
  return 0;
}

// Compares the inputs the operator really has with those the node connects, and returns "" when
// the node can render. An input given for a slot the plug-in lacks is an error, and so is an
// unconnected main input; an unconnected second or third input only adds a warning, and `warnings`
// may be null. A plug-in with no main input passes with that slot empty.
std::string CheckNodeInputs(const CompNode& n, Operator* op, const std::string& deliverable, std::vector<std::string>* warnings) {
  for (int s = 0; s < kImageInputs; ++s) {
    Input* in = vornhost::FindInput(op, kInputIds[s]);
    if (!in && !n.inputs[s].empty())
      return Named(n) + deliverable + " has no " + (s == 0 ? "main" : s == 1 ? "second" : "third") + " image input; its \"" +
             kInputKeys[s] + "\" cannot be connected";
    if (in && n.inputs[s].empty()) {
      if (s == 0) return Named(n) + "its main input (\"" + in->name + "\") is not connected: link a node or give a file";
      if (warnings) warnings->push_back(Named(n) + "\"" + in->name + "\" (" + kInputKeys[s] + ") is not connected; rendering without it");
    }
  }
  return "";
}

// Checks everything that can be checked before rendering and fills `plan`. `comp` is taken by
// value because outputs and streams are changed on the way. With `memory` null the nodes write
// files; otherwise the caller takes the pictures itself and no output file is planned or checked.
int PlanComp(const std::vector<std::string>& pluginPath, Comp comp, const RenderOptions& given, CompPlan* plan, std::string* error,
             const CompInMemory* memory) {
  // The kind of failure assumed unless a later step names a narrower one, so a plain usage()
  // return needs nothing more. It becomes None only at the very end, once planning has succeeded.
  plan->fault = CompFault::Usage;
  // The command line's picture options, else the composition's.
  RenderOptions o = given;
  TakeSavedPictures(&o, comp.pictures);
  auto usage = [&](const std::string& m) {
    *error = m;
    return kExitUsage;
  };
  auto missing = [&](const std::string& m) {
    plan->fault = CompFault::Missing;
    return usage(m);
  };
  const float fps = o.fpsGiven ? o.fps : comp.fps;
  // Written as a negated comparison so that NaN is refused along with zero and negative rates;
  // infinity needs the second test.
  if (!(fps > 0) || !std::isfinite(fps)) return usage("--fps must be above 0");
  if (o.jobs < 1) return usage("--jobs must be at least 1");
  if (o.maxPixels < 1) return usage("--max-pixels must be at least 1");
  std::vector<CompNode>& nodes = comp.nodes;
  if (nodes.empty()) return usage("the composition has no nodes");
  std::string ce;
  const auto colour = PlanColour(o, &ce);
  if (!colour) return usage(ce);
  // Raw frames are handed in and taken by the caller (vorn render's pipe mode).
  for (const CompNode& n : nodes) {
    // RenderCompPipe marks its raw inputs as supplied and clears the raw output before it plans,
    // so its compositions pass these two checks.
    for (int s = 0; s < kImageInputs; ++s)
      if (n.inputs[s] == kPipe && !n.supplied[s])
        return usage(Named(n) + "raw frames on standard input (-i -) need --pipe WIDTHxHEIGHT");
    if (n.output == kPipe) return usage(Named(n) + "-o - writes one node's frames: give no other output");
  }

  std::vector<size_t> order;
  std::vector<std::array<int, kImageInputs>> links;
  if (const int rc = CheckCompGraph(nodes, &order, &links, error, &plan->fault); rc != 0) return rc;

  // Plug-ins and operators.
  std::vector<std::vector<uint8_t>> streams(nodes.size());
  // Filled with one entry per node in the same order as `nodes`, including nodes that are not
  // rendered; later steps and RenderCompPipe index it that way.
  plan->saved = Comp();
  for (size_t i = 0; i < nodes.size(); ++i) {
    CompNode& n = nodes[i];
    // Already set for a plug-in named on the command line, where ChainComp resolved it and a path
    // was allowed. Names from a file go through the search below.
    std::shared_ptr<vornhost::Plugin> plugin = n.loaded;
    if (!plugin) {
      std::string e;
      plugin = ResolvePluginByName(n.plugin, pluginPath, &e);
      // A path is refused, never passed over for the ID.
      if (!plugin && !n.pluginId.empty() && !NamesAPluginFile(n.plugin)) plugin = ResolvePluginByName(n.pluginId, pluginPath, &e);
      if (!plugin) {
        plan->fault = CompFault::Plugin;
        return usage(Named(n) + e);
      }
    }
    // Keeps the plug-ins loaded for as long as the plan lives. The job's nodes hold only raw
    // pointers to them, so the plan must outlive the render.
    plan->plugins.push_back(plugin);
    vornhost::OperatorPtr op;
    if (const int rc = BuildOperator(n, plugin.get(), plan, &op, error); rc != 0) return rc;
    if (std::string ie = CheckNodeInputs(n, op.get(), plugin->deliverable(), &plan->warnings); !ie.empty()) return usage(ie);
    std::string e;
    // The configured operator is turned into bytes because the workers cannot share it:
    // StartCompOperators loads a separate copy from this stream for each of them. A failure here
    // returns 1, not the usage code.
    if (!vornhost::SaveOperator(op.get(), &streams[i], &e)) {
      plan->fault = CompFault::Plugin;
      *error = Named(n) + e;
      return 1;
    }
    // Describes the operator as it was built, not the entry as it was read. Preset, --set and
    // --key are already part of the controls and the stream, and the version is the loaded
    // plug-in's, which is the one that wrote this stream.
    CompNode saved;
    saved.name = n.name;
    saved.plugin = plugin->deliverable();
    saved.pluginId = plugin->registry()->String(kRegId);
    saved.version = plugin->registry()->Version();
    for (int s = 0; s < kImageInputs; ++s) saved.inputs[s] = n.inputs[s];
    saved.controls = ControlValues(op.get());
    saved.stream = streams[i];
    plan->saved.nodes.push_back(std::move(saved));
  }

  // Times, and the outputs for them.
  CompJob& job = plan->job;
  std::string e;
  if (!PlanTimes(o, comp.times, comp.range, &job.times, &job.range, &e, memory && memory->pipeIn ? &job.untilEnd : nullptr))
    return usage(e);
  std::vector<size_t> outputs;
  for (size_t i = 0; i < nodes.size(); ++i)
    if (!nodes[i].output.empty()) outputs.push_back(i);
  // A caller that takes pictures in memory gets the nodes it names, in place of those with an
  // "output". If it names none, the nodes with an "output" are taken, and if there are none of
  // those either, every node that no other node links to.
  if (memory) {
    if (!memory->outputs.empty()) outputs.clear();
    for (const std::string& name : memory->outputs) {
      const auto it = std::find_if(nodes.begin(), nodes.end(), [&](const CompNode& n) { return n.name == name; });
      if (it == nodes.end()) {
        std::string names;
        for (const CompNode& n : nodes) names += (names.empty() ? "" : ", ") + n.name;
        return missing("no node is named \"" + name + "\" (nodes: " + names + ")");
      }
      const size_t i = static_cast<size_t>(it - nodes.begin());
      // A name given twice is taken once.
      if (std::find(outputs.begin(), outputs.end(), i) == outputs.end()) outputs.push_back(i);
    }
    if (outputs.empty()) {
      // With b and c both linking a, only a is marked as linked, so b and c become the outputs.
      std::vector<bool> linked(nodes.size(), false);
      for (const auto& l : links)
        for (int from : l)
          if (from >= 0) linked[static_cast<size_t>(from)] = true;
      for (size_t i = 0; i < nodes.size(); ++i)
        if (!linked[i]) outputs.push_back(i);
    }
  } else {
    if (!o.output.empty()) {
      if (outputs.size() > 1)
        return usage("-o replaces the output of a composition with one output node; this one has " + std::to_string(outputs.size()) +
                     ": give each node its \"output\" in the file");
      // The last node in dependency order: nothing can take its picture, or the node taking it
      // would come later still.
      if (outputs.empty()) outputs.push_back(order.back());
      nodes[outputs[0]].output = o.output;
    }
    if (outputs.empty()) return usage("no node writes a file: give a node an \"output\" (on the command line, -o after its plug-in)");
    std::map<std::string, size_t> targets;
    for (size_t i : outputs) {
      if (std::string oe = CheckOutputPattern(nodes[i].output, job.times); !oe.empty()) return usage(Named(nodes[i]) + oe);
      // Made absolute and normalised so that different spellings of one file collide: "x/../a.png"
      // and "a.png" are the same target. The comparison is on text only; links in the file system
      // are not followed.
      const std::string target = fs::absolute(nodes[i].output).lexically_normal().string();
      if (const auto [it, fresh] = targets.emplace(target, i); !fresh)
        return usage(Named(nodes[i]) + "writes \"" + nodes[i].output + "\", as node \"" + nodes[it->second].name + "\" does");
    }
  }
  // Done after -o has replaced an output, so that a saved composition records the file really
  // written.
  for (size_t i = 0; i < nodes.size(); ++i) plan->saved.nodes[i].output = nodes[i].output;

  // Only what an output needs is rendered.
  std::vector<bool> isOutput(nodes.size(), false), used(nodes.size(), false);
  for (size_t i : outputs) isOutput[i] = true;
  // Walking the order backwards meets each node after all its consumers, so one pass is enough:
  // with a feeding b, b feeding c and c an output, c marks b and then b marks a.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const size_t i = *it;
    if (isOutput[i]) used[i] = true;
    if (!used[i]) continue;
    for (int s = 0; s < kImageInputs; ++s)
      if (links[i][s] >= 0) used[static_cast<size_t>(links[i][s])] = true;
  }
  // A caller that names the outputs it takes means to leave the rest out.
  for (size_t i = 0; i < nodes.size(); ++i)
    if (!used[i] && !(memory && !memory->outputs.empty()))
      plan->warnings.push_back(Named(nodes[i]) + "its picture goes to no node and no file; it is not rendered");

  // The first frame's files must be readable before anything is rendered, and a movie must
  // hold every frame asked for.
  std::vector<std::array<vornio::PictureInfo, kImageInputs>> infos(nodes.size());
  // Fills `infos` for the files that will be read. Links, supplied inputs and unused nodes keep a
  // default entry, and an unused node's missing file does not stop the render.
  for (size_t i : order)
    for (int s = 0; s < kImageInputs; ++s)
      if (used[i] && !nodes[i].inputs[s].empty() && links[i][s] < 0 && !nodes[i].supplied[s])
        if (const std::string ie = CheckInput(nodes[i].inputs[s], job.times, o, colour, &infos[i][s]); !ie.empty()) {
          plan->fault = CompFault::File;
          return usage(Named(nodes[i]) + ie);
        }
  // An output is written as the file its main inputs lead back to would be (depth, colour
  // space), as a render of each node through files of that format gives.
  const long long first = job.times.empty() ? 0 : static_cast<long long>(job.times[0]);
  const vornio::WriteOptions writing = PlanWriting(o, colour);
  std::vector<int> sourceOf(nodes.size(), -1);
  for (size_t i : outputs) {
    if (memory) break;  // nothing is written
    // Follows main inputs back to the node where the chain starts: if c takes from b and b from a,
    // and a reads a file, the source of c is a. If that first node has no main input, sourceOf
    // stays -1 and the output has no file to be written like.
    size_t from = i;
    while (links[from][0] >= 0) from = static_cast<size_t>(links[from][0]);  // no cycles by now
    vornio::WriteOptions w = writing;
    if (!nodes[from].inputs[0].empty()) {
      sourceOf[i] = static_cast<int>(from);
      // Points into the local `infos`, so it is good for this check only. The job gets `writing`
      // without it, and RunComp sets the source anew for each frame.
      w.source = &infos[from][0];
    }
    if (const std::string why = vornio::CheckOutput(ExpandFramePattern(nodes[i].output, first), w); !why.empty())
      return usage(Named(nodes[i]) + why);
  }

  // Position of each node among those rendered, or -1. With the order 2, 0, 1 and node 0 unused,
  // it ends as {-1, 1, 0}. Since the loop follows the dependency order, the index of a linked node
  // is known before it is needed.
  std::vector<int> jobIndex(nodes.size(), -1);
  for (size_t i : order) {
    if (!used[i]) continue;
    jobIndex[i] = static_cast<int>(job.nodes.size());
    CompJobNode jn;
    jn.name = nodes[i].name;
    jn.plugin = plan->plugins[i].get();
    jn.stream = streams[i];
    for (int s = 0; s < kImageInputs; ++s) {
      if (links[i][s] >= 0) {
        jn.link[s] = jobIndex[static_cast<size_t>(links[i][s])];
        // job.nodes.size() is the index the node being built is about to get. Consumers are added
        // in rising order and each overwrites the value, so the last one stays: a node taken by
        // nodes 5 and 7 ends with 7.
        job.nodes[static_cast<size_t>(jn.link[s])].lastUse = job.nodes.size();
      } else if (nodes[i].supplied[s]) {
        jn.supplied[s] = true;
      } else {
        jn.file[s] = nodes[i].inputs[s];
        jn.movie[s] = infos[i][s].movieFrames > 0;
      }
    }
    // Either a file is written or the caller takes the picture, never both: without `memory` the
    // output pattern is set, and with it `taken` marks the node.
    if (!memory) jn.output = nodes[i].output;
    jn.taken = memory && isOutput[i];
    jn.write = writing;
    // The source lies upstream of this node, so it is rendered too and already has its index.
    if (sourceOf[i] >= 0) jn.source = jobIndex[static_cast<size_t>(sourceOf[i])];
    // Starts at the node's own index, meaning that nobody takes the picture. Later consumers raise
    // it.
    jn.lastUse = job.nodes.size();
    job.nodes.push_back(std::move(jn));
  }
  {
    // The assignment below replaces the whole RenderSettings part of the job, so the times and
    // range planned earlier have to travel through `settings` or they would be lost.
    RenderSettings settings = PlanSettings(o, colour);
    settings.times = std::move(job.times);
    settings.range = job.range;
    settings.fast = o.fast || comp.fast;
    settings.fps = fps;
    static_cast<RenderSettings&>(job) = std::move(settings);
  }
  plan->fault = CompFault::None;

  Comp& saved = plan->saved;
  saved.times = job.times;
  // The range is saved only where it differs from the one a composition without a range stands
  // for. Times 0, 5 and 10 give a usual range of 0 to 10 in steps of 1, and a planned range equal
  // to that is left out. With no times, `last` stays 0.
  long long last = 0;
  for (double t : job.times) last = std::max(last, static_cast<long long>(t));
  const TimeRange usual{0, static_cast<double>(last), 1};
  if (job.range.start != usual.start || job.range.end != usual.end || job.range.step != usual.step) saved.range = job.range;
  saved.fps = fps;
  saved.fast = job.fast;
  saved.pictures = PicturesOf(o);
  return 0;
}

// Makes one set of running operators, with ops[i] belonging to job.nodes[i]. On success the caller
// owes each of them an OnEndRender. On failure those already started are ended here and `ops` is
// empty, so the caller has nothing to undo.
bool StartCompOperators(const CompJob& job, std::vector<vornhost::OperatorPtr>* ops, std::string* error) {
  ops->clear();
  for (const CompJobNode& n : job.nodes) {
    std::string e;
    auto op = vornhost::LoadOperator(n.plugin->registry(), n.stream, &e);
    if (!op) {
      for (auto& started : *ops) started->OnEndRender();
      ops->clear();
      *error = "node \"" + n.name + "\": cannot create the operator: " + e;
      return false;
    }
    *op->timeRange = job.range;
    RenderMessage msg{job.range.start, job.range.end};
    op->OnStartRender(&msg);
    ops->push_back(std::move(op));
  }
  return true;
}

// Renders all nodes for one time, in job order, so that a linked picture exists before it is asked
// for. `ops` must come from StartCompOperators for the same job, and belongs to one caller at a
// time. `error` is set for Failed, not for Stopped.
FrameEnd EvaluateCompFrame(const CompJob& job, const std::vector<vornhost::OperatorPtr>& ops, double t, const CompFrameIO& io,
                           std::string* error) {
  const size_t count = job.nodes.size();
  // Holds each picture from its render until its last use, so a long chain does not keep all its
  // pictures in memory at once.
  std::vector<std::shared_ptr<const Image>> pictures(count);
  for (size_t i = 0; i < count; ++i) {
    if (io.stopped()) return FrameEnd::Stopped;
    const CompJobNode& n = job.nodes[i];
    auto fail = [&](const std::string& e) {
      *error = "node \"" + n.name + "\": " + e;
      return FrameEnd::Failed;
    };
    // Owns the pictures that come from files or the caller until this node has rendered, since
    // `in` holds plain pointers. Linked pictures are owned by `pictures`.
    std::shared_ptr<const Image> given[kImageInputs];
    const Image* in[kImageInputs] = {};
    std::string e;
    for (int s = 0; s < kImageInputs; ++s) {
      if (n.link[s] >= 0) {
        // Still there, because a picture is dropped only after the node numbered by its lastUse
        // has rendered, and this node comes no later than that.
        in[s] = pictures[static_cast<size_t>(n.link[s])].get();
      } else if (!n.file[s].empty() || n.supplied[s]) {
        given[s] = io.input(i, s, &e);
        if (!given[s]) return fail(e);
        in[s] = given[s].get();
      }
    }
    // The host hands inputs to effects as mutable pointers; effects only read them.
    std::shared_ptr<const Image> out = vornhost::Render(ops[i].get(), t, job.fast, const_cast<Image*>(in[0]),
                                                        const_cast<Image*>(in[1]), const_cast<Image*>(in[2]));
    if (io.stopped()) return FrameEnd::Stopped;  // a stopped render is not a finished frame
    if (!out) return fail("the plug-in delivered no image for frame " + std::to_string(static_cast<long long>(t)));
    // The callback receives the shared pointer and may keep it, which lets a caller hold the
    // picture after it has been dropped here.
    if (!io.output(i, out, &e)) return fail(e);
    // Stored under the node's index, where later links look for it. If this node takes one picture
    // in two slots, the loop below resets it twice, and the second time does nothing.
    pictures[i] = std::move(out);
    // A picture goes as soon as the last node that takes it has rendered.
    for (int s = 0; s < kImageInputs; ++s)
      if (n.link[s] >= 0 && job.nodes[static_cast<size_t>(n.link[s])].lastUse == i) pictures[static_cast<size_t>(n.link[s])].reset();
    // True for a node that no later node takes, an end of the graph.
    if (n.lastUse == i) pictures[i].reset();
  }
  return FrameEnd::Done;
}

// Renders the job's times to files, spreading the frames over the workers. A failure in any frame
// is recorded in `run`, and the operators are ended in every case before the result is returned.
int RunComp(const CompJob& job, std::string* error, RenderCounts* counts) {
  InputFiles files(job.maxPixels, job.colour, job.colorspaceIn, job.dither);
  RenderRun run(job.times.size(), !job.quiet);
  auto fail = [&](const std::string& e) { run.Fail(e); };
  struct Worker {
    std::vector<vornhost::OperatorPtr> ops;  // one per node
    // What AddLiveOperator returned for the operator at the same index in `ops`;
    // RemoveLiveOperator needs it back.
    std::vector<int> slots;
  };
  const size_t count = job.nodes.size();
  std::vector<Worker> workers(static_cast<size_t>(std::clamp(job.jobs, 1, kMaxWorkers)));
  // A node whose pictures depend on the renders before renders a kept frame too, unwritten,
  // so that the frames after it are the ones a whole render gives.
  bool history = false;
  // One node with the flag is enough: the whole graph is then rendered for kept frames as well.
  for (const CompJobNode& n : job.nodes)
    history = history || (vornhost::ReadPluginFlags(n.plugin->path()) & vornhost::kPluginRenderHistory) != 0;

  auto renderFrame = [&](Worker& w, size_t index) {
    if (run.Stopping()) return;
    const double t = job.times[index];
    const long long frame = static_cast<long long>(t);
    std::vector<std::string> targets(count);
    // Tracked per output as well as for the whole frame. If one of two files is complete, the
    // frame is rendered but only the other file is written.
    std::vector<bool> done(count, false);
    bool all = true;
    for (size_t i = 0; i < count; ++i) {
      if (job.nodes[i].output.empty()) continue;
      targets[i] = ExpandFramePattern(job.nodes[i].output, frame);
      // Only a frame that reads to the end is finished: an empty or cut-off file is rendered again.
      done[i] = job.skipExisting && vornio::FrameComplete(targets[i]);
      all = all && done[i];
    }
    // The second test covers a job where no node has an output: the loop then leaves `all` true,
    // although skipping was not asked for.
    const bool keep = all && job.skipExisting;
    const auto kept = [&] {
      if (job.logFrames) {
        std::string files;
        for (const std::string& target : targets)
          if (!target.empty()) files += (files.empty() ? "" : ", ") + target;
        std::fprintf(stderr, "frame %lld: kept %s\n", frame, files.c_str());
      }
      run.Kept();
    };
    // With history the frame goes on to be rendered. Every output is already marked as done, so
    // the output callback writes nothing and the frame is still counted as kept.
    if (keep && !history) return kept();
    // Operators are made at the worker's first frame that needs rendering, on the thread that will
    // use them. A worker that only keeps frames never starts any.
    if (w.ops.empty()) {
      std::string e;
      if (!StartCompOperators(job, &w.ops, &e)) return fail(e);
      for (const auto& op : w.ops) w.slots.push_back(AddLiveOperator(op.get()));
    }
    const auto started = std::chrono::steady_clock::now();
    // Holds each main input file until the frame is finished. An output further down may still
    // need its info after the node that read it has rendered.
    std::vector<std::shared_ptr<const Picture>> mainFiles(count);  // what outputs are written like
    std::string wrote;
    CompFrameIO io;
    io.input = [&](size_t i, int s, std::string* e) -> std::shared_ptr<const Image> {
      const CompJobNode& n = job.nodes[i];
      std::shared_ptr<const Picture> file = files.Get(n.file[s], n.movie[s], frame, e);
      if (!file) return nullptr;
      if (s == 0) mainFiles[i] = file;
      // Shares ownership of the whole Picture while pointing at its image, so the file's data
      // stays alive for as long as the image is in use.
      return std::shared_ptr<const Image>(file, file->image.get());
    };
    io.output = [&](size_t i, const std::shared_ptr<const Image>& out, std::string* e) {
      // Returning true without writing is not a failure; it lets the evaluation go on for nodes
      // without an output and for files that are already complete.
      if (targets[i].empty() || done[i]) return true;
      const CompJobNode& n = job.nodes[i];
      vornio::WriteOptions written = n.write;
      // The source node comes earlier in the job, so its main file was read during this same
      // frame. Without a source the pointer is null and the writer gets nothing to imitate.
      const Picture* like = n.source >= 0 ? mainFiles[static_cast<size_t>(n.source)].get() : nullptr;
      written.source = like ? &like->info : nullptr;
      written.dither = job.dither;
      // Taken from the frame number, so the seed does not depend on which worker renders the frame
      // or when.
      written.seed = frame;
      if (!vornio::WriteImage(targets[i], *out, e, written)) return false;
      wrote += (wrote.empty() ? "" : ", ") + targets[i];
      return true;
    };
    io.stopped = [&] { return run.Stopping(); };
    std::string e;
    const FrameEnd end = EvaluateCompFrame(job, w.ops, t, io, &e);
    if (end == FrameEnd::Failed) return fail(e);
    if (end == FrameEnd::Stopped) return;
    // After a finished frame each file input has been fetched exactly once, and this gives each of
    // them back once.
    for (const CompJobNode& n : job.nodes)
      for (int s = 0; s < kImageInputs; ++s)
        if (!n.file[s].empty()) files.Release(n.file[s], n.movie[s], frame);
    // Another worker may have failed in the meantime; the frame is then not counted.
    if (run.Failed()) return;
    if (keep) return kept();
    if (job.logFrames)
      std::fprintf(stderr, "frame %lld: written %s in %.3f s\n", frame, wrote.c_str(),
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    run.Written();
  };

  // Each worker takes the next frame not yet taken, on its own operators and render batch.
  RunOnWorkers(workers.size(), job.times.size(), [&](size_t w, size_t i) { renderFrame(workers[w], i); });
  // The operators are ended first, then taken off the live list and only then destroyed. A worker
  // that never rendered has both lists empty.
  for (Worker& w : workers) {
    for (size_t i = 0; i < w.ops.size(); ++i) {
      w.ops[i]->OnEndRender();
      RemoveLiveOperator(w.slots[i]);
    }
    w.ops.clear();
  }
  return run.Finish(error, counts);
}

// ---------------------------------------------------------------------------------------
// The command line

std::vector<std::vector<std::string>> SplitChain(int* argc, char** argv) {
  // Cuts the chain off the command line. For "vorn render blur -i a.png --then glow --set x=1",
  // argc drops from 9 to 5 and one group holds glow, --set and x=1. The words in argv stay where
  // they are; only the count changes. Other commands, and a render without --then, are left alone.
  std::vector<std::vector<std::string>> groups;
  if (*argc < 2 || std::string(argv[1]) != "render") return groups;
  int end = *argc;
  for (int i = 2; i < *argc; ++i) {
    if (std::string(argv[i]) == "--then") {
      // Only the first --then marks the end of the head's own words; later ones just open another
      // group.
      if (groups.empty()) end = i;
      groups.emplace_back();
    } else if (!groups.empty()) {
      groups.back().push_back(argv[i]);
    }
  }
  *argc = end;
  return groups;
}

// Turns each group from SplitChain into a ChainNode. Words that are not a node's own go to `rest`,
// so the caller can treat them as options of the whole render. Error messages count from 2 because
// the plug-in before the first --then is node 1.
int ParseChain(ChainOptions* c, std::vector<std::string>* rest, std::string* error) {
  c->then.clear();
  for (size_t g = 0; g < c->groups.size(); ++g) {
    ChainNode n;
    const std::vector<std::string>& group = c->groups[g];
    // The plug-in first, so that a value of the whole render's options is never taken for it.
    if (group.empty() || group[0].empty() || group[0][0] == '-') {
      *error = "--then (node " + std::to_string(g + 2) + "): name the plug-in first: --then PLUGIN [--name NAME] [--set ...] ...";
      return kExitUsage;
    }
    n.plugin = group[0];
    CLI::App app{"a node after --then", "--then"};
    app.add_option("--name", n.name);
    app.add_option("--preset", n.preset);
    app.add_option("--set", n.sets);
    app.add_option("--key", n.keys);
    app.add_option("-i,--input", n.inputs[0]);
    app.add_option("--input2", n.inputs[1]);
    app.add_option("--input3", n.inputs[2]);
    app.add_option("-o,--output", n.output);
    app.allow_extras();  // the whole render's options, wherever they are given
    std::vector<std::string> words = group;
    words[0] = "--then";  // where CLI11 expects the program's name
    // These pointers refer into `words`, which must stay unchanged until the parse is over.
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    try {
      app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
      *error = "--then (node " + std::to_string(g + 2) + "): " + e.what();
      return kExitUsage;
    }
    for (const std::string& w : app.remaining()) rest->push_back(w);
    c->then.push_back(std::move(n));
  }
  return 0;
}

namespace {

// The composition a chain on the command line describes: the first node from vorn render's
// own options (a plug-in, or a flow), each --then node taking the one before as main input.
int ChainComp(const std::vector<std::string>& pluginPath, const RenderOptions& o, const ChainOptions& c, Comp* comp,
              std::string* error) {
  auto usage = [&](const std::string& m) {
    *error = m;
    return kExitUsage;
  };
  std::vector<ChainNode> chain;
  // The first node is put in the same form as the --then nodes, so one loop handles them all.
  ChainNode head;
  head.plugin = o.plugin;
  head.name = c.name;
  head.preset = o.preset;
  head.inputs[0] = o.input;
  head.inputs[1] = o.input2;
  head.inputs[2] = o.input3;
  head.output = o.output;
  head.sets = o.sets;
  head.keys = o.keys;
  chain.push_back(head);
  chain.insert(chain.end(), c.then.begin(), c.then.end());

  std::string e;
  for (size_t i = 0; i < chain.size(); ++i) {
    const ChainNode& cn = chain[i];
    CompNode n;
    // The flow supplies the whole composition, its times and rate included, and its one node is
    // then edited. Inputs and output from the command line replace the flow's only where they were
    // given.
    if (i == 0 && !o.flow.empty()) {
      if (!o.plugin.empty()) return usage("give either a plug-in or --flow, not both");
      auto flow = LoadFlow(o.flow, &e);
      if (!flow) return usage(e);
      *comp = CompFromFlow(*flow);
      n = comp->nodes[0];
      for (int s = 0; s < kImageInputs; ++s)
        if (!cn.inputs[s].empty()) n.inputs[s] = cn.inputs[s];
      if (!cn.output.empty()) n.output = cn.output;
    } else {
      if (cn.plugin.empty()) return usage("name a plug-in (see 'vorn list'), or give --flow FILE or --comp FILE");
      auto plugin = ResolvePlugin(cn.plugin, pluginPath, &e);
      if (!plugin) return usage(i == 0 ? e : "--then (node " + std::to_string(i + 1) + "): " + e);
      n.plugin = plugin->deliverable();
      n.loaded = std::move(plugin);
      for (int s = 0; s < kImageInputs; ++s) n.inputs[s] = cn.inputs[s];
      n.output = cn.output;
    }
    n.preset = cn.preset;
    n.sets = cn.sets;
    n.keys = cn.keys;
    // Also clears the name a flow brought along; without --name the node is named below like the
    // others.
    n.name = cn.name;
    if (i == 0)
      comp->nodes = {n};
    else
      comp->nodes.push_back(n);
  }
  // Unnamed nodes take their deliverable's name, with their place in the chain where a
  // deliverable comes more than once.
  std::map<std::string, int> uses;
  // Counted before any name is made, so that the first of several equal plug-ins is numbered too.
  // Blur, glow and blur become "blur-1", "glow" and "blur-3" if NodeNameFor leaves those names as
  // they are.
  for (const CompNode& n : comp->nodes) ++uses[n.plugin];
  for (size_t i = 0; i < comp->nodes.size(); ++i) {
    CompNode& n = comp->nodes[i];
    if (n.name.empty()) n.name = NodeNameFor(n.plugin) + (uses[n.plugin] > 1 ? "-" + std::to_string(i + 1) : "");
    // Needs the name of the node before, which the previous round has settled. An input given
    // explicitly is kept, so a --then node can start from a file or link further back.
    if (i > 0 && n.inputs[0].empty()) n.inputs[0] = "@" + comp->nodes[i - 1].name;
  }
  return 0;
}

}  // namespace

namespace {

// A composition with raw frames: the pictures on standard input go to the nodes' "-" inputs
// (in node order, then input order), and one node's frames go to standard output or its file.
// Read, rendered and written as one plug-in's raw frames are.
int RenderCompPipe(const std::vector<std::string>& pluginPath, Comp comp, const RenderOptions& o, const ChainOptions& c,
                   bool logFrames) {
  std::vector<std::pair<size_t, int>> raw;  // (node, input) of each picture of a raw frame
  std::vector<size_t> outputs;
  for (size_t i = 0; i < comp.nodes.size(); ++i) {
    CompNode& n = comp.nodes[i];
    for (int s = 0; s < kImageInputs; ++s)
      if (n.inputs[s] == kPipe) {
        raw.emplace_back(i, s);
        // Tells PlanComp not to look for a file behind this input and EvaluateCompFrame to ask the
        // callback for it.
        n.supplied[s] = true;
      }
    if (!n.output.empty()) outputs.push_back(i);
  }
  const bool pipeIn = !raw.empty();
  if (raw.size() > 3) return Fail("a raw frame holds at most three pictures; this composition reads " + std::to_string(raw.size()) +
                                  " from standard input", kExitUsage);
  if (outputs.size() != 1)
    return Fail("with raw frames, a composition writes one node's frames; this one has " + std::to_string(outputs.size()) +
                " outputs", kExitUsage);
  CompNode& out = comp.nodes[outputs[0]];
  const bool pipeOut = out.output == kPipe;
  int width = 0, height = 0;
  if (const std::string pe = CheckPipe(o, pipeIn, pipeOut, &width, &height); !pe.empty()) return Fail(pe, kExitUsage);
  if (!c.saveComp.empty()) return Fail("--save-comp: a composition names files, so it cannot record -i - or -o -", kExitUsage);
  // Kept as a copy because `comp` is moved into PlanComp below, and `out` refers into it. Clearing
  // the node's output and naming the node in `memory` makes the plan hand its picture over instead
  // of writing it.
  const std::string target = out.output;
  out.output.clear();
  CompInMemory memory;
  memory.outputs = {out.name};
  memory.pipeIn = pipeIn;
  CompPlan plan;
  std::string e;
  if (const int rc = PlanComp(pluginPath, std::move(comp), o, &plan, &e, &memory); rc != 0) return Fail(e, rc);
  // PlanComp checks no output files when the pictures are taken in memory, so the pattern and the
  // first file's name are checked here. The saved nodes have the order of the original ones, so
  // the index still fits.
  if (!pipeOut) {
    if (const std::string oe = CheckOutputPattern(target, plan.job.times, plan.job.untilEnd); !oe.empty())
      return Fail(Named(plan.saved.nodes[outputs[0]]) + oe, kExitUsage);
    const long long first = plan.job.times.empty() ? 0 : static_cast<long long>(plan.job.times[0]);
    if (const std::string why = vornio::CheckOutput(ExpandFramePattern(target, first), PlanWriting(o, plan.job.colour)); !why.empty())
      return Fail(Named(plan.saved.nodes[outputs[0]]) + why, kExitUsage);
  }
  for (const std::string& w : plan.warnings) Warn(w);
  for (const std::string& n : plan.notes) std::cerr << "vorn: note: " << n << "\n";
  const CompJob& cj = plan.job;

  RenderJob job;
  static_cast<RenderSettings&>(job) = cj;
  job.logFrames = logFrames;
  // These describe the raw frame, not a node's slots: two raw pictures that feed the main inputs
  // of two nodes still arrive as input and input2.
  job.input = pipeIn ? kPipe : "";
  job.input2 = raw.size() > 1 ? kPipe : "";
  job.input3 = raw.size() > 2 ? kPipe : "";
  job.output = target;
  job.pipeWidth = width;
  job.pipeHeight = height;
  job.untilEnd = cj.untilEnd;
  // Exactly one job node is taken, as `memory` names a single output. Its write options are the
  // ones used for the frames.
  size_t taken = 0;
  for (size_t i = 0; i < cj.nodes.size(); ++i) {
    if (cj.nodes[i].taken) taken = i;
    job.history = job.history || (vornhost::ReadPluginFlags(cj.nodes[i].plugin->path()) & vornhost::kPluginRenderHistory) != 0;
  }
  job.write = cj.nodes[taken].write;
  // Which picture of the raw frame each job node's supplied input takes.
  std::map<std::pair<std::string, int>, int> rawOf;
  // Keyed by node name and slot because the job's nodes are in dependency order and may be fewer,
  // so indices do not carry over. If node 0 reads raw frames as main input and input2 and node 2
  // as main input, they take pictures 0, 1 and 2.
  for (size_t k = 0; k < raw.size(); ++k) rawOf[{plan.saved.nodes[raw[k].first].name, raw[k].second}] = static_cast<int>(k);

  InputFiles files(cj.maxPixels, cj.colour, cj.colorspaceIn, cj.dither);
  struct Ops {
    std::vector<vornhost::OperatorPtr> ops;
    std::vector<int> slots;
  };
  // The renderer's worker number is an index into this, so RunRender must not use more workers
  // than this count.
  std::vector<Ops> workers(static_cast<size_t>(std::clamp(cj.jobs, 1, kMaxWorkers)));
  // Renders one frame of the whole graph as if it were a single plug-in. `in` holds the pictures
  // of the raw frame. Null means the frame failed or was interrupted, and `error` is set only for
  // a failure.
  job.renderer = [&](size_t worker, double t, Image* const in[3], std::string* error) -> std::shared_ptr<const Image> {
    Ops& w = workers[worker];
    if (w.ops.empty()) {
      if (!StartCompOperators(cj, &w.ops, error)) return nullptr;
      for (const auto& op : w.ops) w.slots.push_back(AddLiveOperator(op.get()));
    }
    const long long frame = static_cast<long long>(t);
    std::shared_ptr<const Image> picture;
    CompFrameIO io;
    io.input = [&](size_t n, int s, std::string* why) -> std::shared_ptr<const Image> {
      const CompJobNode& node = cj.nodes[n];
      // A pointer without an owner: the caller of the renderer keeps the raw picture, which must
      // stay alive until the frame is evaluated.
      if (node.supplied[s]) return std::shared_ptr<const Image>(std::shared_ptr<const Image>(), in[rawOf.at({node.name, s})]);
      std::shared_ptr<const Picture> file = files.Get(node.file[s], node.movie[s], frame, why);
      if (!file) return nullptr;
      return std::shared_ptr<const Image>(file, file->image.get());
    };
    io.output = [&](size_t n, const std::shared_ptr<const Image>& p, std::string*) {
      // Holding the shared pointer here keeps the picture after EvaluateCompFrame has dropped its
      // own.
      if (cj.nodes[n].taken) picture = p;
      return true;
    };
    io.stopped = [] { return Interrupted(); };
    const FrameEnd end = EvaluateCompFrame(cj, w.ops, t, io, error);
    for (const CompJobNode& node : cj.nodes)
      for (int s = 0; s < kImageInputs; ++s)
        if (!node.file[s].empty()) files.Release(node.file[s], node.movie[s], frame);
    // The taken node may have delivered its picture before a later node failed or the render was
    // stopped, so the picture alone does not prove a finished frame.
    return end == FrameEnd::Done ? picture : nullptr;
  };

  PVidMode->frameRate = job.fps;
  InstallInterruptHandler();
  RenderCounts counts;
  const int rc = RunRender(job, &e, &counts);
  // Comes before the result is looked at, so the operators are ended after a failed or interrupted
  // render as well.
  for (Ops& w : workers)
    for (size_t i = 0; i < w.ops.size(); ++i) {
      w.ops[i]->OnEndRender();
      RemoveLiveOperator(w.slots[i]);
    }
  if (rc != 0) return Fail(e, rc);
  // Goes to standard error, as standard output may be carrying the frames.
  if (!o.quiet)
    std::cerr << "wrote " << counts.written << (counts.written == 1 ? " frame" : " frames") << " to "
              << (pipeOut ? "standard output" : target) << "\n";
  return 0;
}

}  // namespace

// Gets a composition from --comp or from the command line's chain, sends it to RenderCompPipe if
// any node uses raw frames, and otherwise plans it, saves it if asked and renders it to files. The
// options are copied because -o is moved from them to a node.
int CmdRenderComp(const std::vector<std::string>& pluginPath, const RenderOptions& given, const ChainOptions& c, bool logFrames) {
  RenderOptions o = given;
  std::string e;
  Comp comp;
  if (!o.saveFlow.empty()) return Fail("--save-flow records one plug-in; a composition is saved with --save-comp", kExitUsage);
  if (!c.comp.empty()) {
    if (!o.plugin.empty() || !o.flow.empty()) return Fail("give either --comp, or a plug-in or --flow", kExitUsage);
    if (!c.groups.empty()) return Fail("--then follows a plug-in or --flow; add nodes to the composition file instead", kExitUsage);
    if (!o.input.empty() || !o.input2.empty() || !o.input3.empty() || !o.sets.empty() || !o.keys.empty() || !o.preset.empty() ||
        !c.name.empty())
      return Fail("-i, --input2, --input3, --preset, --set, --key and --name belong to a node: with --comp, edit the composition's "
                  "nodes",
                  kExitUsage);
    auto loaded = LoadComp(c.comp, &e);
    if (!loaded) return Fail(e, kExitUsage);
    comp = std::move(*loaded);
    // Here -o - goes straight to the composition's one output node, or to the last node in the
    // file if none has an output. Any other -o is left for PlanComp to place.
    if (o.output == kPipe) {
      // Raw frames out of the composition's one output node.
      std::vector<CompNode*> outputs;
      for (CompNode& n : comp.nodes)
        if (!n.output.empty()) outputs.push_back(&n);
      if (outputs.size() > 1)
        return Fail("-o - writes one node's frames; this composition has " + std::to_string(outputs.size()) + " outputs", kExitUsage);
      (outputs.empty() ? comp.nodes.back() : *outputs[0]).output = kPipe;
      o.output.clear();
    }
  } else {
    // ChainComp has already given -o to the first node. If it stayed in the options, PlanComp
    // would take it as a replacement for the composition's single output and refuse a chain that
    // has two.
    if (const int rc = ChainComp(pluginPath, o, c, &comp, &e); rc != 0) return Fail(e, rc);
    o.output.clear();  // the first node's
  }
  bool pipe = false;
  for (const CompNode& n : comp.nodes)
    pipe = pipe || n.output == kPipe || std::find(std::begin(n.inputs), std::end(n.inputs), kPipe) != std::end(n.inputs);
  if (pipe) return RenderCompPipe(pluginPath, std::move(comp), o, c, logFrames);
  CompPlan plan;
  if (const int rc = PlanComp(pluginPath, std::move(comp), o, &plan, &e); rc != 0) return Fail(e, rc);
  for (const std::string& w : plan.warnings) Warn(w);
  for (const std::string& n : plan.notes) std::cerr << "vorn: note: " << n << "\n";
  // Saved after the plan has passed its checks and before rendering, so the file is there even if
  // the render fails or is interrupted.
  if (!c.saveComp.empty() && !SaveComp(c.saveComp, plan.saved, &e)) return Fail(e);
  plan.job.logFrames = logFrames;

  // A global setting, so it is made before any worker starts.
  PVidMode->frameRate = plan.job.fps;
  InstallInterruptHandler();
  RenderCounts counts;
  const int rc = RunComp(plan.job, &e, &counts);
  if (rc != 0) return Fail(e, rc);
  if (!o.quiet) {
    // Lists the files for the closing message. A single frame shows its real name, several frames
    // show the pattern.
    std::string outputs;
    for (const CompJobNode& n : plan.job.nodes)
      if (!n.output.empty())
        outputs += (outputs.empty() ? "" : ", ") +
                   (plan.job.times.size() == 1 ? ExpandFramePattern(n.output, static_cast<long long>(plan.job.times[0])) : n.output);
    if (counts.written == 0 && counts.skipped > 0)
      std::cerr << "every frame was already complete; nothing written to " << outputs << "\n";
    else if (plan.job.times.size() == 1)
      std::cerr << "wrote " << outputs << "\n";
    else
      std::cerr << "wrote " << counts.written << (counts.written == 1 ? " frame" : " frames") << " to " << outputs
                << (counts.skipped ? " (" + std::to_string(counts.skipped) + " already complete, kept)" : std::string()) << "\n";
  }
  return 0;
}

}  // namespace vorn
