// The operator class every plug-in registers with the host, and the one macro that makes a
// plug-in of a record.
#pragma once

#include <string_view>

#include "parameter_wrapper.h"

// 0x8005 in the high half, the low 16 bits of the class code in the low half.
constexpr uint32_t VersionWord(uint32_t classCode) { return 0x80050000u | (classCode & 0xFFFFu); }

// Defined once in each plug-in by VORN_PLUGIN: its record and a new wrapper (null when memory
// is exhausted).
const PluginSpec& VornThisRecord();
CVornEffect* VornNewWrapper();
Operator* VornFactory(Registry* reg, CArchive* archive, TagList* tags);

class VORN_EXPORT VornInterface : public ThreadedOperator {
 public:
  VornInterface(Registry* reg, CArchive* archive, TagList* tags);
  ~VornInterface() override;

  unsigned long Save(CArchive* archive, TagList* tags) override;
  void OnDelete(unsigned long flags) override;
  void OnStartRender(RenderMessage* msg) override;
  void OnEndRender() override;
  void Process(Request* request) override;

  Input* mainInput = nullptr;
  Input* input2 = nullptr;
  Input* input3 = nullptr;
  Output* output = nullptr;
  CVornEffect* wrapper = nullptr;
};

// The whole plug-in of a record, once per library: the wrapper under the plug-in's own class
// name (its members defined here so that the library exports them under that name), the
// static registration record and the resource that says whether pictures depend on earlier
// renders. Further arguments initialise the WrapperHooks: VORN_PLUGIN(CVornX, x::kPlugin,
// .extractParams = ReadX).
#define VORN_PLUGIN(WrapperClass, record, ...)                                                                   \
  static_assert(std::string_view((record).deliverable) == VORN_DELIVERABLE, "the record is another deliverable's"); \
  class VORN_EXPORT WrapperClass : public CVornEffect {                                                        \
   public:                                                                                                     \
    WrapperClass() : CVornEffect(&(record), WrapperHooks{__VA_ARGS__}) {}                                        \
    void Create(ThreadedOperator* owner) override;                                                             \
    int32_t ImageInputs() override;                                                                            \
    Input* AddImageInput(long n) override;                                                                     \
    void ExtractParams(void* block) override;                                                                  \
    int32_t ExtractParamsAtTime(float time, void* block, long which) override;                                 \
    void* ParamsPtr() override;                                                                                \
  };                                                                                                           \
  void WrapperClass::Create(ThreadedOperator* o) { CVornEffect::Create(o); }                                   \
  int32_t WrapperClass::ImageInputs() { return CVornEffect::ImageInputs(); }                                   \
  Input* WrapperClass::AddImageInput(long n) { return CVornEffect::AddImageInput(n); }                         \
  void WrapperClass::ExtractParams(void* block) { CVornEffect::ExtractParams(block); }                         \
  int32_t WrapperClass::ExtractParamsAtTime(float time, void* block, long which) {                             \
    return CVornEffect::ExtractParamsAtTime(time, block, which);                                               \
  }                                                                                                            \
  void* WrapperClass::ParamsPtr() { return CVornEffect::ParamsPtr(); }                                         \
  const PluginSpec& VornThisRecord() { return record; }                                                            \
  CVornEffect* VornNewWrapper() { return new (std::nothrow) WrapperClass(); }                                  \
  /* Every tag travels as an unsigned long through the registry's variadic list. */                            \
  static Registry gVornRegistration(                                                                           \
      &ClassRegistry, "VornInterface", uintptr_t{kRegInit}, reinterpret_cast<uintptr_t>(&Operator::RegInit),   \
      uintptr_t{kRegCleanup}, reinterpret_cast<uintptr_t>(&Operator::RegCleanup), uintptr_t{kRegFactory},      \
      reinterpret_cast<uintptr_t>(&VornFactory), uintptr_t{kRegVersion}, uintptr_t{VersionWord((record).classCode)}, \
      uintptr_t{kRegKind}, uintptr_t{3}, uintptr_t{kRegPicture}, uintptr_t{128}, uintptr_t{kRegCompany},         \
      reinterpret_cast<uintptr_t>("Kelvora"), uintptr_t{kRegId}, reinterpret_cast<uintptr_t>((record).id),        \
      uintptr_t{kRegDescription}, reinterpret_cast<uintptr_t>((record).description), uintptr_t{kRegName},         \
      reinterpret_cast<uintptr_t>((record).name), 0ul);                                                          \
  __attribute__((section(".vorn.rsrc"), used, aligned(4))) static const uint32_t kVornFlags[6] = {             \
      kResourceFlags, (record).renderHistory ? kFlagRenderHistory : 0u, 0u, 0u, 0u, 0u}
