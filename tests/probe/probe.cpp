// A test plug-in: every control kind, three image inputs, and an effect that records how the
// frame drives it. Tests read the record through VornProbeRecord.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "operator_adapter.h"
#include "pixel_toolkit.h"

// Builds a test effect that passes its input through and notes each step in one global record,
// gRecord. The control table ties each control to a ProbeParams field by offset, and the same
// table supplies the defaults and the reads at another time. SetImages has to run before Render,
// which takes its time from the recorded frame info. Nothing here empties the record, so the log
// grows across renders until the reader clears it.
struct ProbeParams {
  float level;
  float size;
  float offset;
  float cx, cy;
  float angle;
  float tilt;
  int32_t red, green, blue;
  int32_t mode;
  int32_t fail;
  int32_t count;
};

namespace {
const char* const kModes[] = {"One", "Two", "Three"};

// The colour triple at slot 6 fills three fields, and the next control starts at slot 9. Count is
// an int32_t behind a slider, so it needs Read::Int, and Angle's centreSlot must match the slot of
// Center.
constexpr ControlSpec kProbeControls[] = {
    {.slot = 0, .label = "Level", .id = ControlId("Levl"), .kind = Kind::Slider, .min = 0, .max = 1, .def = {0.25},
     .field = {offsetof(ProbeParams, level)}},
    {.slot = 1, .label = "Size", .id = ControlId("Size"), .kind = Kind::Scrubber, .min = 0, .max = 10, .def = {2},
     .field = {offsetof(ProbeParams, size)}},
    {.slot = 2, .label = "Offset", .id = ControlId("Offs"), .kind = Kind::Scrubber, .min = -2, .max = 2,
     .def = {0}, .field = {offsetof(ProbeParams, offset)}},
    {.slot = 3, .label = "Center", .id = ControlId("Cent"), .kind = Kind::PointControl, .def = {0.5, 0.25},
     .field = {offsetof(ProbeParams, cx), offsetof(ProbeParams, cy)}},
    {.slot = 4, .label = "Angle", .id = ControlId("Angl"), .kind = Kind::AngleDial, .def = {0.25},
     .field = {offsetof(ProbeParams, angle)}, .centreSlot = 3},
    {.slot = 5, .label = "Tilt", .id = ControlId("Tilt"), .kind = Kind::AngleDial, .def = {0},
     .field = {offsetof(ProbeParams, tilt)}, .angleOffset = -90, .negate = true},
    {.slot = 6, .label = "Matte Color", .id = ControlId("Colr"), .kind = Kind::ColorTriple, .def = {255, 128, 0},
     .field = {offsetof(ProbeParams, red), offsetof(ProbeParams, green), offsetof(ProbeParams, blue)}},
    {.slot = 9, .label = "Mode", .id = ControlId("Mode"), .kind = Kind::Combo, .def = {2},
     .field = {offsetof(ProbeParams, mode)}, .items = kModes, .itemCount = 3},
    {.slot = 10, .label = "Fail", .id = ControlId("Fail"), .kind = Kind::CheckBox, .def = {0},
     .field = {offsetof(ProbeParams, fail)}, .group = 1},
    {.slot = 11, .label = "Count", .id = ControlId("Coun"), .kind = Kind::Slider, .min = 0, .max = 100, .def = {7},
     .field = {offsetof(ProbeParams, count)}, .read = Read::Int},
};

struct ProbeRecord {
  char log[512];
  FrameInfo info;
  int32_t quality;
  ProbeParams params;
  ProbeParams atTime;
  int32_t atTimeResult;
  int32_t hadInput2, hadInput3;
};
ProbeRecord gRecord;

void Log(const char* event) {
  const size_t n = std::strlen(gRecord.log);
  // The space goes in only after a first entry, giving "SetImages SetParams". The size passed is
  // the room left, so a full log is cut short but stays terminated.
  std::snprintf(gRecord.log + n, sizeof gRecord.log - n, "%s%s", n ? " " : "", event);
}

class ProbeEffect : public CEffect {
 public:
  ProbeEffect() { SetDefaults(); }
  const char* GetName() const override { return "ProbeEffect"; }
  void SetImages(const FrameInfo* i) override {
    Log("SetImages");
    CEffect::SetImages(i);
    // Copies the struct but not the pictures it points to, so the two flags below hold what a test
    // can check later.
    gRecord.info = *i;
    gRecord.hadInput2 = i->input2 != nullptr;
    gRecord.hadInput3 = i->input3 != nullptr;
  }
  void SetParams(const void* block) override {
    Log("SetParams");
    params = *static_cast<const ProbeParams*>(block);
  }
  int32_t Render() override {
    Log("Render");
    gRecord.quality = quality;
    gRecord.params = params;
    // A field that the read below leaves alone keeps this pattern and can be told from a real
    // zero.
    std::memset(&gRecord.atTime, 0xA5, sizeof gRecord.atTime);
    // At time 10 this asks for 11.5, which ReadAtTime floors to 11, so rounding down shows apart
    // from rounding to nearest. It comes before the image check so that it is recorded even when
    // the render gives up.
    gRecord.atTimeResult = GetParamsAtTime(gRecord.info.time + 1.5f, &gRecord.atTime, -1);
    if (!output || !input) return 0;
    if (params.fail) {
      const ARGB junk = 0xDEADBEEF;
      // Spoils the output before reporting failure, so a caller that uses the picture anyway shows
      // it.
      FillView(output, &junk);
      return 0;
    }
    CopyView(input, output);
    return 1;
  }
  int32_t EndRender() override {
    Log("EndRender");
    return CEffect::EndRender();
  }
  void SetDefaults() override { ApplyControlDefaults(kProbeControls, &params); }
  void* GetParamBlock() override { return &params; }
  int32_t GetParamBlockSize() const override { return sizeof(ProbeParams); }

  ProbeParams params{};
};

constexpr PluginSpec kProbePlugin{.deliverable = "probe", .name = "Probe", .id = "Prob", .classCode = FourCC("Prob"),
                                  .description = "Records how the frame drives an effect",
                                  .make = MakeEffect<ProbeEffect>, .controls = kProbeControls,
                                  .input2 = {"Second", 1}, .input3 = {"Third", 0}};

// Every control but Fail at the whole frame at or below `time`.
int32_t ReadAtTime(CVornEffect& w, float time, void* block, long) {
  // Here 1 means failure and 0 success, the reverse of Render.
  if (w.owner && w.owner->Status()) return 1;
  // Floor goes down for negative times too: -0.5 reads frame -1, where a cast to int would give 0.
  const double t = std::floor(static_cast<double>(time));
  for (const ControlSpec& c : kProbeControls)
    if (c.slot != 10 && !w.ExtractControlAtTime(c, t, block)) return 1;
  return 0;
}

}  // namespace

VORN_PLUGIN(CVornProbe, kProbePlugin, .extractParamsAtTime = ReadAtTime);

// C linkage keeps the name unmangled, so a test can look it up in the loaded library.
extern "C" VORN_EXPORT ProbeRecord* VornProbeRecord() { return &gRecord; }
