// The parameter wrapper: host controls, their values for a request, and the render sequence.
#pragma once

#include <memory>
#include <new>

#include "controls.h"
#include "effect.h"
#include "host_interface.h"
#include "plugin_spec.h"

class CVornEffect;

// What a plug-in's wrapper reads differently from the frame's; a hook left null keeps the
// frame's reading of the record's table.
struct WrapperHooks {
  void (*extractParams)(CVornEffect& w, void* block) = nullptr;
  int32_t (*extractParamsAtTime)(CVornEffect& w, float time, void* block, long which) = nullptr;
};

// The one wrapper of the frame. With a record it is a whole plug-in: its effect, controls,
// image inputs and parameter block all come from the record, and the hooks replace the readers
// a plug-in has of its own.
class VORN_EXPORT CVornEffect {
 public:
  static constexpr int kSlots = 32;

  CVornEffect() = default;
  explicit CVornEffect(const PluginSpec* s, WrapperHooks h = {}) : record(s), hooks(h) {}
  virtual ~CVornEffect();
  // Copying would share the effect object; nothing copies a wrapper.
  CVornEffect(const CVornEffect&) = delete;
  CVornEffect& operator=(const CVornEffect&) = delete;

  // The record's effect, its default block copied into ours, and its controls. Without a
  // record (or with no memory for the effect) nothing is created.
  virtual void Create(ThreadedOperator* owner);
  virtual void Release();
  virtual int32_t ImageInputs();
  virtual Input* AddImageInput(long n);
  // The hook's reading, else every control of the record's table for the current request.
  virtual void ExtractParams(void* block);
  // The hook's reading, else nothing written and the operator's status word returned.
  virtual int32_t ExtractParamsAtTime(float time, void* block, long which);
  virtual void FillFrameInfo(Request* request, FrameInfo* info);
  // The parameter block the values are read into; null before Create.
  virtual void* ParamsPtr();

  // The render call sequence. Returns 1 when the effect's Render ran and returned 1.
  int32_t RenderEffect(ImageView* out, ImageView* in, ImageView* in2, ImageView* in3, Request* request);

  // Control creation (the result is also stored in the slot).
  Input* AddSlider(int slot, uint32_t id, const char* label, float min, float max, float def);
  Input* AddScrubber(int slot, uint32_t id, const char* label, float min, float max, float def);
  Input* AddAngleDial(int slot, uint32_t id, const char* label, float defaultTurns, int centreSlot);
  int32_t AddColorTriple(int slot, uint32_t firstId, const char* groupLabel, int red, int green, int blue);
  Input* AddPointControl(int slot, uint32_t id, const char* label, float x, float y,
                         uint32_t style = kStyleCrosshair);
  Input* AddCombo(int slot, uint32_t id, const char* label, const char* const* items, int count, int defaultItem);
  Input* AddCheckBox(int slot, uint32_t id, const char* label, int groupSize, int def);
  // Image input n (2 or 3) beyond the main one, with its flag.
  Input* AddImage(long n, const char* label, int flag);

  // Value readers for the current request; every one gives 0 when a value is missing.
  void GetFloatParam(int slot, float* dst);
  void GetIntParam(int slot, int32_t* dst);
  void GetComboParam(int slot, int32_t* dst);
  void GetAngleParam(int slot, float* dst, float offsetDegrees);
  void GetPointParam(int slot, float* dstX, float* dstY);
  void GetColorParam(int firstSlot, int32_t* red, int32_t* green, int32_t* blue);

  // The value of a slot's input at another time through the host's value-at-time operation;
  // false when the input or its value is missing.
  bool GetNumberAtTime(int slot, double time, double* value);
  bool GetPointAtTime(int slot, double time, float* x, float* y);

  // Table-driven Create and ExtractParams.
  void CreateControls(ControlTable table, const void* block);
  void ExtractControls(ControlTable table, void* block);
  // Reads one control of a table at another time into `block`; false when missing.
  bool ExtractControlAtTime(const ControlSpec& c, double time, void* block);
  // A control's host values for the current request (time null) or at a time; false when
  // an input or a value is missing.
  bool ReadHostValues(const ControlSpec& c, const double* time, HostValues* hv);

  const PluginSpec* record = nullptr;
  WrapperHooks hooks;
  int32_t inRender = 0;
  CEffect* effect = nullptr;
  ThreadedOperator* owner = nullptr;
  Input* inputs[kSlots] = {};
  Request* request = nullptr;

 protected:
  Input* Store(int slot, Input* in);
  Input* SlotInput(int slot) const { return slot >= 0 && slot < kSlots ? inputs[slot] : nullptr; }

 private:
  std::unique_ptr<unsigned char[]> block_;
};
