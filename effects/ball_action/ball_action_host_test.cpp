// Both plug-ins of the family through the host: registration, the controls as the host
// received them, renders, a batch, both loaded into one process, and vorn.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "ball_action_reference.h"
#include "vorn_tags.h"

using namespace ball_action_reference;

namespace {

// One expected tag: a number, a word, a string, or the input of a slot.
struct Tag {
  // CheckControls decides which of the fields below counts: `text` when set, otherwise `slot` when
  // not negative, otherwise `number` or `word` by the class of the tag.
  uint32_t tag;
  double number = 0;
  uintptr_t word = 0;
  const char* text = nullptr;
  // Slot 0 is a real slot, so "no slot" has to be negative.
  int slot = -1;
};

// Puts the control kind first, because tags are compared by position. The pairs fill only
// `number`; a tag that carries a word keeps 0 here and has to be patched afterwards.
std::vector<Tag> Numeric(uint32_t kind, std::initializer_list<std::pair<uint32_t, double>> nums) {
  std::vector<Tag> t{{kTagControlKind, 0, kind}};
  for (auto [tag, v] : nums) t.push_back({tag, v});
  return t;
}

struct Want {
  const char* label;
  uint32_t id;
  uint32_t dataType;
  std::vector<Tag> tags;
};

// Lists the controls in creation order, which is also the order of kSlots. The two plug-ins differ
// only in the Size default and in the Particle Type control at the end.
std::vector<Want> Expected(bool particle) {
  const double size = particle ? 1.0 : static_cast<double>(0.5f);
  // `centreSlot` names the control whose input the angle centre must point to. Slot 7 is Center
  // Offset and slot 0 is Density.
  auto dial = [](int centreSlot) {
    return std::vector<Tag>{{kTagControlKind, 0, kControlScrubber}, {kTagControlStyle, 0, kStyleAngle}, {kTagDefault, 0.0},
                            {kTagSoftMin, -360.0},        {kTagSoftMax, 360.0},        {kTagAngleCentre, 0, 0, nullptr, centreSlot}};
  };
  // Without a default the list ends after the items. The number of tags is compared too, so an
  // unexpected default tag fails the check.
  auto combo = [](const char* const* items, int n, bool withDefault) {
    std::vector<Tag> t{{kTagControlKind, 0, kControlCombo}};
    for (int i = 0; i < n; ++i) t.push_back({kTagComboItem, 0, 0, items[i]});
    if (withDefault) t.push_back({kTagDefault, 0.0});
    return t;
  };
  auto box = [](double def) { return Numeric(kControlCheckBox, {{kTagDefault, def}, {kTagCheckBoxGroup, 0}}); };
  // Tag numbers are compared exactly, so defaults are widened from float: 0.4f as a double is
  // about 0.400000006, not 0.4.
  std::vector<Want> w = {
      {"Density", 0x736E65C4, kTypeNumber,
       Numeric(kControlSlider, {{kTagMin, 0}, {kTagMax, 1}, {kTagDefault, static_cast<double>(0.4f)}})},
      {"Size", 0x657A69D3, kTypeNumber,
       Numeric(kControlScrubber, {{kTagSoftMin, 0}, {kTagSoftMax, 1}, {kTagDefault, size}, {kTagMin, 0}})},
      {"Scatter", 0x746163D3, kTypeNumber,
       Numeric(kControlScrubber, {{kTagSoftMin, 0}, {kTagSoftMax, 2}, {kTagDefault, 0}, {kTagMin, 0}})},
      {"Depth Offset", 0x687465C4, kTypeNumber, Numeric(kControlSlider, {{kTagMin, 0}, {kTagMax, 2}, {kTagDefault, 1}})},
      {"Center Offset", 0x746E65C3, kTypePoint,
       {{kTagControlKind, 0, kControlPoint}, {kTagControlStyle, 0, kStyleCrosshair}, {kTagMin, -2.0}, {kTagMax, 2.0},
        {kTagDefaultX, 0.5}, {kTagDefaultY, 0.5}}},
      {"Rotation X", 0x58676EC1, kTypeNumber, dial(7)},
      {"Rotation Y", 0x59676EC1, kTypeNumber, dial(7)},
      {"Rotation Z", 0x5A676EC1, kTypeNumber, dial(7)},
      {"Twist Amount", 0x747377D4, kTypeNumber, dial(0)},
      {"Twist Type", 0x795477D4, kTypeNumber, combo(kTwistTypeItems, 12, false)},
      {"Affect X", 0x6E4164D2, kTypeNumber, box(1)},
      {"Affect Y", 0x6E416EC7, kTypeNumber, box(0)},
      {"Affect Z", 0x6E4175C2, kTypeNumber, box(0)},
  };
  // Rows 10 to 12 are the three Affect boxes, and tags[2] is their group tag after kind and
  // default. Reordering the rows or the tags of `box` breaks these indexes.
  for (int i = 10; i < 13; ++i) w[static_cast<size_t>(i)].tags[2].word = 3;  // group of three
  // Appended last, so the row numbers above hold for both plug-ins.
  if (particle) w.push_back({"Particle Type", 0x6C7974D3, kTypeNumber, combo(kParticleTypeItems, 13, true)});
  return w;
}

// The slot of each control, in creation order, for the centre tags.
constexpr int kSlots[] = {0, 1, 2, 9, 7, 3, 4, 5, 6, 10, 11, 12, 13, 14};

// Compares every control tag by tag, in order. Input 0 is the picture, so control i sits at input
// i + 1.
void CheckControls(Operator* op, bool particle) {
  const std::vector<Want> want = Expected(particle);
  ASSERT_EQ(op->inputs.size(), want.size() + 1);
  EXPECT_EQ(op->inputs[0]->name, "Main Input");
  // Turns a slot into the input made for it: slot 7 stands at index 4 of kSlots, so it gives
  // inputs[5].
  auto inputOfSlot = [&](int slot) -> Input* {
    for (size_t i = 0; i < want.size(); ++i)
      if (kSlots[i] == slot) return op->inputs[i + 1].get();
    return nullptr;
  };
  for (size_t i = 0; i < want.size(); ++i) {
    const Input& in = *op->inputs[i + 1];
    const Want& w = want[i];
    EXPECT_EQ(in.name, w.label);
    EXPECT_EQ(in.id, w.id) << w.label;
    EXPECT_EQ(in.dataType, w.dataType) << w.label;
    // Must stop here on a mismatch, since the loop below indexes both lists with one counter.
    ASSERT_EQ(in.tags.items.size(), w.tags.size()) << w.label;
    for (size_t t = 0; t < w.tags.size(); ++t) {
      const TagItem& got = in.tags.items[t];
      const Tag& e = w.tags[t];
      EXPECT_EQ(got.tag, e.tag) << w.label << " tag " << t;
      // Text and slot tags hold pointers in their word, so they are picked out before the tag
      // class is asked. Strings are compared by content, inputs by address.
      if (e.text)
        EXPECT_STREQ(reinterpret_cast<const char*>(got.word), e.text) << w.label;
      else if (e.slot >= 0)
        EXPECT_EQ(got.word, reinterpret_cast<uintptr_t>(inputOfSlot(e.slot))) << w.label;
      else if (TagClass(e.tag) == 2)
        EXPECT_EQ(got.number, e.number) << w.label << " tag " << t;
      else
        EXPECT_EQ(got.word, e.word) << w.label << " tag " << t;
    }
  }
}

// Copies through Row(y), so nothing is assumed about how the image's rows lie in memory.
Picture FromImage(const Image& img) {
  Picture p(img.width, img.height);
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) p.at(x, y) = img.Row(y)[x];
  return p;
}

std::vector<ARGB> Pixels(const Image& img) { return FromImage(img).px; }

// Degrees to turns by multiplying with a float constant, not by dividing by 360. Pixels are
// compared exactly, so even the last bit of a block value can matter.
float Turns(double degrees) { return static_cast<float>(degrees * static_cast<double>(0.0027777778f)); }

// The same control values on an operator of either plug-in and in a block.
template <class P>
void SetSome(Operator* op, P& p) {
  // The operator takes degrees and the block takes turns. Fields not set here keep what the caller
  // put in `p`, so it has to start from the effect's defaults.
  testkit::SetControl(op, "Density", 0.2);
  testkit::SetControl(op, "Size", 0.8);
  testkit::SetControl(op, "Scatter", 0.3);
  testkit::SetControl(op, "Rotation Y", 20);
  testkit::SetControl(op, "Twist Amount", 90);
  // The combo counts from 0 and the block from 1, so item 4 is twistType 5.
  testkit::SetControl(op, "Twist Type", 4);  // "Twist Radius"
  // Affect X stays on by default, so the twist turns both X and Z.
  testkit::SetControl(op, "Affect Z", 1);
  testkit::SetControl(op, "Center Offset", 0.45, 0.55);
  p.density = 0.2f;
  p.size = 0.8f;
  p.scatter = 0.3f;
  p.rotationY = Turns(20);
  p.twistAmount = Turns(90);
  p.twistType = 5;
  p.affectZ = 1;
  p.centerX = 0.45f;
  p.centerY = 0.55f;
}

}  // namespace

TEST(BallActionHost, RegistrationAndControls) {
  struct Reg {
    const char* deliverable;
    uint32_t version;
    const char *id, *description, *name;
  } regs[] = {{"ball_action", 0x80054142, "Ball", "Many small ball particles", "Zada Zodidi"},
              {"particle_action", 0x80054150, "PACN", "Many small particles", "Particle Action"}};
  for (const Reg& r : regs) {
    const Registry* reg = testkit::LoadPlugin(r.deliverable)->registry();
    EXPECT_EQ(reg->className, "VornInterface");
    EXPECT_EQ(reg->Version(), r.version);
    EXPECT_EQ(reg->String(kRegId), r.id);
    EXPECT_EQ(reg->String(kRegDescription), r.description);
    EXPECT_EQ(reg->String(kRegName), r.name);
    EXPECT_EQ(reg->String(kRegCompany), "Kelvora");
    EXPECT_EQ(reg->Picture(), 128u);
    auto op = testkit::NewOperator(r.deliverable);
    // The first letter of the deliverable tells the particle plug-in from the ball one.
    CheckControls(op.get(), r.deliverable[0] == 'p');
  }
}

TEST(BallActionHost, RendersAndABatch) {
  auto op = testkit::NewOperator("ball_action");
  BallActionParams p = BallActionEffect().params;
  SetSome(op.get(), p);
  RenderMessage msg;
  op->OnStartRender(&msg);
  // A larger picture in the middle of the batch: the depth buffer grows with it.
  for (int W : {40, 64, 40})
    for (bool fast : {false, true}) {
      auto img = testkit::NoiseImage(W, 30, 5);
      const Picture in = FromImage(*img);
      auto out = vornhost::Render(op.get(), 3, fast, img.get());
      ASSERT_TRUE(out);
      // The reference draws the rim pass only when its last argument is true, hence `!fast`.
      ASSERT_EQ(Pixels(*out), PlainBalls(p, in, W, 30, !fast)) << W << " " << fast;
    }
  op->OnEndRender();
  // The defaults, outside a batch.
  auto fresh = testkit::NewOperator("ball_action");
  // No OnStartRender comes before this render, so it has to work without a surrounding batch.
  auto img = testkit::NoiseImage(90, 20, 6);
  EXPECT_EQ(Pixels(*vornhost::Render(fresh.get(), 0, false, img.get())),
            PlainBalls(BallActionEffect().params, FromImage(*img), 90, 20, true));
}

TEST(BallActionHost, BothPluginsInOneProcess) {
  vornhost::Plugin* balls = testkit::LoadPlugin("ball_action");
  vornhost::Plugin* particles = testkit::LoadPlugin("particle_action");
  ASSERT_NE(balls->registry(), particles->registry());
  auto a = testkit::NewOperator("ball_action");
  auto b = testkit::NewOperator("particle_action");
  BallActionParams pa = BallActionEffect().params;
  ParticleActionParams pb = ParticleActionEffect().params;
  SetSome(a.get(), pa);
  SetSome(b.get(), pb);
  testkit::SetControl(b.get(), "Particle Type", 1);  // "Shaded Sphere"
  pb.particleType = 2;
  auto img = testkit::NoiseImage(48, 32, 12);
  Picture in = FromImage(*img);
  const std::vector<ARGB> wantA = PlainBalls(pa, in, 48, 32, true), wantB = PlainParticles(pb, in, 48, 32);
  // Equal pictures would hide a mix-up of the two plug-ins in the rounds below.
  ASSERT_NE(wantA, wantB);
  // Interleaved, each keeps to its own wrapper, effect and controls.
  for (int round = 0; round < 2; ++round) {
    // The second round shows whether a render by the other plug-in left anything behind.
    EXPECT_EQ(Pixels(*vornhost::Render(a.get(), round, false, img.get())), wantA) << round;
    EXPECT_EQ(Pixels(*vornhost::Render(b.get(), round, false, img.get())), wantB) << round;
  }
}

TEST(BallActionHost, ThroughVorn) {
  if (!std::filesystem::exists(std::string(VORN_BIN_DIR) + "/vorn")) GTEST_SKIP() << "vorn is not built";
  // One vorn process loads both plug-ins, each with its own strings.
  auto list = testkit::RunVorn("list");
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_NE(list.out.find("Zada Zodidi"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("Particle Action"), std::string::npos) << list.out;

  const std::string dir = testkit::TempDir("ball_action_vorn");
  testkit::WritePng(dir + "/in.png", *testkit::NoiseImage(44, 30, 31));
  // Read back from the file, so that the reference starts from the pixels vorn gets, including
  // whatever the file format changed.
  Picture in = FromImage(*testkit::ReadPng(dir + "/in.png"));
  // Here the combo item is chosen by its text; "Twist Diamond" is twistType 11 in the blocks
  // below.
  const std::string set = " --set Density=0.2 --set Scatter=0.25 --set \"Twist Amount=-60\" --set \"Twist Type=Twist Diamond\"";
  auto r = testkit::RunVorn("render ball_action -q -i " + dir + "/in.png -o " + dir + "/balls.png" + set);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto s = testkit::RunVorn("render particle_action -q -i " + dir + "/in.png -o " + dir + "/parts.png" + set +
                            " --set \"Particle Type=Bubble\" --fast");
  ASSERT_EQ(s.exitCode, 0) << s.err;
  BallActionParams pa = BallActionEffect().params;
  ParticleActionParams pb = ParticleActionEffect().params;
  pa.density = pb.density = 0.2f;
  pa.scatter = pb.scatter = 0.25f;
  pa.twistAmount = pb.twistAmount = Turns(-60);
  pa.twistType = pb.twistType = 11;
  pb.particleType = 5;
  // PlainParticles takes no quality argument, so the same reference serves the --fast render here
  // and the full ones above.
  const std::vector<ARGB> wants[2] = {PlainBalls(pa, in, 44, 30, true), PlainParticles(pb, in, 44, 30)};
  const char* files[2] = {"/balls.png", "/parts.png"};
  for (int i = 0; i < 2; ++i) {
    const std::vector<ARGB> got = Pixels(*testkit::ReadPng(dir + files[i]));
    // Has to hold before the loop uses one index for both pictures.
    ASSERT_EQ(got.size(), wants[i].size());
    int visible = 0;
    for (size_t k = 0; k < got.size(); ++k) {
      // A fully transparent pixel keeps only its alpha through the file.
      if ((wants[i][k] >> 24) == 0)
        ASSERT_EQ(got[k] >> 24, 0u) << files[i] << " " << k;
      else
        ASSERT_EQ(got[k], wants[i][k]) << files[i] << " " << k;
      visible += (got[k] >> 24) != 0;
    }
    // Two blank pictures would also match, so more than 100 of the 1320 pixels must be visible.
    EXPECT_GT(visible, 100) << files[i];
  }
}
