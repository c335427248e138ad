// VornSystem: the compositing host's core classes as the plug-ins see them.
//
// Tag lists: after each tag comes its value. A tag whose top four bits are 1 takes one
// 32-bit value (integer, four-character code, string or pointer), passed in the variadic
// forms as a uintptr_t; top bits 2 take a double. A tag of 0 ends the list.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CArchive.h"

constexpr uint32_t kTypeImage = 0x67616D49;  // "Imag"
constexpr uint32_t kTypeNumber = 0x626D754E; // "Numb"
constexpr uint32_t kTypePoint = 0x6E696F50;  // "Poin"

// Top four bits of a tag: what its value is.
inline constexpr uint32_t TagClass(uint32_t tag) { return tag >> 28; }

struct TagItem {
  uint32_t tag = 0;
  uintptr_t word = 0;  // top bits 1
  double number = 0;   // top bits 2
};

// A tag list held by the host, values decoded; strings point into `strings`.
struct VORN_SYSTEM_API TagList {
  std::vector<TagItem> items;
  std::vector<std::unique_ptr<std::string>> strings;

  // Tag codes whose 32-bit value is a C string that the host keeps a copy of.
  static bool IsStringTag(uint32_t tag);
  // Appends one item, copying the string a string tag points to.
  void Add(const TagItem& item);
  const TagItem* Find(uint32_t tag) const;
  // Reads (tag, value) pairs ended by 0 from a va_list.
  static TagList FromVa(uint32_t firstTag, va_list ap);
};

// ---------------------------------------------------------------------------------------
// Values

class VORN_SYSTEM_API Parameter {
 public:
  Parameter() = default;
  Parameter(const Parameter&) = delete;
  Parameter& operator=(const Parameter&) = delete;
  virtual ~Parameter();
  // Gives the parameter back to the host.
  virtual void Release();

  // "Numb" data is a double; "Poin" data two floats, x then y, at the same place.
  union {
    double number;
    struct {
      float x, y;
    } point;
  } value{};
};

// A host image: rows of 32-bit ARGB words, laid out bottom-up in memory.
class VORN_SYSTEM_API Image : public Parameter {
 public:
  // A zero-filled image; strideBytes 0 means width * 4. Throws nothing: a failed
  // allocation leaves an image with no rows (see Valid).
  Image(int width, int height, int strideBytes = 0);
  ~Image() override;

  bool Valid() const { return width == 0 || height == 0 || !rows.empty(); }
  uint32_t* Row(int y) const { return rows[y]; }  // y = 0 is the top row

  std::vector<uint32_t*> rows;  // top row first; the last entry is the lowest address
  int width = 0;
  int height = 0;
  int strideBytes = 0;

 private:
  std::vector<unsigned char> buffer_;
};

// A new zero-filled image of the same size as `like`, or null.
VORN_SYSTEM_API Image* NewImage(Image* like);
// Host side, for tests: NewImage fills with this word instead (0 restores zero-fill), so
// that an output pixel an effect never writes shows up.
VORN_SYSTEM_API void SetNewImageFill(uint32_t word);

// Key times lie within this many frames of 0; a saved stream with other times is damaged.
constexpr double kMaxKeyTime = 1e9;

// One animatable number: a constant, or keyframes (linear between keys, held outside them).
struct VORN_SYSTEM_API Animatable {
  double constant = 0;
  std::vector<std::pair<double, double>> keys;  // (time, value), sorted by time

  double At(double t) const;
  void SetKey(double t, double v);  // replaces a key at the same time; a non-finite t is ignored
};

// ---------------------------------------------------------------------------------------
// Operators

class Operator;
class Request;

class VORN_SYSTEM_API Input {
 public:
  Input(Operator* owner, std::string name, uint32_t dataType, uint32_t id, TagList tags);
  virtual ~Input();

  // A new Parameter with the value at time t (null for image inputs); give it back with Release.
  virtual Parameter* GetValueAtTime(double t);

  Operator* owner;
  std::string name;
  uint32_t dataType;
  uint32_t id;
  TagList tags;
  // "Numb": values[0]; "Poin": values[0] = x, values[1] = y. Unused for images.
  Animatable values[2];
};

class VORN_SYSTEM_API Output {
 public:
  Output(std::string name, uint32_t dataType, uint32_t id, TagList tags);
  std::string name;
  uint32_t dataType;
  uint32_t id;
  TagList tags;
};

// One request for one frame: what the host hands to Process.
class VORN_SYSTEM_API Request {
 public:
  Request(double time, uint32_t flags);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // The input's data for this request, or null. Images come from SetInputImage; numbers
  // and points are evaluated at the request's time. The request keeps ownership.
  Parameter* GetInputData(Input* in, int which);
  // Hands the output's data to the host (the request takes ownership). Returns 1.
  int SetOutputData(Output* out, Parameter* data);

  // Host side: connect an image (not owned) to an image input for this request.
  void SetInputImage(Input* in, Image* img);
  // Host side: takes the data set for an output, or null.
  Parameter* TakeOutputData(Output* out);

  uint32_t flags;  // bit 0: fast quality
  double time;

 private:
  std::map<Input*, Image*> images_;
  std::map<Input*, std::unique_ptr<Parameter>> values_;
  std::map<Output*, std::unique_ptr<Parameter>> outputs_;
};

struct RenderMessage {
  double startTime = 0, endTime = 0;
};

struct TimeRange {
  double start = 0, end = 0, step = 1;
};

struct Registry;

class VORN_SYSTEM_API Operator {
 public:
  // Reads the host's saved state from `archive` when one is given (the leading version
  // word must already have been read by the host). A corrupt state fails the archive.
  Operator(Registry* reg, CArchive* archive, TagList* tags);
  virtual ~Operator();
  Operator(const Operator&) = delete;
  Operator& operator=(const Operator&) = delete;

  // Writes the host's own state: every number and point input's values and keyframes.
  // Bit 0 of the result is set on success.
  virtual unsigned long Save(CArchive* archive, TagList* tags);
  virtual void OnDelete(unsigned long flags);
  virtual void OnStartRender(RenderMessage* msg);
  virtual void OnEndRender();
  virtual void Process(Request* req);

  Input* AddInput(const char* name, unsigned long dataType, unsigned long id, unsigned long tag, ...);
  Output* AddOutput(const char* name, unsigned long dataType, unsigned long id, unsigned long tag, ...);
  // The same with a ready list (the variadic forms end up here).
  Input* AddInputTags(const char* name, uint32_t dataType, uint32_t id, TagList tags);
  Output* AddOutputTags(const char* name, uint32_t dataType, uint32_t id, TagList tags);

  static void RegInit();
  static void RegCleanup();

  // Set by the host to ask a running render to stop; 0 lets it run.
  uint32_t Status() const { return status_.load(std::memory_order_relaxed); }
  void SetStatus(uint32_t s) { status_.store(s, std::memory_order_relaxed); }

  TimeRange* timeRange;  // points at the host's range for this operator
  Registry* registry;
  std::vector<std::unique_ptr<Input>> inputs;   // in creation order
  std::vector<std::unique_ptr<Output>> outputs;

 private:
  TimeRange ownRange_;
  std::atomic<uint32_t> status_{0};
  // Saved values read from an archive, applied when the input with that ID is added.
  struct Saved {
    uint32_t dataType;
    Animatable values[2];
  };
  std::map<uint32_t, Saved> pending_;
};

class VORN_SYSTEM_API ThreadedOperator : public Operator {
 public:
  ThreadedOperator(Registry* reg, CArchive* archive, TagList* tags);
  ~ThreadedOperator() override;

  // Two settings the host reads when it schedules the operator on worker threads.
  uint32_t workerMode = 0;
  uint32_t workerFlags = 0;
};

// ---------------------------------------------------------------------------------------
// Class registry

using OperatorFactory = Operator* (*)(Registry*, CArchive*, TagList*);

struct RegistryList;

// One registered class. Constructed by a plug-in's static registration record.
struct VORN_SYSTEM_API Registry {
  Registry(RegistryList** list, const char* className, unsigned long tag, ...);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  std::string className;
  TagList tags;
  RegistryList** list;

  // Decoded values of the well-known tags.
  OperatorFactory Factory() const;
  uint32_t Version() const;
  uint32_t Kind() const;
  uint32_t Picture() const;
  std::string String(uint32_t tag) const;
};

struct RegistryList {
  std::vector<Registry*> entries;  // in registration order
  std::mutex lock;
};

extern VORN_SYSTEM_API RegistryList* ClassRegistry;

// The video-mode preferences: the host's frame rate in frames per second.
struct PrefsVidMode {
  float frameRate = 30.0f;
};
extern VORN_SYSTEM_API PrefsVidMode* PVidMode;

// Registration tags.
constexpr uint32_t kRegFactory = 0x10000000;
constexpr uint32_t kRegInit = 0x10000001;
constexpr uint32_t kRegCleanup = 0x10000002;
constexpr uint32_t kRegKind = 0x10000003;
constexpr uint32_t kRegVersion = 0x10000005;
constexpr uint32_t kRegName = 0x10000006;
constexpr uint32_t kRegId = 0x1000000b;
constexpr uint32_t kRegDescription = 0x1000000c;
constexpr uint32_t kRegCompany = 0x1000000f;
constexpr uint32_t kRegPicture = 0x10000011;
