// Checking and rendering compositions: every frame evaluates the graph in dependency order,
// with the pictures between nodes kept in memory.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "comp.h"
#include "plan.h"
#include "render.h"

namespace vorn {

// One node as rendered: its operator and where its pictures come from.
struct CompJobNode {
  std::string name;
  vornhost::Plugin* plugin = nullptr;
  std::vector<uint8_t> stream;              // the configured operator
  int link[kImageInputs] = {-1, -1, -1};   // the job node whose picture an input takes, or -1
  std::string file[kImageInputs];          // else a file or pattern; "" when not connected or supplied
  bool supplied[kImageInputs] = {};        // else the caller hands the picture in
  bool movie[kImageInputs] = {};           // the file is a movie: frame N of the render is its frame N
  std::string output;                      // "" when the node writes no file
  vornio::WriteOptions write;              // how its output is written (the source and seed are set per frame)
  int source = -1;                         // the job node whose main file the output is written like, or -1
  size_t lastUse = 0;                      // the last job node that takes its picture
  bool taken = false;                      // its picture goes back to the caller (in memory)
};

struct CompJob : RenderSettings {
  std::vector<CompJobNode> nodes;  // in dependency order, only those an output needs
  bool untilEnd = false;           // frames 0, 1, 2... until standard input ends, not `times`
};

// What kind of mistake a plan found, for callers that report kinds apart.
enum class CompFault {
  None,
  Usage,    // a bad value: names, cycles, times, inputs a plug-in lacks
  Missing,  // a link, control or output names a node or control that does not exist
  Plugin,   // a plug-in not found or that cannot make an operator
  File,     // an input file that cannot be read
};

struct CompPlan {
  std::vector<std::shared_ptr<vornhost::Plugin>> plugins;  // outlive every operator of the job
  CompJob job;
  Comp saved;  // what is run, as --save-comp writes it
  std::vector<std::string> warnings, notes;
  CompFault fault = CompFault::None;
};

// A composition rendered in memory: the caller hands in the inputs marked `supplied` and takes
// the pictures of `outputs` (node names; none: the nodes with an "output", else those whose
// picture goes to no node). No output file is checked or written.
struct CompInMemory {
  std::vector<std::string> outputs;
  bool pipeIn = false;  // supplied inputs come from standard input: with no times, until it ends
};

// Names, links and cycles: the nodes in dependency order, and for each input the node it
// links (or -1). 0, or an exit code with `error` naming the node.
int CheckCompGraph(const std::vector<CompNode>& nodes, std::vector<size_t>* order,
                   std::vector<std::array<int, kImageInputs>>* links, std::string* error, CompFault* fault = nullptr);
// What is wrong with the node's inputs for its operator ("" when nothing): an input it lacks
// connected, or its main input not connected. An unconnected other input is a warning.
std::string CheckNodeInputs(const CompNode& n, Operator* op, const std::string& deliverable, std::vector<std::string>* warnings);

// Checks everything before anything is rendered: names, links, cycles, plug-ins (by name on
// the plug-in path, unless the command line loaded them), controls, image inputs (the first
// frame's files are read), times and outputs. From `o`: the times, --fps, --range, --fast,
// --jobs, --max-pixels, --quiet, --skip-existing, and -o for a composition with one output.
// Returns 0 with `plan` filled, or an exit code with `error` naming the node. With `memory`,
// the graph is planned for EvaluateCompFrame's caller instead of for files.
int PlanComp(const std::vector<std::string>& pluginPath, Comp comp, const RenderOptions& o, CompPlan* plan, std::string* error,
             const CompInMemory* memory = nullptr);

// One operator per job node, loaded from its stream and started for the job's range, as a
// worker renders with them; the caller ends them (OnEndRender). False with `error` set.
bool StartCompOperators(const CompJob& job, std::vector<vornhost::OperatorPtr>* ops, std::string* error);

// Where one frame's pictures come from and go.
struct CompFrameIO {
  // The picture of job node `node`'s input `slot` that no link feeds; null with `error` set.
  std::function<std::shared_ptr<const Image>(size_t node, int slot, std::string* error)> input;
  // Each node's picture as soon as it is rendered; false with `error` set ends the frame.
  std::function<bool(size_t node, const std::shared_ptr<const Image>& picture, std::string* error)> output;
  // True once the render is being stopped: the frame is left unfinished.
  std::function<bool()> stopped;
};
enum class FrameEnd { Done, Failed, Stopped };
// Evaluates the graph at time `t` on a worker's operators (StartCompOperators), node by node in
// dependency order; each picture goes once the last node that takes it has rendered. Failed
// comes with `error` naming the node.
FrameEnd EvaluateCompFrame(const CompJob& job, const std::vector<vornhost::OperatorPtr>& ops, double t, const CompFrameIO& io,
                           std::string* error);

// Renders every time: each worker has its own operator per node and one render batch.
// Returns 0, or non-zero with `error` set; 130 when interrupted.
int RunComp(const CompJob& job, std::string* error, RenderCounts* counts = nullptr);

// A node after --then: its main input is the node before unless -i says otherwise.
struct ChainNode {
  std::string plugin, name, preset, output;
  std::string inputs[kImageInputs];
  std::vector<std::string> sets, keys;
};

// vorn render with --then, --comp or --save-comp.
struct ChainOptions {
  std::string comp, saveComp, name;              // --comp FILE, --save-comp FILE, the first node's --name
  std::vector<std::vector<std::string>> groups;  // the words after each --then
  std::vector<ChainNode> then;                   // those words read (ParseChain)
};

// Takes the words after each "--then" out of vorn render's command line, leaving the first
// node's (and the whole render's) words in argv.
std::vector<std::vector<std::string>> SplitChain(int* argc, char** argv);
// Reads the words of each --then group into `then`: PLUGIN first, then the node's --name,
// --preset, --set, --key, -i, --input2, --input3 and -o. The rest (the whole render's options, such as
// --frames) is added to `rest`, for vorn render's own parser. 0, or an exit code with `error`.
int ParseChain(ChainOptions* c, std::vector<std::string>* rest, std::string* error);
// True when the render is a composition's rather than one plug-in's.
inline bool RendersComp(const ChainOptions& c) { return !c.comp.empty() || !c.saveComp.empty() || !c.groups.empty(); }
// Renders the composition the command line gives (a chain, or --comp FILE); the exit code.
int CmdRenderComp(const std::vector<std::string>& pluginPath, const RenderOptions& o, const ChainOptions& c, bool logFrames);

}  // namespace vorn
