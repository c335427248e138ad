/*
 * Loads plug-in libraries, reads the resources stored in their ELF files, and drives the operators
 * they create. Opening a library runs its static registration, which adds a Registry to
 * ClassRegistry; that entry's factory then builds operators, fresh or from a saved stream.
 * Rendering binds input images to a Request, runs Process and takes the output image out of it.
 * Resource reading works on the file's bytes alone, without loading the library.
 */
#include "vorn_host.h"

#include <dlfcn.h>
#include <elf.h>
#include <tbb/global_control.h>

#include <cstring>
#include <map>
#include <fstream>
#include <iterator>

namespace vornhost {

namespace {
// Held for the whole of Open, so that an entry added between the two size checks can be put down
// to the library being opened; it guards gRegistered as well.
std::mutex gLoadLock;
// The class each library registered, by handle: a library opened again registers nothing.
std::map<void*, Registry*> gRegistered;
}

std::unique_ptr<Plugin> Plugin::Open(const std::string& path, std::string* error) {
  std::lock_guard<std::mutex> g(gLoadLock);
  size_t before;
  {
    // The list lock must be free again before dlopen: the library's Registry constructor takes the
    // same lock while dlopen runs, and one thread cannot lock a std::mutex twice.
    std::lock_guard<std::mutex> r(ClassRegistry->lock);
    before = ClassRegistry->entries.size();
  }
  // RTLD_LOCAL: plug-ins share class names, so none may see another's symbols. NODELETE:
  // a library stays mapped once loaded, so thread-local state it left in running threads
  // never points into unmapped memory.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* e = dlerror();
    if (error) *error = e ? e : "cannot load the library";
    return nullptr;
  }
  Registry* found = nullptr;
  {
    std::lock_guard<std::mutex> r(ClassRegistry->lock);
    // Exactly one new entry is accepted. With 4 entries before, a size of 5 yields the new one; a
    // size of 4 or 6 leaves found null, and the handle is looked up in gRegistered instead.
    if (ClassRegistry->entries.size() == before + 1) found = ClassRegistry->entries.back();
  }
  if (found)
    gRegistered[handle] = found;
  else if (auto it = gRegistered.find(handle); it != gRegistered.end())
    found = it->second;
  if (!found) {
    dlclose(handle);
    if (error) *error = "the library registers no operator class (is it already loaded, or not a plug-in?)";
    return nullptr;
  }
  if (!found->Factory()) {
    dlclose(handle);
    if (error) *error = "the library's registration has no factory";
    return nullptr;
  }
  std::unique_ptr<Plugin> p(new Plugin);
  p->handle_ = handle;
  p->registry_ = found;
  p->path_ = path;
  return p;
}

Plugin::~Plugin() {
  if (handle_) dlclose(handle_);
}

std::string Plugin::deliverable() const {
  // Without a slash, npos + 1 wraps to 0 and the whole path is the name. Only the last suffix
  // goes: "/opt/glow.v2.so" gives "glow.v2".
  std::string name = path_.substr(path_.find_last_of('/') + 1);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// Either output may be null, and its records are then skipped. Only the first section with the
// right name is read; bitmaps appended before an error stay in the vector.
bool ReadResources(const std::string& path, std::vector<Bitmap>* bitmaps, uint32_t* flags, std::string* error) {
  auto fail = [&](const char* why) {
    if (error) *error = why;
    return false;
  };
  if (flags) *flags = 0;
  std::ifstream f(path, std::ios::binary);
  if (!f) return fail("cannot open the library file");
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (file.size() < sizeof(Elf64_Ehdr) || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0 ||
      file[EI_CLASS] != ELFCLASS64)
    return fail("not a 64-bit ELF library");
  Elf64_Ehdr eh;
  std::memcpy(&eh, file.data(), sizeof eh);
  // Written as a subtraction because off + len could wrap around for damaged 64-bit values and
  // pass the test.
  auto inFile = [&](uint64_t off, uint64_t len) { return off <= file.size() && len <= file.size() - off; };
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || !inFile(eh.e_shoff, uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr)) ||
      eh.e_shstrndx >= eh.e_shnum)
    return fail("the library's section table is damaged");
  auto section = [&](size_t i) {
    Elf64_Shdr sh;
    std::memcpy(&sh, file.data() + eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof sh);
    return sh;
  };
  const Elf64_Shdr names = section(eh.e_shstrndx);
  if (!inFile(names.sh_offset, names.sh_size)) return fail("the library's section names are damaged");
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr sh = section(i);
    if (sh.sh_name >= names.sh_size) continue;
    const char* nm = reinterpret_cast<const char*>(file.data() + names.sh_offset + sh.sh_name);
    const size_t maxLen = names.sh_size - sh.sh_name;
    // strnlen stops at the table's end, so strcmp runs only on a name known to have its terminator
    // inside the table.
    if (strnlen(nm, maxLen) == maxLen || std::strcmp(nm, ".vorn.rsrc") != 0) continue;
    if (!inFile(sh.sh_offset, sh.sh_size)) return fail("the resource section is damaged");
    // Records of six words (magic, id, width, height, bits per pixel, byte count) and their
    // bytes, on 4-byte boundaries; the linker may pad between them with zero words.
    size_t pos = sh.sh_offset;
    const size_t end = sh.sh_offset + sh.sh_size;
    while (end - pos >= 4) {
      uint32_t magic;
      std::memcpy(&magic, file.data() + pos, 4);
      if (magic == 0) {
        pos += 4;
        continue;
      }
      if (end - pos < 24) break;
      uint32_t h[6];
      std::memcpy(h, file.data() + pos, sizeof h);
      pos += 24;
      if (h[5] > end - pos) return fail("a resource is truncated");
      if (magic == 0x43535256 && bitmaps) {  // "VRSC": a bitmap
        Bitmap b;
        b.id = h[1];
        b.width = static_cast<int>(h[2]);
        b.height = static_cast<int>(h[3]);
        b.bitsPerPixel = static_cast<int>(h[4]);
        b.data.assign(file.begin() + static_cast<std::ptrdiff_t>(pos), file.begin() + static_cast<std::ptrdiff_t>(pos + h[5]));
        bitmaps->push_back(std::move(b));
      } else if (magic == 0x54454D56 && flags) {  // "VMET": what the plug-in says of itself
        *flags |= h[1];
      }
      pos += (h[5] + 3u) & ~size_t{3};
    }
    return true;
  }
  return fail("the library carries no resources");
}

bool ReadBitmaps(const std::string& path, std::vector<Bitmap>* out, std::string* error) {
  return ReadResources(path, out, nullptr, error);
}

// Gives 0 when the file cannot be read as well as when no record sets a flag; flags from several
// records are combined by OR.
uint32_t ReadPluginFlags(const std::string& path) {
  uint32_t flags = 0;
  ReadResources(path, nullptr, &flags, nullptr);
  return flags;
}

void OperatorDeleter::operator()(Operator* op) const {
  if (!op) return;
  op->OnDelete(0);
  delete op;
}

OperatorPtr CreateOperator(Registry* reg, std::string* error) {
  OperatorFactory f = reg ? reg->Factory() : nullptr;
  if (!f) {
    if (error) *error = "no factory";
    return nullptr;
  }
  OperatorPtr op(f(reg, nullptr, nullptr));
  if (!op && error) *error = "the plug-in could not create an operator";
  return op;
}

bool SaveOperator(Operator* op, std::vector<uint8_t>* stream, std::string* error) {
  CArchive ar;
  // Only the lowest bit of Save's result counts as success; on failure *stream keeps what it held.
  if (!(op->Save(&ar, nullptr) & 1)) {
    if (error) *error = "the operator could not save its state";
    return false;
  }
  *stream = ar.Bytes();
  return true;
}

// The stream starts with a version word, taken here before the factory gets the archive. A
// constructor cannot return an error, so the archive's failed state is checked afterwards, and a
// position short of the end means that part of the state was not read. An operator refused at that
// point is destroyed as op goes out of scope.
OperatorPtr LoadOperator(Registry* reg, const std::vector<uint8_t>& stream, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return OperatorPtr();
  };
  if (!reg || !reg->Factory()) return fail("no factory");
  CArchive ar(stream);
  uint32_t version = 0;
  if (!ar.ReadWord(version)) return fail("the saved operator is empty");
  if (version != reg->Version()) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "the saved operator has version word 0x%08X, the plug-in 0x%08X", version,
                  reg->Version());
    return fail(buf);
  }
  OperatorPtr op(reg->Factory()(reg, &ar, nullptr));
  if (!op) return fail(ar.Failed() ? ar.Error() : "the plug-in could not create an operator");
  if (ar.Failed()) return fail("the saved operator is damaged: " + ar.Error());
  if (ar.Position() != stream.size()) return fail("the saved operator has unread data after its end marker");
  return op;
}

Input* FindInput(Operator* op, uint32_t id) {
  for (auto& in : op->inputs)
    if (in->id == id) return in.get();
  return nullptr;
}

Output* FindOutput(Operator* op, uint32_t id) {
  for (auto& out : op->outputs)
    if (out->id == id) return out.get();
  return nullptr;
}

// The request only borrows the input images, and a null one leaves its input unbound. The caller
// owns the result. A delivered value that is not an image is released here, because TakeOutputData
// has given up its ownership.
std::unique_ptr<Image> Render(Operator* op, double time, bool fast, Image* main, Image* in2, Image* in3) {
  Request req(time, fast ? 1u : 0u);
  if (Input* in = FindInput(op, kMainInputId)) req.SetInputImage(in, main);
  if (Input* in = FindInput(op, kInput2Id)) req.SetInputImage(in, in2);
  if (Input* in = FindInput(op, kInput3Id)) req.SetInputImage(in, in3);
  op->Process(&req);
  Output* out = FindOutput(op, kOutputId);
  Parameter* data = out ? req.TakeOutputData(out) : nullptr;
  if (!data) return nullptr;
  Image* img = dynamic_cast<Image*>(data);
  if (!img) {
    data->Release();
    return nullptr;
  }
  return std::unique_ptr<Image>(img);
}

void SetFrameThreads(int threads) {
  static std::unique_ptr<tbb::global_control> limit;
  // TBB applies the smallest limit among live controls, so the old one is dropped before a new one
  // is made. With 0 or a negative count none is made and the earlier limit is simply lifted.
  limit.reset();
  if (threads > 0)
    limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                  static_cast<size_t>(threads));
}

}  // namespace vornhost
