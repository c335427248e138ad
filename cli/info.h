// Plug-ins described as `vorn info --json` describes them, for the command line and Python.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vorn_host.h"

namespace vorn {

// An ID or data type as its four characters, first byte first; '?' for what cannot be shown.
std::string FourLetters(uint32_t v);
// The labels of the operator's image inputs, in creation order.
std::vector<std::string> ImageInputLabels(Operator* op);
// Registration and image inputs (none when `op` is null): what `vorn list --json` shows.
nlohmann::json RegistryJson(const vornhost::Plugin& p, Operator* op);
// RegistryJson plus every input with its tags and control, the outputs of a fresh `op`, and
// the plug-in's presets (none, with `presetError` set, when its preset file cannot be read).
nlohmann::json InfoJson(const vornhost::Plugin& p, Operator* op, std::string* presetError = nullptr);

}  // namespace vorn
