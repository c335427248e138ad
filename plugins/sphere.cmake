vorn_add_plugin(sphere WRAPPER ${VORN_ROOT}/effects/surfaces/sphere_wrapper.cpp EFFECTS sphere_effect)
