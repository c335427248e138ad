// What the parts of the vorn Python module share: its error, the plug-in path, controls from
// keyword arguments and renders that Ctrl-C stops.
#pragma once

#include <pybind11/pybind11.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch.h"

namespace vornpy {

// vorn.Error: what `vorn` reports as an error that is not a bad value (plug-ins, files, renders).
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The folders searched for plug-ins: `plugins` (warning of any that is not a folder), then
// vorn's own path.
std::vector<std::string> SearchPath(const std::optional<std::vector<std::filesystem::path>>& plugins);

// Sets controls by label from keyword arguments, then `keys` ({label: [(time, value), ...]}),
// as `vorn render` applies --set and --key; KeyError for an unknown label, ValueError for a bad
// value, with vorn's messages.
void ApplyControls(Operator* op, const pybind11::dict& values, pybind11::handle keys);

// Runs `work` on a thread of its own, without the GIL, while the caller's thread takes the GIL
// at short intervals to run Python's signal handlers: a handler's exception (Ctrl-C's
// KeyboardInterrupt) stops the work through the stopper and is raised once the work is done.
// An exception `work` throws is raised here.
void RunInterruptibly(const std::function<void(Stopper* stopper)>& work);

// vorn.Comp and vorn.read_comp.
void BindComp(pybind11::module_& m);

}  // namespace vornpy
