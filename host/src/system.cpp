/*
 * Implements the object model that plug-ins are built against: tag lists, images, animated
 * controls, requests, operators and the class registry. A Registry built from a tag list enters
 * itself in ClassRegistry, and its factory tag leads to the operator. The operator's constructor
 * parks saved control values in pending_, and AddInputTags hands them to inputs as these are
 * added. During a render, Request evaluates the controls at its time, keeps the results, and holds
 * the output until the host takes it.
 */
#include "VornSystem.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

// ---------------------------------------------------------------------------------------
// Tag lists

bool TagList::IsStringTag(uint32_t tag) {
  switch (tag) {
    case 0x18050000:  // combo item text
    case 0x10040001:  // colour group label
    case kRegName:
    case kRegId:
    case kRegDescription:
    case kRegCompany:
      return true;
    default:
      return false;
  }
}

void TagList::Add(const TagItem& item) {
  TagItem copy = item;
  if (IsStringTag(item.tag)) {
    const char* s = reinterpret_cast<const char*>(item.word);
    // Each string sits behind its own unique_ptr because c_str() must stay put: short text can
    // live inside the std::string object, so a plain vector of strings could move it when growing.
    // Null text is stored as "".
    strings.push_back(std::make_unique<std::string>(s ? s : ""));
    copy.word = reinterpret_cast<uintptr_t>(strings.back()->c_str());
  }
  items.push_back(copy);
}

const TagItem* TagList::Find(uint32_t tag) const {
  for (const TagItem& t : items)
    if (t.tag == tag) return &t;
  return nullptr;
}

TagList TagList::FromVa(uint32_t firstTag, va_list ap) {
  TagList list;
  // The list ends at a tag of 0, so a first tag of 0 reads no arguments. Callers must pass tags as
  // unsigned long and values as double or pointer-sized integers, since va_arg reads by these
  // types and cannot check them.
  for (uint32_t tag = firstTag; tag != 0; tag = static_cast<uint32_t>(va_arg(ap, unsigned long))) {
    TagItem item;
    item.tag = tag;
    if (TagClass(tag) == 2)
      item.number = va_arg(ap, double);
    else
      item.word = va_arg(ap, uintptr_t);
    list.Add(item);
  }
  return list;
}

// ---------------------------------------------------------------------------------------
// Values

Parameter::~Parameter() = default;
void Parameter::Release() { delete this; }

Image::Image(int w, int h, int stride) {
  if (w < 0 || h < 0) return;
  const int64_t minStride = int64_t{w} * 4;
  int64_t s = stride == 0 ? minStride : stride;
  // A row holds 4 bytes per pixel. Width 3 with stride 0 gives 12, while a given stride of 8 is
  // refused before the size is set. The upper bound keeps the later cast to int exact.
  if (s < minStride || s > std::numeric_limits<int>::max()) return;
  const uint64_t bytes = static_cast<uint64_t>(s) * static_cast<uint64_t>(h);
  width = w;
  height = h;
  strideBytes = static_cast<int>(s);
  if (w == 0 || h == 0) return;
  try {
    // For width 3, height 2 and stride 16 the buffer has 32 bytes: rows[0] points at offset 16 and
    // rows[1] at offset 0. If memory runs out, the size stays set but rows is empty.
    buffer_.assign(static_cast<size_t>(bytes), 0);
    rows.resize(static_cast<size_t>(h));
  } catch (const std::bad_alloc&) {
    buffer_.clear();
    rows.clear();
    return;
  }
  // Bottom row first in memory: the last row pointer is the lowest address.
  for (int y = 0; y < h; ++y)
    rows[static_cast<size_t>(y)] = reinterpret_cast<uint32_t*>(buffer_.data() + static_cast<size_t>(h - 1 - y) * static_cast<size_t>(s));
}

Image::~Image() = default;

namespace {
std::atomic<uint32_t> gNewImageFill{0};
}

void SetNewImageFill(uint32_t word) { gNewImageFill.store(word); }

Image* NewImage(Image* like) {
  if (!like) return nullptr;
  Image* img = new (std::nothrow) Image(like->width, like->height);
  if (img && !img->Valid()) {
    delete img;
    return nullptr;
  }
  if (const uint32_t fill = gNewImageFill.load())
    for (int y = 0; y < img->height; ++y)
      for (int x = 0; x < img->width; ++x) img->Row(y)[x] = fill;
  return img;
}

double Animatable::At(double t) const {
  if (keys.empty()) return constant;
  if (std::isnan(t)) return keys.front().second;
  if (!(t > keys.front().first)) return keys.front().second;
  if (t >= keys.back().first) return keys.back().second;
  // The returns above leave only times strictly between the first and last key, so hi is neither
  // begin nor end and hi - 1 exists. Keys (0, 10) and (10, 20) at t = 4 give f = 0.4 and the value
  // 14. Distinct key times keep the divisor above zero.
  auto hi = std::upper_bound(keys.begin(), keys.end(), t,
                             [](double v, const std::pair<double, double>& k) { return v < k.first; });
  auto lo = hi - 1;
  const double f = (t - lo->first) / (hi->first - lo->first);
  return lo->second + (hi->second - lo->second) * f;
}

void Animatable::SetKey(double t, double v) {
  if (!std::isfinite(t)) return;  // keys stay sorted: a NaN time would break the order
  // A key at exactly this time is overwritten, not doubled, which keeps times distinct for the
  // division in At.
  auto it = std::lower_bound(keys.begin(), keys.end(), t,
                             [](const std::pair<double, double>& k, double v2) { return k.first < v2; });
  if (it != keys.end() && it->first == t)
    it->second = v;
  else
    keys.insert(it, {t, v});
}

// ---------------------------------------------------------------------------------------
// Inputs, outputs, requests

Input::Input(Operator* o, std::string n, uint32_t type, uint32_t i, TagList t)
    : owner(o), name(std::move(n)), dataType(type), id(i), tags(std::move(t)) {
  // The control starts at the default its tags give.
  if (const TagItem* d = tags.Find(0x20030004)) values[0].constant = d->number;
  // Component 0 takes 0x20030005 over 0x20030004 when both are given; only 0x20030006 sets
  // component 1.
  if (const TagItem* x = tags.Find(0x20030005)) values[0].constant = x->number;
  if (const TagItem* y = tags.Find(0x20030006)) values[1].constant = y->number;
}

Input::~Input() = default;

// The caller owns the new Parameter. A point is narrowed to two floats; other types use values[0]
// alone. An image has no control value and gives null.
Parameter* Input::GetValueAtTime(double t) {
  if (dataType == kTypeImage) return nullptr;
  Parameter* p = new (std::nothrow) Parameter;
  if (!p) return nullptr;
  if (dataType == kTypePoint) {
    p->value.point.x = static_cast<float>(values[0].At(t));
    p->value.point.y = static_cast<float>(values[1].At(t));
  } else {
    p->value.number = values[0].At(t);
  }
  return p;
}

Output::Output(std::string n, uint32_t type, uint32_t i, TagList t)
    : name(std::move(n)), dataType(type), id(i), tags(std::move(t)) {}

Request::Request(double t, uint32_t f) : flags(f), time(t) {}
Request::~Request() = default;

Parameter* Request::GetInputData(Input* in, int) {
  if (!in) return nullptr;
  if (in->dataType == kTypeImage) {
    auto it = images_.find(in);
    return it == images_.end() ? nullptr : it->second;
  }
  // A value is evaluated once per request and then kept, so repeated calls return the same
  // pointer. The request owns it, whereas a bound image is only borrowed.
  auto it = values_.find(in);
  if (it != values_.end()) return it->second.get();
  Parameter* p = in->GetValueAtTime(time);
  if (!p) return nullptr;
  values_[in].reset(p);
  return p;
}

int Request::SetOutputData(Output* out, Parameter* data) {
  // The request takes ownership: an earlier value for the same output is destroyed here, and the
  // last one goes with the request unless TakeOutputData releases it.
  outputs_[out].reset(data);
  return 1;
}

void Request::SetInputImage(Input* in, Image* img) {
  if (img)
    images_[in] = img;
  else
    images_.erase(in);
}

Parameter* Request::TakeOutputData(Output* out) {
  auto it = outputs_.find(out);
  if (it == outputs_.end()) return nullptr;
  return it->second.release();
}

// ---------------------------------------------------------------------------------------
// Operators

namespace {
constexpr uint32_t kStateMagic = 0x31534856;  // "VHS1"
constexpr uint32_t kMaxKeys = 1u << 20;

int Components(uint32_t dataType) { return dataType == kTypePoint ? 2 : dataType == kTypeNumber ? 1 : 0; }

// An ID as its four characters, first byte first, '?' for what cannot be shown.
std::string FourCC(uint32_t v) {
  // Lowest byte first: 0x31534856 becomes "VHS1".
  std::string s;
  for (int i = 0; i < 4; ++i) {
    const char ch = static_cast<char>((v >> (8 * i)) & 0xFF);
    s += (ch >= 32 && ch < 127) ? ch : '?';
  }
  return s;
}
}  // namespace

// No inputs exist yet while this runs, so the values wait in pending_ under their IDs until
// AddInputTags claims them. Damage is recorded with Fail, which LoadOperator looks at once the
// factory returns.
Operator::Operator(Registry* reg, CArchive* archive, TagList*) : timeRange(&ownRange_), registry(reg) {
  if (!archive || !archive->IsLoading()) return;
  uint32_t magic = 0, count = 0;
  if (!archive->ReadWord(magic)) return;
  if (magic != kStateMagic) {
    archive->Fail("the saved operator state has an unknown format");
    return;
  }
  if (!archive->ReadWord(count)) return;
  // A record takes at least 5 words (ID, type, key count and a two-word constant), so a count
  // above the words left can be refused before the loop.
  if (count > archive->RemainingWords()) {
    archive->Fail("the saved operator state is truncated");
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t id = 0, type = 0;
    if (!archive->ReadWord(id) || !archive->ReadWord(type)) return;
    const int n = Components(type);
    if (n == 0) {
      archive->Fail("the saved operator state holds a value of unknown type");
      return;
    }
    Saved saved{type, {}};
    for (int c = 0; c < n; ++c) {
      uint32_t keys = 0;
      if (!archive->ReadWord(keys)) return;
      if (keys > kMaxKeys || uint64_t{keys} * 4 > archive->RemainingWords()) {
        archive->Fail("the saved operator state is truncated");
        return;
      }
      if (keys == 0) {
        if (!archive->ReadDouble(saved.values[c].constant)) return;
      }
      for (uint32_t k = 0; k < keys; ++k) {
        double t = 0, v = 0;
        if (!archive->ReadDouble(t) || !archive->ReadDouble(v)) return;
        // Saved keys are sorted and distinct: anything else is a damaged stream.
        const char* fault = nullptr;
        // The keys are appended directly, without SetKey, so this test upholds the order that At
        // searches by. isfinite is needed because a NaN would not compare as greater than the
        // limit.
        if (!std::isfinite(t) || std::fabs(t) > kMaxKeyTime)
          fault = "is not a frame between -1e9 and 1e9";
        else if (k > 0 && !(t > saved.values[c].keys.back().first))
          fault = "is not after the key before it";
        if (fault) {
          char where[160];
          std::snprintf(where, sizeof where, "input %s (0x%08X), %s, key %u: time %.17g ", FourCC(id).c_str(), id,
                        n == 2 ? (c == 0 ? "x" : "y") : "value", k + 1, t);
          archive->Fail(std::string("the saved operator state is damaged: ") + where + fault);
          return;
        }
        saved.values[c].keys.emplace_back(t, v);
      }
    }
    pending_[id] = std::move(saved);
  }
}

Operator::~Operator() = default;

// Must write what the constructor reads, in the same order. One number input without keys gives 7
// words: magic, count 1, ID, type, key count 0, and the constant in two. The constant is left out
// once there are keys. Saved values that no input has claimed are not written back.
unsigned long Operator::Save(CArchive* archive, TagList*) {
  if (!archive || !archive->IsStoring()) return 0;
  uint32_t count = 0;
  for (const auto& in : inputs) count += Components(in->dataType) ? 1 : 0;
  archive->WriteWord(kStateMagic);
  archive->WriteWord(count);
  for (const auto& in : inputs) {
    const int n = Components(in->dataType);
    if (!n) continue;
    archive->WriteWord(in->id);
    archive->WriteWord(in->dataType);
    for (int c = 0; c < n; ++c) {
      const Animatable& a = in->values[c];
      archive->WriteWord(static_cast<uint32_t>(a.keys.size()));
      if (a.keys.empty()) archive->WriteDouble(a.constant);
      for (const auto& [t, v] : a.keys) {
        archive->WriteDouble(t);
        archive->WriteDouble(v);
      }
    }
  }
  return 1;
}

void Operator::OnDelete(unsigned long) {}
void Operator::OnStartRender(RenderMessage*) {}
void Operator::OnEndRender() {}
void Operator::Process(Request*) {}
void Operator::RegInit() {}
void Operator::RegCleanup() {}

Input* Operator::AddInput(const char* name, unsigned long dataType, unsigned long id, unsigned long tag, ...) {
  va_list ap;
  va_start(ap, tag);
  TagList tags = TagList::FromVa(static_cast<uint32_t>(tag), ap);
  va_end(ap);
  return AddInputTags(name, static_cast<uint32_t>(dataType), static_cast<uint32_t>(id), std::move(tags));
}

Output* Operator::AddOutput(const char* name, unsigned long dataType, unsigned long id, unsigned long tag, ...) {
  va_list ap;
  va_start(ap, tag);
  TagList tags = TagList::FromVa(static_cast<uint32_t>(tag), ap);
  va_end(ap);
  return AddOutputTags(name, static_cast<uint32_t>(dataType), static_cast<uint32_t>(id), std::move(tags));
}

Input* Operator::AddInputTags(const char* name, uint32_t dataType, uint32_t id, TagList tags) {
  try {
    // unique_ptr keeps an input's address fixed as more are added; requests use that address as
    // their map key.
    inputs.push_back(std::make_unique<Input>(this, name ? name : "", dataType, id, std::move(tags)));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  Input* in = inputs.back().get();
  // A saved value replaces the tag default only if ID and type both match; with another type the
  // default stands. Erasing it means a second input with the same ID starts from its own tags.
  auto saved = pending_.find(id);
  if (saved != pending_.end() && saved->second.dataType == dataType) {
    in->values[0] = saved->second.values[0];
    in->values[1] = saved->second.values[1];
    pending_.erase(saved);
  }
  return in;
}

Output* Operator::AddOutputTags(const char* name, uint32_t dataType, uint32_t id, TagList tags) {
  try {
    outputs.push_back(std::make_unique<Output>(name ? name : "", dataType, id, std::move(tags)));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return outputs.back().get();
}

ThreadedOperator::ThreadedOperator(Registry* reg, CArchive* archive, TagList* tags) : Operator(reg, archive, tags) {}
ThreadedOperator::~ThreadedOperator() = default;

// ---------------------------------------------------------------------------------------
// Class registry

namespace {
RegistryList gClassRegistry;
PrefsVidMode gVidMode;
}  // namespace

RegistryList* ClassRegistry = &gClassRegistry;
PrefsVidMode* PVidMode = &gVidMode;

// For a plug-in this runs inside dlopen, and Plugin::Open counts on one new entry per library. The
// tags are filled before the entry is added, so whoever takes the list lock finds a finished tag
// set.
Registry::Registry(RegistryList** l, const char* name, unsigned long tag, ...) : className(name ? name : ""), list(l) {
  va_list ap;
  va_start(ap, tag);
  tags = TagList::FromVa(static_cast<uint32_t>(tag), ap);
  va_end(ap);
  if (list && *list) {
    std::lock_guard<std::mutex> g((*list)->lock);
    (*list)->entries.push_back(this);
  }
}

Registry::~Registry() {
  if (list && *list) {
    std::lock_guard<std::mutex> g((*list)->lock);
    auto& e = (*list)->entries;
    e.erase(std::remove(e.begin(), e.end(), this), e.end());
  }
}

OperatorFactory Registry::Factory() const {
  const TagItem* t = tags.Find(kRegFactory);
  return t ? reinterpret_cast<OperatorFactory>(t->word) : nullptr;
}

uint32_t Registry::Version() const {
  const TagItem* t = tags.Find(kRegVersion);
  return t ? static_cast<uint32_t>(t->word) : 0;
}

uint32_t Registry::Kind() const {
  const TagItem* t = tags.Find(kRegKind);
  return t ? static_cast<uint32_t>(t->word) : 0;
}

uint32_t Registry::Picture() const {
  const TagItem* t = tags.Find(kRegPicture);
  return t ? static_cast<uint32_t>(t->word) : 0;
}

std::string Registry::String(uint32_t tag) const {
  // The tag must be one that IsStringTag accepts: for another, the word would be read as an
  // address. The result is a copy, so it can outlive the registry.
  const TagItem* t = tags.Find(tag);
  return t && t->word ? reinterpret_cast<const char*>(t->word) : "";
}
