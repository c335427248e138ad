vorn_add_plugin(radial_scalewipe WRAPPER ${VORN_ROOT}/effects/transitions/radial_scalewipe_wrapper.cpp EFFECTS radial_scalewipe_effect)
