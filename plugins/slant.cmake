vorn_add_plugin(slant WRAPPER ${VORN_ROOT}/effects/transitions/slant_wrapper.cpp EFFECTS slant_effect)
