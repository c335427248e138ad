find_package(nlohmann_json REQUIRED)
# Everything but main, so that tests can drive the pieces.
add_library(vorn_cli_core STATIC host_controls.cpp catalogue.cpp flow.cpp render.cpp sample.cpp farm.cpp)
target_include_directories(vorn_cli_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vorn_cli_core PUBLIC vorn_hostkit vorn_imageio nlohmann_json::nlohmann_json)
target_compile_definitions(vorn_cli_core PRIVATE VORN_DEFAULT_PLUGIN_DIR="${VORN_PLUGIN_DIR}")

add_executable(vorn vorn.cpp)
target_link_libraries(vorn PRIVATE vorn_cli_core)
