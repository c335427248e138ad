vorn_add_plugin(threshold_rgb WRAPPER ${VORN_ROOT}/effects/color/threshold_rgb_wrapper.cpp EFFECTS threshold_rgb_effect)
