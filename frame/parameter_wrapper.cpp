/*
 * Turns a plug-in's record into host controls, reads them back into one parameter block, and
 * drives the effect's render with that block. Create makes the effect, copies its default block
 * and adds the controls, whose inputs go into numbered slots. RenderEffect keeps the request,
 * refills the block through those slots and hands images and block to the effect, which can ask
 * for parameters at another time through Callback. Values change units on the way: the host holds
 * degrees, items from 0 and colours from 0 to 1, the block turns, items from 1 and colours from 0
 * to 255.
 */
#include "parameter_wrapper.h"

#include <cstring>
#include <vector>

#include "math_toolkit.h"

namespace {

TagItem Word(uint32_t tag, uintptr_t w) {
  TagItem t;
  t.tag = tag;
  t.word = w;
  return t;
}
TagItem Num(uint32_t tag, double d) {
  TagItem t;
  t.tag = tag;
  t.number = d;
  return t;
}
// Only the pointer goes into the tag, so the characters must live as long as the tag list is in
// use.
TagItem Str(uint32_t tag, const char* s) { return Word(tag, reinterpret_cast<uintptr_t>(s)); }

TagList Tags(std::initializer_list<TagItem> items) {
  TagList l;
  for (const TagItem& t : items) l.Add(t);
  return l;
}

// One item tag per entry, in list order. The caller may still append a default, as AddCombo does.
TagList ComboTags(const char* const* items, int count) {
  TagList t = Tags({Word(kTagControlKind, kControlCombo)});
  for (int i = 0; i < count; ++i) t.Add(Str(kTagComboItem, items[i]));
  return t;
}

// RenderEffect installs this with the wrapper as user. The block is filled in two steps: the
// effect's current parameters first, then whatever the wrapper reads for the given time on top.
// With no extractParamsAtTime hook the second step writes nothing, so the effect gets its current
// values back.
int32_t Callback(float time, void* user, void* dst, int32_t which) {
  auto* w = static_cast<CVornEffect*>(user);
  // Fields the wrapper does not read keep the current values, never stale memory.
  if (w->effect && dst) {
    const void* own = w->effect->GetParamBlock();
    // The effect may pass its own block as dst, which needs no copy; memmove also allows for a dst
    // that partly overlaps it.
    if (own && own != dst) std::memmove(dst, own, static_cast<size_t>(w->effect->GetParamBlockSize()));
  }
  return w->ExtractParamsAtTime(time, dst, which);
}

// Block fields are reached by byte offset; memcpy reads them without any demand on alignment or
// type. The offset is not checked against the block's size.
float GetFloat(const void* block, size_t off) {
  float v;
  std::memcpy(&v, static_cast<const unsigned char*>(block) + off, 4);
  return v;
}
int32_t GetInt(const void* block, size_t off) {
  int32_t v;
  std::memcpy(&v, static_cast<const unsigned char*>(block) + off, 4);
  return v;
}


}  // namespace

// Inside a destructor the virtual call runs this class's Release, not an override from a derived
// class.
CVornEffect::~CVornEffect() { Release(); }

void CVornEffect::Create(ThreadedOperator* o) {
  owner = o;
  if (!record || !(effect = record->make())) return;
  const size_t size = static_cast<size_t>(effect->GetParamBlockSize());
  // If this allocation fails the effect exists but has no controls, and RenderEffect returns 0
  // because ParamsPtr is null.
  block_.reset(new (std::nothrow) unsigned char[size]);
  if (!block_) return;
  std::memcpy(block_.get(), effect->GetParamBlock(), size);
  // The controls take their defaults from the block, so it must hold the effect's defaults before
  // this call.
  CreateControls(record->controls, block_.get());
}

// Only the effect is owned here; request and owner are just forgotten. The block and the slots
// stay as they are. A second call does no harm, since effect is null by then.
void CVornEffect::Release() {
  delete effect;
  effect = nullptr;
  request = nullptr;
  owner = nullptr;
}

int32_t CVornEffect::ImageInputs() { return record ? record->ImageInputs() : 1; }

Input* CVornEffect::AddImageInput(long n) {
  if (!record || n < 2 || n > 3) return nullptr;
  const ImageInputSpec& in = n == 2 ? record->input2 : record->input3;
  // A null label in the record means that the plug-in has no such image input.
  return in.label ? AddImage(n, in.label, in.flag) : nullptr;
}

void CVornEffect::ExtractParams(void* block) {
  if (hooks.extractParams)
    hooks.extractParams(*this, block);
  else if (record)
    ExtractControls(record->controls, block);
}

int32_t CVornEffect::ExtractParamsAtTime(float time, void* block, long which) {
  if (hooks.extractParamsAtTime) return hooks.extractParamsAtTime(*this, time, block, which);
  return owner ? static_cast<int32_t>(owner->Status()) : 0;
}

void* CVornEffect::ParamsPtr() { return block_.get(); }

// Without a request, time and frame keep what the caller put there; without a time range, so do
// the step and range fields. The length is end minus start: a range from 10 to 109 gives 99.
void CVornEffect::FillFrameInfo(Request* req, FrameInfo* info) {
  if (!info) return;
  if (req) {
    info->time = static_cast<float>(req->time);
    info->frame = TruncToInt(req->time);
  }
  info->frameRate = PVidMode ? PVidMode->frameRate : 0.0f;
  if (owner && owner->timeRange) {
    const TimeRange& r = *owner->timeRange;
    info->timeStep = static_cast<float>(r.step);
    info->rangeStart = static_cast<float>(r.start);
    info->rangeLength = static_cast<float>(r.end - r.start);
  }
}

int32_t CVornEffect::RenderEffect(ImageView* out, ImageView* in, ImageView* in2, ImageView* in3, Request* req) {
  // Must come before ExtractParams: the readers take their values from this request and give 0
  // without one.
  request = req;
  if (!effect) return 0;
  effect->paramsAtTime = Callback;
  effect->paramsAtTimeUser = this;
  FrameInfo info{};
  info.output = out;
  info.input = in;
  info.input2 = in2;
  info.input3 = in3;
  FillFrameInfo(req, &info);
  void* block = ParamsPtr();
  if (!block) return 0;
  ExtractParams(block);
  // Bit 0 of the request's flags selects quality 0; without it, or without a request, quality is
  // 2.
  effect->quality = (req && (req->flags & 1u)) ? 0 : 2;
  // info is a local of this call, so the pointer is good only until RenderEffect returns.
  effect->SetImages(&info);
  effect->SetParams(block);
  const int32_t result = effect->Render();
  // While inRender is nonzero the effect is not ended after each frame; otherwise every Render is
  // paired with an EndRender here.
  if (!inRender) effect->EndRender();
  return result == 1 ? 1 : 0;
}

// An input whose slot is out of range is still returned but not remembered, so the readers find
// nothing for that slot and give 0.
Input* CVornEffect::Store(int slot, Input* in) {
  if (slot >= 0 && slot < kSlots) inputs[slot] = in;
  return in;
}

Input* CVornEffect::AddSlider(int slot, uint32_t id, const char* label, float min, float max, float def) {
  if (!owner) return nullptr;
  return Store(slot, owner->AddInputTags(label, kTypeNumber, id,
                                         Tags({Word(kTagControlKind, kControlSlider), Num(kTagMin, min),
                                               Num(kTagMax, max), Num(kTagDefault, def)})));
}

Input* CVornEffect::AddScrubber(int slot, uint32_t id, const char* label, float min, float max, float def) {
  if (!owner) return nullptr;
  TagList t = Tags({Word(kTagControlKind, kControlScrubber), Num(kTagSoftMin, min), Num(kTagSoftMax, max),
                    Num(kTagDefault, def)});
  // The range is only a soft one, except that a minimum of exactly 0 is also a hard limit: 0 to 10
  // gets a hard minimum, 1 to 10 does not.
  if (min == 0.0f) t.Add(Num(kTagMin, 0.0));
  return Store(slot, owner->AddInputTags(label, kTypeNumber, id, std::move(t)));
}

// The default comes in turns and goes to the host in degrees: 0.25 becomes 90. A negative
// centreSlot means no centre.
Input* CVornEffect::AddAngleDial(int slot, uint32_t id, const char* label, float defaultTurns, int centreSlot) {
  if (!owner) return nullptr;
  TagList t = Tags({Word(kTagControlKind, kControlScrubber), Word(kTagControlStyle, kStyleAngle),
                    Num(kTagDefault, static_cast<double>(defaultTurns) * 360.0), Num(kTagSoftMin, -360.0),
                    Num(kTagSoftMax, 360.0)});
  // The centre's input is looked up now, so that control must have been created before this one;
  // otherwise a null pointer goes into the tag.
  if (centreSlot >= 0) t.Add(Word(kTagAngleCentre, reinterpret_cast<uintptr_t>(SlotInput(centreSlot))));
  return Store(slot, owner->AddInputTags(label, kTypeNumber, id, std::move(t)));
}

// Takes three slots and three ids in a row, and each component carries the first id so that the
// three can be tied together. Defaults are scaled from 0-255 to 0-1: 51 becomes 0.2. Returns the
// number of inputs asked for.
int32_t CVornEffect::AddColorTriple(int slot, uint32_t firstId, const char* groupLabel, int red, int green, int blue) {
  if (!owner) return 0;
  static const char* const kNames[3] = {"Red", "Green", "Blue"};
  const int def[3] = {red, green, blue};
  for (uint32_t i = 0; i < 3; ++i) {
    Store(slot + static_cast<int>(i),
          owner->AddInputTags(kNames[i], kTypeNumber, firstId + i,
                              Tags({Str(kTagGroupLabel, groupLabel), Word(kTagControlKind, kControlColor),
                                    Word(kTagColorFirstId, firstId), Word(kTagColorComponent, i), Num(kTagMin, 0.0),
                                    Num(kTagMax, 1.0), Num(kTagDefault, def[i] / 255.0)})));
  }
  return 3;
}

Input* CVornEffect::AddPointControl(int slot, uint32_t id, const char* label, float x, float y, uint32_t style) {
  if (!owner) return nullptr;
  return Store(slot, owner->AddInputTags(label, kTypePoint, id,
                                         Tags({Word(kTagControlKind, kControlPoint), Word(kTagControlStyle, style),
                                               Num(kTagMin, -2.0), Num(kTagMax, 2.0), Num(kTagDefaultX, x),
                                               Num(kTagDefaultY, y)})));
}

Input* CVornEffect::AddCombo(int slot, uint32_t id, const char* label, const char* const* items, int count,
                             int defaultItem) {
  if (!owner) return nullptr;
  TagList t = ComboTags(items, count);
  // Items count from 1 in the block and from 0 in the host: default 3 is sent as 2. GetComboParam
  // adds the 1 back.
  t.Add(Num(kTagDefault, static_cast<double>(defaultItem - 1)));
  return Store(slot, owner->AddInputTags(label, kTypeNumber, id, std::move(t)));
}

Input* CVornEffect::AddCheckBox(int slot, uint32_t id, const char* label, int groupSize, int def) {
  if (!owner) return nullptr;
  return Store(slot, owner->AddInputTags(label, kTypeNumber, id,
                                         Tags({Word(kTagControlKind, kControlCheckBox), Num(kTagDefault, def),
                                               Word(kTagCheckBoxGroup, static_cast<uintptr_t>(groupSize))})));
}

// Unlike the controls, an image input goes into no slot; the caller must keep the returned
// pointer.
Input* CVornEffect::AddImage(long n, const char* label, int flag) {
  if (!owner || n < 2 || n > 3) return nullptr;
  return owner->AddInputTags(label, kTypeImage, ImageInputId(static_cast<uint32_t>(n)), Tags({Word(kTagImageFlag, static_cast<uintptr_t>(flag))}));
}

void CVornEffect::GetFloatParam(int slot, float* dst) {
  *dst = 0;
  Input* in = SlotInput(slot);
  if (!request || !in) return;
  if (Parameter* p = request->GetInputData(in, 0)) *dst = static_cast<float>(p->value.number);
}

void CVornEffect::GetIntParam(int slot, int32_t* dst) {
  float f;
  GetFloatParam(slot, &f);
  *dst = TruncToInt(f);
}

// A missing value reads as 0 and therefore gives 1, the first item.
void CVornEffect::GetComboParam(int slot, int32_t* dst) {
  float f;
  GetFloatParam(slot, &f);
  const int32_t i = TruncToInt(f);
  // Saturate rather than overflow at the top of the range.
  *dst = i == INT32_MAX ? i : i + 1;
}

// A missing value is converted as 0 degrees, with the offset still applied.
void CVornEffect::GetAngleParam(int slot, float* dst, float offsetDegrees) {
  float f;
  GetFloatParam(slot, &f);
  *dst = DegreesToTurns(f, offsetDegrees);
}

void CVornEffect::GetPointParam(int slot, float* dstX, float* dstY) {
  *dstX = 0;
  *dstY = 0;
  Input* in = SlotInput(slot);
  if (!request || !in) return;
  if (Parameter* p = request->GetInputData(in, 0)) {
    *dstX = p->value.point.x;
    *dstY = p->value.point.y;
  }
}

// Scales by 255 and drops the fraction, without clamping: 0.5 gives 127 and 2.0 gives 510.
void CVornEffect::GetColorParam(int firstSlot, int32_t* red, int32_t* green, int32_t* blue) {
  int32_t* dst[3] = {red, green, blue};
  for (int i = 0; i < 3; ++i) {
    float f;
    GetFloatParam(firstSlot + i, &f);
    *dst[i] = TruncToInt(static_cast<double>(f) * 255.0);
  }
}

// Needs no current request, since the input itself is asked. On false, value is left untouched.
// The Parameter must be released after its number has been read, unlike one from GetInputData,
// which is not released here.
bool CVornEffect::GetNumberAtTime(int slot, double time, double* value) {
  Input* in = SlotInput(slot);
  if (!in) return false;
  Parameter* p = in->GetValueAtTime(time);
  if (!p) return false;
  *value = p->value.number;
  p->Release();
  return true;
}

bool CVornEffect::GetPointAtTime(int slot, double time, float* x, float* y) {
  Input* in = SlotInput(slot);
  if (!in) return false;
  Parameter* p = in->GetValueAtTime(time);
  if (!p) return false;
  *x = p->value.point.x;
  *y = p->value.point.y;
  p->Release();
  return true;
}

void CVornEffect::CreateControls(ControlTable table, const void* block) {
  // Table order is creation order, so a point used as an angle's centre must stand before that
  // angle.
  for (const ControlSpec& c : table) {
    const HostValues d = DefaultHostValues(c, block);
    switch (c.kind) {
      case Kind::Slider:
        AddSlider(c.slot, c.id, c.label, c.min, c.max, static_cast<float>(d.v[0]));
        break;
      case Kind::Scrubber:
        AddScrubber(c.slot, c.id, c.label, c.min, c.max, static_cast<float>(d.v[0]));
        break;
      case Kind::AngleDial:
        // This and the kinds below pass raw block fields, because the Add methods convert to host
        // units themselves; a value already in host units would be converted twice.
        AddAngleDial(c.slot, c.id, c.label, GetFloat(block, c.field[0]), c.centreSlot);
        break;
      case Kind::ColorTriple:
        AddColorTriple(c.slot, c.id, c.label, GetInt(block, c.field[0]), GetInt(block, c.field[1]),
                       GetInt(block, c.field[2]));
        break;
      case Kind::PointControl:
        AddPointControl(c.slot, c.id, c.label, GetFloat(block, c.field[0]), GetFloat(block, c.field[1]),
                        c.pointStyle == PointStyle::Dot ? kStylePoint : kStyleCrosshair);
        break;
      case Kind::Combo:
        // AddCombo adds a default tag in every case, so a combo without one is built directly from
        // its item tags.
        if (c.defaultTag)
          AddCombo(c.slot, c.id, c.label, c.items, c.itemCount, GetInt(block, c.field[0]));
        else if (owner)
          Store(c.slot, owner->AddInputTags(c.label, kTypeNumber, c.id, ComboTags(c.items, c.itemCount)));
        break;
      case Kind::CheckBox:
        AddCheckBox(c.slot, c.id, c.label, c.group, GetInt(block, c.field[0]));
        break;
    }
  }
}

// A colour is read from three slots in a row, a point fills both components from one input. On
// false, hv may already hold the components read before the missing one.
bool CVornEffect::ReadHostValues(const ControlSpec& c, const double* time, HostValues* hv) {
  const int n = c.kind == Kind::ColorTriple ? 3 : 1;
  for (int i = 0; i < n; ++i) {
    Input* in = SlotInput(c.slot + i);
    if (!in) return false;
    if (time) {
      Parameter* p = in->GetValueAtTime(*time);
      if (!p) return false;
      if (c.kind == Kind::PointControl) {
        hv->v[0] = p->value.point.x;
        hv->v[1] = p->value.point.y;
      } else {
        hv->v[i] = p->value.number;
      }
      p->Release();
    } else {
      Parameter* p = request ? request->GetInputData(in, 0) : nullptr;
      if (!p) return false;
      if (c.kind == Kind::PointControl) {
        hv->v[0] = p->value.point.x;
        hv->v[1] = p->value.point.y;
      } else {
        hv->v[i] = p->value.number;
      }
    }
  }
  return true;
}

void CVornEffect::ExtractControls(ControlTable table, void* block) {
  for (const ControlSpec& c : table) {
    // A missing value reads as 0 in every component, as the readers give it.
    HostValues hv;
    // The failed read is replaced as a whole: a colour with only green missing becomes red, 0,
    // blue, and any other kind becomes 0.
    if (!ReadHostValues(c, nullptr, &hv)) {
      HostValues partial;
      // Colour components are read one by one: keep those that did arrive.
      if (c.kind == Kind::ColorTriple)
        for (int i = 0; i < 3; ++i) {
          float f;
          GetFloatParam(c.slot + i, &f);
          partial.v[i] = f;
        }
      hv = partial;
    }
    // Runs for missing values too, because the block is kept between renders and would otherwise
    // still show the previous frame's value.
    StoreControl(c, hv, block);
  }
}

// On false the block is not written, so a control that cannot be read keeps the value it had, such
// as the current one that Callback copied in.
bool CVornEffect::ExtractControlAtTime(const ControlSpec& c, double time, void* block) {
  HostValues hv;
  if (!ReadHostValues(c, &time, &hv)) return false;
  StoreControl(c, hv, block);
  return true;
}
