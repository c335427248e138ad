find_package(TBB REQUIRED)
add_executable(vorn vorn.cpp host_controls.cpp catalogue.cpp flow.cpp render.cpp sample.cpp)
target_link_libraries(vorn PRIVATE vorn_hostkit vorn_imageio TBB::tbb)
target_compile_definitions(vorn PRIVATE VORN_DEFAULT_PLUGIN_DIR="${VORN_PLUGIN_DIR}")
