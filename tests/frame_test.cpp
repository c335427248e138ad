// Image views, the effect base class and the frame's whole road through the host: controls
// and their tag lists, value readers, the render call sequence, saving and loading.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

#include "controls.h"
#include "testkit.h"

using testkit::NewOperator;
using testkit::SetControl;

// Built from a 3 by 4 image whose rows are 12 bytes apart. The view gets the lowest address as its
// base with a positive stride and flag 0, so walking down the picture means walking back in memory
// and the signed strides come out negative.
TEST(ImageViewTest, BottomUpOverHostImage) {
  Image img(3, 4);
  // What the adapter builds: origin at the bottom row, the first in memory.
  ImageView v = MakeImageView(img.rows[3], img.strideBytes, img.width, img.height, 0);
  EXPECT_EQ(v.topDown, 0);
  EXPECT_EQ(v.origin, img.rows[3]);
  EXPECT_EQ(ViewRow(v, 0), img.rows[0]);  // row 0 at the highest address
  EXPECT_EQ(ViewRow(v, 3), v.origin);     // pixel (0, h-1) is the word at origin
  EXPECT_EQ(v.signedStrideBytes, -12);
  EXPECT_EQ(v.signedStridePixels, -3);
  // Mixed units are intended here: -12 bytes minus 3 pixels gives -15, not the -24 that
  // subtracting the row length in bytes would give.
  EXPECT_EQ(v.rowSkipBytes, -12 - 3);  // signed stride minus row length (in pixels)
  // Worked through: 12 - 3 is 9, 9 >> 2 is 2, and 2 - 6 gives -4. The shift drops the remainder,
  // so the expression can't be rearranged freely.
  EXPECT_EQ(v.rowSkipPixels, ((12 - 3) >> 2) - 2 * 3);
  EXPECT_EQ(v.maxX, 2);
  EXPECT_EQ(v.maxY, 3);
  // The clip bounds are exclusive, one past maxX and maxY, which name the last valid pixel.
  EXPECT_EQ(v.clipRight, 3);
  EXPECT_EQ(v.clipBottom, 4);
}

// A stride of 14 is no multiple of the 4-byte pixel: the aligned flag drops to 0, the pixel stride
// rounds to 14 >> 2 = 3, and the padding is again bytes minus pixels, 14 - 3 = 11.
TEST(ImageViewTest, OddStrideAndEmptyViews) {
  uint32_t buf[16] = {};
  ImageView v = MakeImageView(buf, 14, 3, 2, 1);
  EXPECT_EQ(v.strideAligned, 0);
  EXPECT_EQ(v.stridePixels, 3);
  EXPECT_EQ(v.rowPadding, 11);
  ImageView neg = MakeImageView(buf, -14, 3, 2, 1);
  // -14 / 4 would truncate to -3, while the shift rounds down to -4, so replacing it with a
  // division changes negative strides.
  EXPECT_EQ(neg.stridePixels, -4);  // arithmetic shift
  // Zero height, zero width and a null base must each collapse to the same empty view. The good
  // dimensions are dropped too, so testing any one of origin, width or height is enough to detect
  // it.
  for (ImageView e : {MakeImageView(buf, 12, 3, 0, 0), MakeImageView(buf, 12, 0, 2, 0), MakeImageView(nullptr, 12, 3, 2, 0)}) {
    EXPECT_EQ(e.origin, nullptr);
    EXPECT_EQ(e.width, 0);
    EXPECT_EQ(e.height, 0);
    EXPECT_FALSE(HasPixels(&e));
  }
}

namespace {
struct Block {
  float a;
  int32_t b;
};
// Smallest concrete effect: it counts which setters the base class calls and returns an unusual 7
// from Render, so the test can tell that SetupAndRender hands the result through unchanged.
class BaseOnly : public CEffect {
 public:
  // Dereferences its argument unconditionally, so the base class has to skip this call when it is
  // given no block.
  void SetParams(const void* p) override {
    ++paramsSet;
    params = *static_cast<const Block*>(p);
  }
  void SetImages(const FrameInfo*) override { ++imagesSet; }
  int32_t Render() override { return 7; }
  void* GetParamBlock() override { return &params; }
  // Must match what GetParamBlock points to, since the base class sees the block only as an
  // untyped address and a size.
  int32_t GetParamBlockSize() const override { return sizeof(Block); }
  void SetDefaults() override { params = {1.5f, 3}; }
  Block params{2.5f, 9};
  int paramsSet = 0, imagesSet = 0;
};
}  // namespace

// Setup treats its two arguments independently: a null frame skips SetImages and a null block
// skips SetParams. The steps share one effect, so the 4.0 and 5 set here are what the later
// GetParamsAtTime copy must deliver.
TEST(EffectBase, SetupAndParamsAtTime) {
  BaseOnly e;
  EXPECT_STREQ(e.GetName(), "CEffect");
  EXPECT_EQ(e.quality, 0);
  Block b{4.0f, 5};
  e.Setup(nullptr, &b);
  EXPECT_EQ(e.paramsSet, 1);
  EXPECT_EQ(e.imagesSet, 0);
  e.Setup(nullptr, nullptr);
  EXPECT_EQ(e.paramsSet, 1);
  FrameInfo info{};
  info.frame = 12;
  // The block is null, so the earlier parameters stay in force while the frame info is copied into
  // the effect and the images are set.
  EXPECT_EQ(e.SetupAndRender(&info, nullptr), 7);
  EXPECT_EQ(e.info.frame, 12);
  EXPECT_EQ(e.imagesSet, 1);
  // No callback: -1 and a copy of the current block.
  Block dst{0, 0};
  EXPECT_EQ(e.GetParamsAtTime(3, &dst, 0), -1);
  EXPECT_EQ(dst.a, 4.0f);
  EXPECT_EQ(dst.b, 5);
  // A null destination and a destination that is the effect's own block are both accepted, with
  // the same -1 result.
  EXPECT_EQ(e.GetParamsAtTime(3, nullptr, 0), -1);
  EXPECT_EQ(e.GetParamsAtTime(3, e.GetParamBlock(), 0), -1);
  // Only a non-null value is needed here; the Block is not an image view. EndRender must leave the
  // pointer null so that no frame's output outlives its render.
  e.info.output = reinterpret_cast<ImageView*>(&dst);
  EXPECT_EQ(e.EndRender(), 1);
  EXPECT_EQ(e.info.output, nullptr);
}

// Defaults reach the block through the byte offsets in the table, one offset per component: a
// slider uses one, a point two, a colour three. The integer slider needs Read::Int so that 7 is
// stored as an int32_t and not as the bits of a float.
TEST(Controls, DefaultsFromTable) {
  struct P {
    float f;
    int32_t i;
    float x, y;
    int32_t r, g, b;
  } p{};
  const ControlSpec t[] = {
      {.slot = 0, .label = "F", .id = 1, .kind = Kind::Slider, .def = {0.25}, .field = {offsetof(P, f)}},
      {.slot = 1, .label = "I", .id = 2, .kind = Kind::Slider, .def = {7}, .field = {offsetof(P, i)}, .read = Read::Int},
      {.slot = 2, .label = "P", .id = 3, .kind = Kind::PointControl, .def = {0.1, 0.9}, .field = {offsetof(P, x), offsetof(P, y)}},
      {.slot = 3, .label = "C", .id = 4, .kind = Kind::ColorTriple, .def = {1, 2, 3}, .field = {offsetof(P, r), offsetof(P, g), offsetof(P, b)}},
  };
  ApplyControlDefaults(t, &p);
  EXPECT_EQ(p.f, 0.25f);
  EXPECT_EQ(p.i, 7);
  EXPECT_EQ(p.x, 0.1f);
  EXPECT_EQ(p.y, 0.9f);
  // One digit per channel: 1 + 2 * 10 + 3 * 100 = 321, so any swapped or missing channel changes
  // the sum.
  EXPECT_EQ(p.r + p.g * 10 + p.b * 100, 321);
}

// ---------------------------------------------------------------------------------------
// Through the host, with the recording probe plug-in.

namespace {
// Read straight out of the plug-in's memory, so order and types of the fields must agree with the
// plug-in's own struct. All fields are four bytes wide, which leaves no padding and lets the
// round-trip test compare with memcmp.
struct ProbeParams {
  float level, size, offset, cx, cy, angle, tilt;
  int32_t red, green, blue, mode, fail, count;
};
// Shares the layout rule of ProbeParams: the pointer comes from dlsym through a cast, and the
// compiler can't check that both sides agree.
struct ProbeRecord {
  char log[512];
  FrameInfo info;
  int32_t quality;
  ProbeParams params;
  ProbeParams atTime;
  int32_t atTimeResult;
  int32_t hadInput2, hadInput3;
};

// Finds the record inside the already loaded plug-in. Only the log is cleared; the other fields
// keep the values of the last render, whichever operator made it, so read them only after
// rendering.
ProbeRecord* Record() {
  testkit::LoadPlugin("probe");
  // RTLD_NOLOAD returns a handle only if the library is resident, so LoadPlugin has to come first.
  // It yields the same instance the host uses, not a second copy with a record of its own.
  void* h = dlopen(VORN_TEST_PLUGIN_DIR "/probe.vornp", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  EXPECT_NE(h, nullptr);
  auto fn = reinterpret_cast<ProbeRecord* (*)()>(dlsym(h, "VornProbeRecord"));
  // Drops just the reference taken by the dlopen above; the function pointer stays usable because
  // the host's load keeps the library mapped.
  dlclose(h);
  ProbeRecord* r = fn();
  std::memset(r->log, 0, sizeof r->log);
  return r;
}

// One numeric type for both kinds of tag value. A double holds every 32-bit word exactly, and
// pointer-sized words as long as they stay below 2^53.
struct Tag {
  uint32_t tag;
  double value;  // 32-bit values as numbers too
};

// Tags of class 2 carry a floating-point number, others a word; reading the wrong member would
// give a meaningless value.
std::vector<Tag> TagsOf(const Input* in) {
  std::vector<Tag> out;
  for (const TagItem& t : in->tags.items)
    out.push_back({t.tag, TagClass(t.tag) == 2 ? t.number : static_cast<double>(t.word)});
  return out;
}

// Order counts as well as content. The ASSERTs leave only this helper, not the calling test, and
// the size check keeps the loop from indexing past the expected list.
void ExpectTags(const Input* in, std::vector<Tag> expected) {
  ASSERT_NE(in, nullptr);
  auto got = TagsOf(in);
  ASSERT_EQ(got.size(), expected.size()) << in->name;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].tag, expected[i].tag) << in->name << " tag " << i;
    EXPECT_EQ(got[i].value, expected[i].value) << in->name << " tag " << i;
  }
}
}  // namespace

TEST(Adapter, RegistrationRecord) {
  Registry* reg = testkit::LoadPlugin("threshold")->registry();
  EXPECT_EQ(reg->className, "VornInterface");
  EXPECT_EQ(reg->Version(), 0x80056854u);
  EXPECT_EQ(reg->Kind(), 3u);
  EXPECT_EQ(reg->Picture(), 128u);
  EXPECT_EQ(reg->String(kRegCompany), "Kelvora");
  EXPECT_EQ(reg->String(kRegId), "Thrh");
  EXPECT_EQ(reg->String(kRegDescription), "Threshold");
  EXPECT_EQ(reg->String(kRegName), "Threshold");
  // The registration tags are not in ascending order, so the sequence itself is pinned and not
  // just the set.
  std::vector<uint32_t> order;
  for (const TagItem& t : reg->tags.items) order.push_back(t.tag);
  EXPECT_EQ(order, (std::vector<uint32_t>{0x10000001, 0x10000002, 0x10000000, 0x10000005, 0x10000003, 0x10000011,
                                          0x1000000f, 0x1000000b, 0x1000000c, 0x10000006}));
  std::vector<vornhost::Bitmap> bitmaps;
  std::string error;
  ASSERT_TRUE(vornhost::ReadBitmaps(VORN_PLUGIN_DIR "/threshold.vornp", &bitmaps, &error)) << error;
  ASSERT_EQ(bitmaps.size(), 1u);
  EXPECT_EQ(bitmaps[0].id, 128u);
  EXPECT_EQ(bitmaps[0].width, 116);
  EXPECT_EQ(bitmaps[0].height, 87);
  EXPECT_EQ(bitmaps[0].bitsPerPixel, 24);
  // A row is 116 * 3 = 348 bytes, already a multiple of 4, so the expected size would be the same
  // with rows padded to four bytes.
  EXPECT_EQ(bitmaps[0].data.size(), 116u * 87u * 3u);
}

TEST(Adapter, ExportsOnlyItsTwoClasses) {
  // Every dynamic symbol a plug-in defines belongs to VornInterface or its wrapper.
  const std::string cmd = "nm -D --defined-only -C " VORN_PLUGIN_DIR "/threshold.vornp";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[1024];
  int symbols = 0;
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    if (s.find(" w ") != std::string::npos || s.find(" A ") != std::string::npos) continue;
    // A lower-case type is a local symbol, which nothing outside binds to: the coverage
    // build's section bounds (__start___sancov_cntrs) show up so.
    const size_t type = s.find(' ');
    // nm prints address, type letter, name, so the first space stands right before the type. The
    // cast is needed because islower is undefined for negative char values.
    if (type != std::string::npos && type + 1 < s.size() && std::islower(static_cast<unsigned char>(s[type + 1]))) continue;
    // Type information of function types: what clang's undefined-behaviour checks emit.
    if (s.find(" V typeinfo") != std::string::npos && s.find('(') != std::string::npos) continue;
    ++symbols;
    EXPECT_TRUE(s.find("VornInterface") != std::string::npos || s.find("CVornThreshold") != std::string::npos ||
                s.find("CVornEffect") != std::string::npos)
        << s;
  }
  pclose(p);
  // Without this the test would pass when nm is missing or prints nothing, as the loop would never
  // check a symbol.
  EXPECT_GT(symbols, 0);
}

TEST(Adapter, InputsAndEveryControlKindsTagList) {
  auto op = NewOperator("probe");
  ASSERT_GE(op->inputs.size(), 3u);
  EXPECT_EQ(op->inputs[0]->name, "Main Input");
  EXPECT_EQ(op->inputs[0]->id, 0x01706EC9u);
  EXPECT_EQ(op->inputs[0]->dataType, kTypeImage);
  ASSERT_EQ(op->outputs.size(), 1u);
  EXPECT_EQ(op->outputs[0]->name, "Output");
  EXPECT_EQ(op->outputs[0]->id, 0x017475CFu);
  // Controls in table order, then image inputs 2 and 3.
  std::vector<std::string> names;
  for (auto& in : op->inputs) names.push_back(in->name);
  // Fifteen inputs: the main image, twelve controls and two more images. Center is a single
  // control though it fills both cx and cy.
  EXPECT_EQ(names, (std::vector<std::string>{"Main Input", "Level", "Size", "Offset", "Center", "Angle", "Tilt", "Red",
                                             "Green", "Blue", "Mode", "Fail", "Count", "Second", "Third"}));
  auto in = [&](const char* n) { return testkit::FindControl(op.get(), n); };
  // The tags and words as numbers, the way hosts and saved streams know them: this pins what
  // vorn_tags.h names.
  ExpectTags(in("Level"), {{0x10030006, 0x43696C53}, {0x20030000, 0}, {0x20030001, 1}, {0x20030004, 0.25}});
  ExpectTags(in("Size"), {{0x10030006, 0x43726353}, {0x20030002, 0}, {0x20030003, 10}, {0x20030004, 2}, {0x20030000, 0}});
  ExpectTags(in("Offset"), {{0x10030006, 0x43726353}, {0x20030002, -2}, {0x20030003, 2}, {0x20030004, 0}});
  ExpectTags(in("Center"), {{0x10030006, 0x4366664F}, {0x10030007, 0x43724858}, {0x20030000, -2}, {0x20030001, 2},
                            {0x20030005, 0.5}, {0x20030006, 0.25}});
  // The last tag holds the address of this operator's own Center input, so Angle is linked to that
  // control; Tilt has no such tag. The address differs between runs and has to be taken from the
  // same operator.
  ExpectTags(in("Angle"), {{0x10030006, 0x43726353}, {0x10030007, 0x43676E41}, {0x20030004, 90}, {0x20030002, -360},
                           {0x20030003, 360}, {0x10058000, static_cast<double>(reinterpret_cast<uintptr_t>(in("Center")))}});
  ExpectTags(in("Tilt"), {{0x10030006, 0x43726353}, {0x10030007, 0x43676E41}, {0x20030004, 0}, {0x20030002, -360},
                          {0x20030003, 360}});
  EXPECT_EQ(in("Green")->id, 0x726C6FC3u + 1);
  const Input* green = in("Green");
  ASSERT_EQ(green->tags.items.size(), 7u);
  EXPECT_STREQ(reinterpret_cast<const char*>(green->tags.items[0].word), "Matte Color");
  std::vector<Tag> greenTags = TagsOf(green);
  // The first tag's word is a string pointer, already compared as text. Removing it moves the
  // others down by one, so greenTags[0] is items[1].
  greenTags.erase(greenTags.begin());
  EXPECT_EQ(greenTags.size(), 6u);
  EXPECT_EQ(greenTags[0].value, 0x436C6F43);
  EXPECT_EQ(greenTags[1].value, 0x726C6FC3);
  EXPECT_EQ(greenTags[2].value, 1);
  EXPECT_EQ(greenTags[5].value, 128 / 255.0);
  const Input* mode = in("Mode");
  ASSERT_EQ(mode->tags.items.size(), 5u);
  EXPECT_EQ(mode->tags.items[0].word, 0x436D6F43u);
  EXPECT_EQ(mode->tags.items[1].tag, 0x18050000u);
  EXPECT_STREQ(reinterpret_cast<const char*>(mode->tags.items[3].word), "Three");
  EXPECT_EQ(mode->tags.items[4].tag, 0x20030004u);
  // The list index counts from 0, while the parameter block counts from 1: the value reader test
  // sets 2.0 and gets mode 3.
  EXPECT_EQ(mode->tags.items[4].number, 1.0);
  ExpectTags(in("Fail"), {{0x10030006, 0x43426843}, {0x20030004, 0}, {0x10040006, 1}});
  ExpectTags(in("Second"), {{0x10030003, 1}});
  // The image inputs differ only in the top byte of their ids, which is the input's number: 1 for
  // the main input, then 2 and 3.
  EXPECT_EQ(in("Second")->id, 0x02706EC9u);
  EXPECT_EQ(in("Third")->id, 0x03706EC9u);
}

TEST(Adapter, OneImageInputCreatesNoMore) {
  auto op = NewOperator("threshold");
  // Looks up the id that the probe's Second input has, so a null result means no such input
  // exists, not merely that its name differs.
  EXPECT_EQ(vornhost::FindInput(op.get(), 0x02706EC9), nullptr);
  EXPECT_EQ(op->inputs.size(), 4u);
}

// Each control gets a value that shows how its reader converts, then one render copies the results
// into the record. Values that are exact in float are used where possible, so plain equality is
// enough.
TEST(Adapter, ValueReadersAndFrameInfo) {
  auto op = NewOperator("probe");
  ProbeRecord* rec = Record();
  SetControl(op.get(), "Angle", 90);
  SetControl(op.get(), "Tilt", 90);
  SetControl(op.get(), "Red", 1.0);
  SetControl(op.get(), "Green", 0.999);
  SetControl(op.get(), "Blue", std::numeric_limits<double>::quiet_NaN());
  SetControl(op.get(), "Mode", 2.0);
  SetControl(op.get(), "Count", 0.9);
  // Finite as a double but beyond the range of float, so the narrowing gives infinity, as checked
  // below.
  SetControl(op.get(), "Size", 1e300);
  testkit::FindControl(op.get(), "Center")->values[0].constant = 0.125;
  testkit::FindControl(op.get(), "Center")->values[1].constant = -1.5;
  op->timeRange->start = 10;
  op->timeRange->end = 50;
  op->timeRange->step = 0.5;
  PVidMode->frameRate = 25;
  auto img = testkit::NoiseImage(4, 3, 1);
  auto out = vornhost::Render(op.get(), 12.75, false, img.get());
  ASSERT_TRUE(out);
  EXPECT_TRUE(testkit::SameImage(*out, *img));
  const ProbeParams& p = rec->params;
  EXPECT_EQ(p.angle, 0.25f);
  // The same 90 that gives 0.25 for Angle gives zero for Tilt, so the two use different readers.
  // Comparison ignores the sign of zero, so 0.0f passes as well.
  EXPECT_EQ(p.tilt, -0.0f);
  EXPECT_EQ(p.red, 255);
  // 0.999 * 255 is 254.745, which is cut to 254 and not rounded to 255. Count does the same with
  // 0.9, giving 0.
  EXPECT_EQ(p.green, 254);
  EXPECT_EQ(p.blue, 0);  // NaN reads as 0
  EXPECT_EQ(p.mode, 3);
  EXPECT_EQ(p.count, 0);
  EXPECT_TRUE(std::isinf(p.size));
  EXPECT_EQ(p.cx, 0.125f);
  EXPECT_EQ(p.cy, -1.5f);
  EXPECT_EQ(p.level, 0.25f);
  EXPECT_EQ(rec->info.time, 12.75f);
  // The frame number is the whole part of the time, while time itself keeps its fraction.
  EXPECT_EQ(rec->info.frame, 12);
  EXPECT_EQ(rec->info.frameRate, 25.0f);
  EXPECT_EQ(rec->info.timeStep, 0.5f);
  EXPECT_EQ(rec->info.rangeStart, 10.0f);
  // A length, not the end of the range: 50 - 10 = 40.
  EXPECT_EQ(rec->info.rangeLength, 40.0f);
  EXPECT_EQ(rec->quality, 2);
  EXPECT_FALSE(rec->hadInput2);
  // PVidMode is global, so the rate is put back for the tests that run after this one.
  PVidMode->frameRate = 30;
}

TEST(Adapter, ParamsAtOtherTimes) {
  auto op = NewOperator("probe");
  ProbeRecord* rec = Record();
  Input* level = testkit::FindControl(op.get(), "Level");
  level->values[0].SetKey(0, 0);
  // The two keys make Level rise by 0.1 per frame. That makes the time of evaluation readable from
  // the value: 0.2 at frame 2, 0.3 at frame 3, and 0.35 if 3.5 were not rounded down.
  level->values[0].SetKey(10, 1);
  auto img = testkit::NoiseImage(2, 2, 2);
  // Asked at 2.0 + 1.5: evaluated at floor(3.5) = 3.
  vornhost::Render(op.get(), 2.0, false, img.get());
  EXPECT_EQ(rec->atTimeResult, 0);
  EXPECT_EQ(rec->params.level, 0.2f);
  EXPECT_EQ(rec->atTime.level, 0.3f);
  EXPECT_EQ(rec->atTime.fail, 0);  // not read there: a copy of the current block, not stale memory
  // With the status word set the wrapper reports failure before reading anything.
  op->SetStatus(1);
  vornhost::Render(op.get(), 2.0, false, img.get());
  EXPECT_EQ(rec->atTimeResult, 1);
  // The 0.3 of the first render is gone: on failure the destination still receives the current
  // block, whose Level at time 2 is 0.2.
  EXPECT_EQ(rec->atTime.level, 0.2f);
}

// EndRender follows each frame rendered on its own, but between OnStartRender and OnEndRender it
// is held back and runs once at the end. The third argument of Render selects quality 0 when true;
// the value reader test passes false and sees 2.
TEST(Adapter, CallSequenceInsideAndOutsideBatch) {
  auto op = NewOperator("probe");
  ProbeRecord* rec = Record();
  auto img = testkit::NoiseImage(3, 3, 3);
  vornhost::Render(op.get(), 0, true, img.get());
  EXPECT_STREQ(rec->log, "SetImages SetParams Render EndRender");
  EXPECT_EQ(rec->quality, 0);
  // The log is a C string, so ending it at its first byte restarts it without fetching the record
  // again.
  rec->log[0] = 0;
  RenderMessage msg;
  op->OnStartRender(&msg);
  vornhost::Render(op.get(), 1, false, img.get());
  vornhost::Render(op.get(), 2, false, img.get());
  EXPECT_STREQ(rec->log, "SetImages SetParams Render SetImages SetParams Render");
  op->OnEndRender();
  EXPECT_STREQ(rec->log, "SetImages SetParams Render SetImages SetParams Render EndRender");
}

TEST(Adapter, SecondInputAndMissingInputs) {
  auto op = NewOperator("probe");
  ProbeRecord* rec = Record();
  auto img = testkit::NoiseImage(3, 3, 4), two = testkit::NoiseImage(3, 3, 5);
  vornhost::Render(op.get(), 0, false, img.get(), two.get(), nullptr);
  EXPECT_TRUE(rec->hadInput2);
  EXPECT_FALSE(rec->hadInput3);
  // No main input: no output at all.
  EXPECT_EQ(vornhost::Render(op.get(), 0, false, nullptr), nullptr);
  // An empty picture renders through the do-nothing path.
  Image empty(0, 0);
  auto out = vornhost::Render(op.get(), 0, false, &empty);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->width, 0);
}

// A failing effect still yields an output image, and its pixels must be zero. The input is noise,
// so neither a copy of it nor a half-written result would pass.
TEST(Adapter, FailedRenderDeliversClearedImage) {
  auto op = NewOperator("probe");
  SetControl(op.get(), "Fail", 1);
  auto img = testkit::NoiseImage(4, 4, 6);
  auto out = vornhost::Render(op.get(), 0, false, img.get());
  ASSERT_TRUE(out);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(out->Row(y)[x], 0u);
}

TEST(Adapter, SaveAndLoadRoundTrip) {
  auto op = NewOperator("probe");
  SetControl(op.get(), "Level", 0.75);
  // Keys at 0 and 8 with values 1 and 9 give 5 at frame 4, halfway, so losing either key shows.
  // Center's single key holds 0.3 at every time.
  testkit::FindControl(op.get(), "Size")->values[0].SetKey(0, 1);
  testkit::FindControl(op.get(), "Size")->values[0].SetKey(8, 9);
  testkit::FindControl(op.get(), "Center")->values[1].SetKey(4, 0.3);
  std::vector<uint8_t> stream;
  std::string error;
  ASSERT_TRUE(vornhost::SaveOperator(op.get(), &stream, &error)) << error;
  ASSERT_GE(stream.size(), 12u);
  // Version word first, then 0 and "EndC" last.
  EXPECT_EQ(stream[0] | stream[1] << 8 | stream[2] << 16 | static_cast<uint32_t>(stream[3]) << 24, 0x80057250u);
  EXPECT_EQ(std::string(stream.end() - 4, stream.end()), "EndC");
  auto loaded = vornhost::LoadOperator(testkit::LoadPlugin("probe")->registry(), stream, &error);
  ASSERT_TRUE(loaded) << error;
  ProbeRecord* rec = Record();
  auto img = testkit::NoiseImage(2, 2, 7);
  vornhost::Render(op.get(), 4, false, img.get());
  // Copied by value because both operators write to the same record; the second render overwrites
  // what rec points to.
  const ProbeParams a = rec->params;
  vornhost::Render(loaded.get(), 4, false, img.get());
  EXPECT_EQ(std::memcmp(&a, &rec->params, sizeof a), 0);
  // The record now holds the loaded operator's parameters, so these checks also rule out that both
  // sides agree on wrong values.
  EXPECT_EQ(rec->params.level, 0.75f);
  EXPECT_EQ(rec->params.size, 5.0f);
  EXPECT_EQ(rec->params.cy, 0.3f);
}

TEST(Adapter, CorruptStreamsFailCleanly) {
  auto op = NewOperator("threshold");
  SetControl(op.get(), "Amount", 0.3);
  std::vector<uint8_t> good;
  std::string error;
  ASSERT_TRUE(vornhost::SaveOperator(op.get(), &good, &error));
  Registry* reg = testkit::LoadPlugin("threshold")->registry();
  // Shows that the untouched stream loads, so each later failure comes from the damage done to it.
  ASSERT_TRUE(vornhost::LoadOperator(reg, good, &error)) << error;
  // Every truncation fails, and so does a wrong marker, a wrong version and trailing data.
  for (size_t n = 0; n < good.size(); ++n) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(vornhost::LoadOperator(reg, cut, &error)) << n;
    EXPECT_FALSE(error.empty());
  }
  auto bad = good;
  bad[bad.size() - 1] = 'X';
  EXPECT_FALSE(vornhost::LoadOperator(reg, bad, &error));
  EXPECT_NE(error.find("end marker"), std::string::npos) << error;
  bad = good;
  // Flips the lowest bit of the version word, whose low byte is stored first. Even a difference of
  // one must be refused.
  bad[0] ^= 1;
  EXPECT_FALSE(vornhost::LoadOperator(reg, bad, &error));
  EXPECT_NE(error.find("version"), std::string::npos) << error;
  bad = good;
  // Everything up to the end marker is still valid here; the four extra bytes alone must cause the
  // failure.
  bad.insert(bad.end(), {0, 0, 0, 0});
  EXPECT_FALSE(vornhost::LoadOperator(reg, bad, &error));
  // A huge key count must not allocate or read past the end.
  bad = good;
  bad[12 + 8] = 0xFF;
  bad[12 + 9] = 0xFF;
  EXPECT_FALSE(vornhost::LoadOperator(reg, bad, &error));
}
