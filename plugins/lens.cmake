vorn_add_plugin(lens WRAPPER ${VORN_ROOT}/effects/surfaces/lens_wrapper.cpp EFFECTS lens_effect)
