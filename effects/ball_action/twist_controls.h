// Control creation shared by the two wrappers of this family: the "Twist Type" combo goes
// to the host without a default tag, every other control as the frame writes it.
#pragma once

#include "ball_action.h"
#include "parameter_wrapper.h"

inline Input* AddComboWithoutDefault(CVornEffect& w, const ControlSpec& c) {
  if (!w.owner) return nullptr;
  TagList tags;
  TagItem kind;
  kind.tag = kTagControlKind;
  kind.word = kControlCombo;
  tags.Add(kind);
  for (int32_t i = 0; i < c.itemCount; ++i) {
    TagItem item;
    item.tag = kTagComboItem;
    item.word = reinterpret_cast<uintptr_t>(c.items[i]);
    tags.Add(item);
  }
  Input* in = w.owner->AddInputTags(c.label, kTypeNumber, c.id, std::move(tags));
  if (c.slot >= 0 && c.slot < CVornEffect::kSlots) w.inputs[c.slot] = in;
  return in;
}

inline void CreateTwistControls(CVornEffect& w, ControlTable table, const void* block) {
  for (const ControlSpec& c : table) {
    if (c.kind == Kind::Combo && c.id == ball_action::kTwistTypeId)
      AddComboWithoutDefault(w, c);
    else
      w.CreateControls(ControlTable(&c, 1), block);
  }
}
