vorn_add_plugin(starburst WRAPPER ${VORN_ROOT}/effects/light/starburst_wrapper.cpp EFFECTS starburst_effect)
