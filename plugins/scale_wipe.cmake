vorn_add_plugin(scale_wipe WRAPPER ${VORN_ROOT}/effects/transitions/scale_wipe_wrapper.cpp EFFECTS scale_wipe_effect)
