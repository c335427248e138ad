vorn_add_plugin(threshold WRAPPER ${VORN_ROOT}/effects/color/threshold_wrapper.cpp EFFECTS threshold_effect)
