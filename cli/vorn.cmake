find_package(nlohmann_json REQUIRED)
# The preview page of vorn serve, compiled in.
set(VORN_SERVE_PAGE_CPP ${CMAKE_CURRENT_BINARY_DIR}/serve_page.cpp)
add_custom_command(OUTPUT ${VORN_SERVE_PAGE_CPP}
  COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_CURRENT_SOURCE_DIR}/serve_page.html -DOUT=${VORN_SERVE_PAGE_CPP}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/embed_page.cmake
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/serve_page.html ${CMAKE_CURRENT_SOURCE_DIR}/embed_page.cmake)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# Everything but main, so that tests can drive the pieces.
add_library(vorn_cli_core STATIC host_controls.cpp catalogue.cpp demo.cpp flow.cpp info.cpp manpage.cpp plan.cpp presets.cpp render.cpp sample.cpp farm.cpp
            ${VORN_SERVE_PAGE_CPP})
# vorn serve: its HTTP plumbing, pictures, sessions, saved presets and routes.
target_sources(vorn_cli_core PRIVATE serve.cpp serve_http.cpp serve_media.cpp serve_presets.cpp serve_routes.cpp serve_sessions.cpp)
target_include_directories(vorn_cli_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vorn_cli_core PUBLIC vorn_hostkit vorn_imageio nlohmann_json::nlohmann_json PkgConfig::HTTPLIB)
target_compile_definitions(vorn_cli_core PRIVATE VORN_DEFAULT_PLUGIN_DIR="${VORN_PLUGIN_DIR}"
                           VORN_SOURCE_PRESET_DIR="${PROJECT_SOURCE_DIR}/presets")
target_compile_definitions(vorn_cli_core PUBLIC VORN_VERSION="${VORN_VERSION}")

add_executable(vorn vorn.cpp)
target_link_libraries(vorn PRIVATE vorn_cli_core)

# Manual pages and shell completion, written by vorn from its own options.
add_custom_command(OUTPUT ${VORN_DOCS_DIR}/vorn.1 ${VORN_DOCS_DIR}/vorn.bash ${VORN_DOCS_DIR}/_vorn
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VORN_DOCS_DIR}
  COMMAND $<TARGET_FILE:vorn> --write-docs ${VORN_DOCS_DIR}
  DEPENDS vorn COMMENT "Manual pages and completion from vorn's options")
add_custom_target(vorn_docs ALL DEPENDS ${VORN_DOCS_DIR}/vorn.1)
