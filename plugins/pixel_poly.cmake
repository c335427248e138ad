vorn_add_plugin(pixel_poly WRAPPER ${VORN_ROOT}/effects/pixel_poly/pixel_poly_wrapper.cpp EFFECTS pixel_poly_effect)
