vorn_add_plugin(twister WRAPPER ${VORN_ROOT}/effects/surfaces/twister_wrapper.cpp EFFECTS twister_effect)
