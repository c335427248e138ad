vorn_add_plugin(color_offset WRAPPER ${VORN_ROOT}/effects/color/color_offset_wrapper.cpp EFFECTS color_offset_effect)
