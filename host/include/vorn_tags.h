// The host's vocabulary: input IDs, the tags the frame writes when it creates a control and a
// host reads back, and the words of a plug-in's resource section. The numbers are the host's;
// saved streams and hosts rely on them. Nothing here needs the host's classes: the frame core
// and the effects' control tables include it too.
#pragma once

#include <cstdint>

// Four letters in memory order as a little-endian word ("SliC" -> 0x43696C53).
constexpr uint32_t FourCC(const char (&s)[5]) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[0])) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[1])) << 8) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[2])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[3])) << 24);
}

// A control's input ID: its four letters, the first with its top bit set (ControlId("Amnt")
// is 0x746E6DC1). Hosts and saved streams know a control by it.
constexpr uint32_t ControlId(const char (&s)[5]) { return FourCC(s) | 0x80u; }

// Tags of one value word.
constexpr uint32_t kTagImageFlag = 0x10030003;       // an extra image input's flag
constexpr uint32_t kTagControlKind = 0x10030006;     // one of the kControl words below
constexpr uint32_t kTagControlStyle = 0x10030007;    // one of the kStyle words below
constexpr uint32_t kTagColorFirstId = 0x10030009;    // a colour component: the group's first input ID
constexpr uint32_t kTagColorComponent = 0x1003000A;  // a colour component: 0 red, 1 green, 2 blue
constexpr uint32_t kTagGroupLabel = 0x10040001;      // a colour component: the group's label (string)
constexpr uint32_t kTagCheckBoxGroup = 0x10040006;   // check boxes in the row
constexpr uint32_t kTagAngleCentre = 0x10058000;     // the point input an angle dial turns about
constexpr uint32_t kTagComboItem = 0x18050000;       // one combo item (string), in order

// Tags of one number.
constexpr uint32_t kTagMin = 0x20030000;      // hard limits
constexpr uint32_t kTagMax = 0x20030001;
constexpr uint32_t kTagSoftMin = 0x20030002;  // a scrubber's or angle dial's range
constexpr uint32_t kTagSoftMax = 0x20030003;
constexpr uint32_t kTagDefault = 0x20030004;
constexpr uint32_t kTagDefaultX = 0x20030005;  // a point's default
constexpr uint32_t kTagDefaultY = 0x20030006;

// Values of kTagControlKind.
constexpr uint32_t kControlSlider = FourCC("SliC");
constexpr uint32_t kControlScrubber = FourCC("ScrC");
constexpr uint32_t kControlColor = FourCC("ColC");
constexpr uint32_t kControlPoint = FourCC("OffC");
constexpr uint32_t kControlCombo = FourCC("ComC");
constexpr uint32_t kControlCheckBox = FourCC("ChBC");

// Values of kTagControlStyle.
constexpr uint32_t kStyleAngle = FourCC("AngC");      // a scrubber shown as an angle dial
constexpr uint32_t kStyleCrosshair = FourCC("XHrC");  // a point drawn as a crosshair
constexpr uint32_t kStylePoint = FourCC("PntC");      // a point drawn as a dot

// Image input n (1 the main input, 2 and 3 the extra ones) and the output.
constexpr uint32_t ImageInputId(uint32_t n) { return (n << 24) | 0x00706EC9u; }
constexpr uint32_t kOutputId = 0x017475CF;

// The first word of a record in a plug-in library's resource section.
constexpr uint32_t kResourceBitmap = FourCC("VRSC");  // a bitmap
constexpr uint32_t kResourceFlags = FourCC("VMET");   // what the plug-in says of itself
// Bits of a kResourceFlags record.
constexpr uint32_t kFlagRenderHistory = 1;  // its pictures depend on the renders before them
