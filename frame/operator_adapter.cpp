/*
 * Connects a host operator to one effect through a wrapper. The constructor declares the inputs
 * and the output, and when loading checks the end of the saved record that Save writes. Process
 * puts views over the host's images, lets the wrapper render and hands the picture back. The
 * wrapper may be null, after a failed creation or a deletion, so the render callbacks test it
 * first.
 */
#include "operator_adapter.h"

#include <memory>

#include "pixel_toolkit.h"

namespace {
constexpr uint32_t kEndMarker = FourCC("EndC");

// The caller owns the view but not the pixels, so the view must not outlive the image. Null means
// no image or no memory.
std::unique_ptr<ImageView> ViewOver(Image* img) {
  if (!img) return nullptr;
  auto v = std::unique_ptr<ImageView>(new (std::nothrow) ImageView);
  if (!v) return nullptr;
  // A negative height counts by its size: -9 gives nine rows, with row 8 as the origin.
  const int h = img->height < 0 ? -img->height : img->height;
  // The bottom row is the first in memory; an image without rows gives the empty view.
  ARGB* first = (h > 0 && img->rows.size() >= static_cast<size_t>(h)) ? img->rows[static_cast<size_t>(h - 1)] : nullptr;
  *v = MakeImageView(first, img->strideBytes, img->width, h, 0);
  return v;
}
}  // namespace

Operator* VornFactory(Registry* reg, CArchive* archive, TagList* tags) {
  return new (std::nothrow) VornInterface(reg, archive, tags);
}

VornInterface::VornInterface(Registry* reg, CArchive* archive, TagList* tags) : ThreadedOperator(reg, archive, tags) {
  input2 = nullptr;
  input3 = nullptr;
  mainInput = AddInput("Main Input", kTypeImage, ImageInputId(1), 0ul);
  output = AddOutput("Output", kTypeImage, kOutputId, 0ul);
  wrapper = VornNewWrapper();
  if (wrapper) {
    wrapper->owner = this;
    wrapper->Create(this);
    // An input the plug-in lacks keeps its null pointer, which Process tests: with n = 2, input2
    // is added and input3 stays null.
    const int32_t n = wrapper->ImageInputs();
    if (n > 1) input2 = wrapper->AddImageInput(2);
    if (n > 2) input3 = wrapper->AddImageInput(3);
  }
  workerMode = 2;
  workerFlags = 0;
  if (archive && archive->IsLoading() && !archive->Failed()) {
    // The stream must end in 0 and "EndC"; anything else is a foreign or damaged record.
    uint32_t zero = 1, marker = 0;
    // Both words must be present before either is read, so a short record fails with its own
    // message.
    if (archive->RemainingWords() < 2) {
      archive->Fail("the saved operator has no end marker");
    } else {
      archive->ReadWord(zero);
      archive->ReadWord(marker);
      if (zero != 0 || marker != kEndMarker) archive->Fail("the saved operator's end marker is wrong");
    }
  }
}

VornInterface::~VornInterface() {
  delete wrapper;
  wrapper = nullptr;
}

unsigned long VornInterface::Save(CArchive* archive, TagList* tags) {
  if (!archive) return 0;
  // The order of these writes is the saved format: version word, base record, 0, end marker. The
  // constructor checks the last two.
  archive->WriteWord(VersionWord(VornThisRecord().classCode));
  const unsigned long result = Operator::Save(archive, tags);
  archive->WriteWord(0);
  archive->WriteWord(kEndMarker);
  return result & 1;
}

void VornInterface::OnDelete(unsigned long flags) {
  delete wrapper;
  // Cleared so that the destructor, which deletes the wrapper too, does not free it twice.
  wrapper = nullptr;
  Operator::OnDelete(flags);
}

void VornInterface::OnStartRender(RenderMessage*) {
  if (wrapper) wrapper->inRender = 1;
}

void VornInterface::OnEndRender() {
  if (!wrapper) return;
  // The effect releases its batch state while inRender is still set; the flag falls only
  // afterwards.
  if (wrapper->effect) wrapper->effect->EndRender();
  wrapper->inRender = 0;
}

void VornInterface::Process(Request* request) {
  if (!wrapper || !request) return;
  Image* in = static_cast<Image*>(request->GetInputData(mainInput, 0));
  if (!in) return;
  Image* out = NewImage(in);
  if (!out) return;
  auto inView = ViewOver(in);
  auto outView = ViewOver(out);
  // These stay null for an input that was not added or delivers no image, and the wrapper is
  // handed that null.
  std::unique_ptr<ImageView> in2View, in3View;
  if (input2) in2View = ViewOver(static_cast<Image*>(request->GetInputData(input2, 0)));
  if (input3) in3View = ViewOver(static_cast<Image*>(request->GetInputData(input3, 0)));
  const int32_t drawn = wrapper->RenderEffect(outView.get(), inView.get(), in2View.get(), in3View.get(), request);
  // Nothing drawn: the host gets a cleared picture, never whatever the memory held.
  if (!drawn && outView) FillView(outView.get(), nullptr);
  request->SetOutputData(output, out);
}
