// A plug-in described as `vorn info --json` describes it.
#pragma once

#include <nlohmann/json.hpp>

#include "vorn_host.h"

namespace vornpy {

// Registration, image inputs, every input with its tags and control, and the outputs of a
// fresh operator `op` of plug-in `p`.
nlohmann::json InfoJson(const vornhost::Plugin& p, Operator* op);

}  // namespace vornpy
