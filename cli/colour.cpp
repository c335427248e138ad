/*
 * Converts pictures between named colour spaces. Names are first resolved against the colour
 * config, Plan then turns a pair of names into a list of steps, and Convert runs those steps over
 * the pixels. Plans are kept per pair of names behind a lock, because one Colour is shared as a
 * const object.
 */
#include "colour.h"

#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/strutil.h>

#include <cstdlib>

namespace vornio {

namespace {

using OIIO::Strutil::iequals;

// OpenImageIO names a file that records only a gamma (a PNG's gAMA chunk) "GammaX.Y".
bool GammaOf(const std::string& name, float* gamma) {
  // Five letters and at least one more character are needed. "Gamma2.2" gives 2.2, while
  // "Gamma2.2x" is refused because strtof stops before the x. The negated range test also refuses
  // NaN.
  if (name.size() < 6 || !OIIO::Strutil::istarts_with(name, "gamma")) return false;
  const char* digits = name.c_str() + 5;
  char* end = nullptr;
  const float g = std::strtof(digits, &end);
  if (end == digits || *end != '\0' || !(g > 0.05f && g < 20.0f)) return false;
  *gamma = g;
  return true;
}

}  // namespace

Colour::Colour(const std::string& file) : config_(std::make_unique<OIIO::ColorConfig>(file)) {
  names_ = config_->getColorSpaceNames();
  // The role is tried first and a space named "linear" second. linear_ may stay empty, and Plan
  // has to allow for that.
  if (const char* r = config_->getColorSpaceNameByRole("scene_linear")) linear_ = r;
  if (linear_.empty())
    for (const std::string& n : names_)
      if (iequals(n, "linear")) linear_ = n;
}

std::shared_ptr<const Colour> Colour::Create(const std::string& file, const std::string& working, std::string* error) {
  std::shared_ptr<Colour> c(new Colour(file));
  // Fetched before the checks, so that the config's own reason can go into either of the two
  // messages below.
  const std::string e = c->config_->geterror();
  // A config that does not load leaves OpenImageIO on its built-in one: that is not what was asked.
  if (!file.empty() && c->config_->configname() != file) {
    *error = "--colorconfig " + file + ": " + (e.empty() ? "cannot load the colour config" : e);
    return nullptr;
  }
  if (c->names_.empty()) {
    *error = "the colour config " + c->ConfigName() + " has no colour spaces" + (e.empty() ? "" : ": " + e);
    return nullptr;
  }
  float g;
  // A "GammaX.Y" working space is accepted although the config does not list it, since Plan treats
  // it as a power.
  if (c->Canonical(working).empty() && !GammaOf(working, &g)) {
    *error = "--working-space \"" + working + "\" is not a colour space of the config " + c->ConfigName() + "; known: " +
             c->Known();
    return nullptr;
  }
  c->working_ = working;
  return c;
}

std::shared_ptr<const Colour> Colour::Default() {
  // Built once, at the first call, and then shared by the whole process.
  static const std::shared_ptr<const Colour> colour = [] {
    std::shared_ptr<Colour> c(new Colour(""));
    (void)c->config_->geterror();
    c->working_ = "sRGB";
    return c;
  }();
  return colour;
}

std::string Colour::ConfigName() const { return config_->configname(); }

std::string Colour::Known() const {
  std::string s;
  for (const std::string& n : names_) s += (s.empty() ? "" : ", ") + n;
  return s;
}

// Gives the config's own spelling of a name, or "" when it is unknown. Names are tried before
// roles and aliases, so a space's own name is not taken for another's alias.
std::string Colour::Canonical(const std::string& name) const {
  for (const std::string& n : names_)
    if (iequals(n, name)) return n;
  if (const char* r = config_->getColorSpaceNameByRole(name)) return r;
  for (const std::string& n : names_)
    for (const std::string& a : config_->getAliases(n))
      if (iequals(a, name)) return n;
  return "";
}

bool Colour::Same(const std::string& a, const std::string& b) const {
  if (iequals(a, b)) return true;
  float ga, gb;
  // A gamma name equals only a gamma name with the same number: "Gamma2.2" matches "gamma2.20" but
  // not "sRGB". Both are parsed again in the return, because the || may have skipped the second.
  if (GammaOf(a, &ga) || GammaOf(b, &gb)) return GammaOf(a, &ga) && GammaOf(b, &gb) && ga == gb;
  const std::string ca = Canonical(a);
  return !ca.empty() && iequals(ca, Canonical(b));
}

// Appends the steps from one space to the other. Equal spaces add none, so an empty plan is a
// success that leaves the pixels as they are.
bool Colour::Plan(const std::string& from, const std::string& to, Steps* steps, std::string* why) const {
  if (Same(from, to)) return true;
  float g;
  // With a gamma on both sides gammaTo stays false, so g keeps the source's value and the
  // recursive call deals with the target. "Gamma2.2" to "Gamma1.8" becomes the power 2.2 followed
  // by the power 1/1.8.
  const bool gammaFrom = GammaOf(from, &g), gammaTo = !gammaFrom && GammaOf(to, &g);
  if ((gammaFrom || gammaTo) && linear_.empty()) {
    *why = "the colour config " + ConfigName() + " has no linear space to convert \"" + (gammaFrom ? from : to) + "\" through";
    return false;
  }
  if (gammaFrom) {
    steps->push_back({nullptr, g});
    return Plan(linear_, to, steps, why);
  }
  if (gammaTo) {
    if (!Plan(from, linear_, steps, why)) return false;
    steps->push_back({nullptr, 1 / g});
    return true;
  }
  const std::string cf = Canonical(from).empty() ? from : Canonical(from), ct = Canonical(to).empty() ? to : Canonical(to);
  if (auto p = config_->createColorProcessor(cf, ct)) {
    steps->push_back({p, 1});
    return true;
  }
  // The built-in config converts only to and from linear.
  if (!linear_.empty() && !Same(cf, linear_) && !Same(ct, linear_)) {
    auto a = config_->createColorProcessor(cf, linear_), b = config_->createColorProcessor(linear_, ct);
    if (a && b) {
      steps->push_back({a, 1});
      steps->push_back({b, 1});
      return true;
    }
  }
  (void)config_->geterror();
  *why = "no conversion from \"" + from + "\" to \"" + to + "\" in the colour config " + ConfigName() + "; known: " + Known();
  return false;
}

std::string Colour::Check(const std::string& name) const {
  float g;
  if (Canonical(name).empty() && !GammaOf(name, &g))
    return "unknown colour space \"" + name + "\" (colour config " + ConfigName() + "); known: " + Known();
  Steps there, back;
  std::string why;
  // Both directions are planned, since a conversion one way does not prove that the other exists.
  // The plans themselves are thrown away.
  if (!Plan(name, working_, &there, &why) || !Plan(working_, name, &back, &why)) return why;
  return "";
}

bool Colour::Convert(OIIO::ImageBuf& buf, const std::string& from, const std::string& to, std::string* error) const {
  std::shared_ptr<const Steps> steps;
  {
    // The lock covers the map and the planning but not the pixel work, so threads can convert
    // different pictures at once. The copied shared_ptr holds the plan after the lock is released.
    std::lock_guard<std::mutex> g(lock_);
    auto& slot = plans_[{from, to}];
    if (!slot) {
      auto planned = std::make_shared<Steps>();
      std::string why;
      if (!Plan(from, to, planned.get(), &why)) {
        // A failed pair is not kept: a later call plans it again and gets its own message.
        plans_.erase({from, to});
        *error = why;
        return false;
      }
      slot = planned;
    }
    steps = slot;
  }
  for (const Step& s : *steps) {
    bool ok;
    if (s.processor) {
      ok = OIIO::ImageBufAlgo::colorconvert(buf, buf, s.processor.get(), /*unpremult=*/false);
    } else {
      // A power of a negative value has no meaning: those are black.
      const float zero[4] = {0, 0, 0, 0}, power[4] = {s.power, s.power, s.power, 1};
      // The power of 1 in the fourth channel keeps alpha out of the curve.
      ok = OIIO::ImageBufAlgo::max(buf, buf, OIIO::cspan<float>(zero)) && OIIO::ImageBufAlgo::pow(buf, buf, power);
    }
    if (!ok) {
      *error = "colour conversion from \"" + from + "\" to \"" + to + "\" failed: " + buf.geterror();
      return false;
    }
  }
  return true;
}

}  // namespace vornio
