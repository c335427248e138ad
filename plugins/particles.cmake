vorn_add_plugin(particles WRAPPER ${VORN_ROOT}/effects/particles/particle_system_wrapper.cpp EFFECTS particle_system_effect)
