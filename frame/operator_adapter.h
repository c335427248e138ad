// The operator class every plug-in registers with the host.
#pragma once

#include "parameter_wrapper.h"

// What distinguishes one plug-in: its strings, class code and wrapper.
struct PluginDesc {
  const char* id;
  const char* description;
  const char* name;
  uint32_t classCode;
  CVornEffect* (*makeWrapper)();
};

// 0x8005 in the high half, the low 16 bits of the class code in the low half.
constexpr uint32_t VersionWord(uint32_t classCode) { return 0x80050000u | (classCode & 0xFFFFu); }

// Defined once in each plug-in by VORN_REGISTER_PLUGIN.
const PluginDesc& VornThisPlugin();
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

// The static registration record of a plug-in library; one use per plug-in.
#define VORN_REGISTER_PLUGIN(WrapperClass, classCode, idString, descString, nameString)                      \
  namespace {                                                                                               \
  CVornEffect* VornMakeWrapper() { return new (std::nothrow) WrapperClass(); }                              \
  }                                                                                                         \
  const PluginDesc& VornThisPlugin() {                                                                      \
    static const PluginDesc desc{idString, descString, nameString, classCode, VornMakeWrapper};             \
    return desc;                                                                                            \
  }                                                                                                         \
  static Registry gVornRegistration(                                                                        \
      &ClassRegistry, "VornInterface", 0x10000001ul, reinterpret_cast<uintptr_t>(&Operator::RegInit),        \
      0x10000002ul, reinterpret_cast<uintptr_t>(&Operator::RegCleanup), 0x10000000ul,                       \
      reinterpret_cast<uintptr_t>(&VornFactory), 0x10000005ul, uintptr_t{VersionWord(classCode)},           \
      0x10000003ul, uintptr_t{3}, 0x10000011ul, uintptr_t{128}, 0x1000000ful,                               \
      reinterpret_cast<uintptr_t>("Kelvora"), 0x1000000bul, reinterpret_cast<uintptr_t>(idString),           \
      0x1000000cul, reinterpret_cast<uintptr_t>(descString), 0x10000006ul,                                  \
      reinterpret_cast<uintptr_t>(nameString), 0ul)

// Declares, in the library's resource section, that this plug-in's pictures depend on the
// renders that came before them (so a host must replay a sequence in order to reproduce it).
#define VORN_DECLARE_RENDER_HISTORY()                                                        \
  __attribute__((section(".vorn.rsrc"), used, aligned(4))) static const uint32_t kVornMetadata[6] = { \
      0x54454D56u, 1u, 0u, 0u, 0u, 0u}
