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
  /* Every tag travels as an unsigned long through the registry's variadic list. */                   \
  static Registry gVornRegistration(                                                                        \
      &ClassRegistry, "VornInterface", uintptr_t{kRegInit}, reinterpret_cast<uintptr_t>(&Operator::RegInit), \
      uintptr_t{kRegCleanup}, reinterpret_cast<uintptr_t>(&Operator::RegCleanup), uintptr_t{kRegFactory},   \
      reinterpret_cast<uintptr_t>(&VornFactory), uintptr_t{kRegVersion}, uintptr_t{VersionWord(classCode)},  \
      uintptr_t{kRegKind}, uintptr_t{3}, uintptr_t{kRegPicture}, uintptr_t{128}, uintptr_t{kRegCompany},      \
      reinterpret_cast<uintptr_t>("Kelvora"), uintptr_t{kRegId}, reinterpret_cast<uintptr_t>(idString),      \
      uintptr_t{kRegDescription}, reinterpret_cast<uintptr_t>(descString), uintptr_t{kRegName},               \
      reinterpret_cast<uintptr_t>(nameString), 0ul)

// Declares, in the library's resource section, that this plug-in's pictures depend on the
// renders that came before them (so a host must replay a sequence in order to reproduce it).
#define VORN_DECLARE_RENDER_HISTORY()                                                        \
  __attribute__((section(".vorn.rsrc"), used, aligned(4))) static const uint32_t kVornMetadata[6] = { \
      kResourceFlags, 1u, 0u, 0u, 0u, 0u}
