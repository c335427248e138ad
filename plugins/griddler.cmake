vorn_add_plugin(griddler WRAPPER ${VORN_ROOT}/effects/breakup/griddler_wrapper.cpp EFFECTS griddler_effect)
