// Colour spaces around the 8-bit effects: the colour config (an OpenColorIO file, $OCIO, or
// OpenImageIO's built-in one), the working space the effects see, and the conversions between
// named spaces, all through OpenImageIO.
#pragma once

#include <OpenImageIO/color.h>
#include <OpenImageIO/imagebuf.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vornio {

class Colour {
 public:
  // The config in `file`, else the one $OCIO names, else OpenImageIO's built-in one. Null with
  // `error` when the file does not load or the working space is not one of the config's.
  static std::shared_ptr<const Colour> Create(const std::string& file, const std::string& working, std::string* error);
  // $OCIO's config or the built-in one, with sRGB as the working space: what reads and writes
  // use unless told otherwise.
  static std::shared_ptr<const Colour> Default();

  const std::string& working() const { return working_; }
  // The config's linear space (its scene_linear role, or a space named "linear"), or "".
  const std::string& linear() const { return linear_; }
  // The space of pixels nothing tags: linear for float data where the config has a linear
  // space, else the working space.
  const std::string& Untagged(bool floating) const { return floating && !linear_.empty() ? linear_ : working_; }
  // The config's file name, or "built-in".
  std::string ConfigName() const;
  // True when pixels in `a` are already in `b`: the same space by name, alias or role.
  bool Same(const std::string& a, const std::string& b) const;
  // "" when the name can be converted from and to, else why not, with the names there are.
  std::string Check(const std::string& name) const;
  // Converts the colour of a 4-channel float picture with straight alpha in place.
  bool Convert(OIIO::ImageBuf& buf, const std::string& from, const std::string& to, std::string* error) const;

 private:
  // One step of a conversion: a processor of the config, or a power (a "GammaX.Y" space to or
  // from linear, which OpenImageIO names but its built-in config does not convert).
  struct Step {
    OIIO::ColorProcessorHandle processor;
    float power = 1;
  };
  using Steps = std::vector<Step>;

  explicit Colour(const std::string& file);
  std::string Canonical(const std::string& name) const;
  bool Plan(const std::string& from, const std::string& to, Steps* steps, std::string* why) const;
  std::string Known() const;

  std::unique_ptr<OIIO::ColorConfig> config_;
  std::vector<std::string> names_;
  std::string working_, linear_;
  mutable std::mutex lock_;
  mutable std::map<std::pair<std::string, std::string>, std::shared_ptr<const Steps>> plans_;
};

}  // namespace vornio
