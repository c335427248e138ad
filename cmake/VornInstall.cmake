# Install rules: vorn, its plug-ins, the frei0r modules (their own rule), the host library and
# the SDK to build plug-ins with, manual pages and shell completion; and a Debian package
# through CPack.
include(GNUInstallDirs)
if(NOT VORN_DOCS_DIR OR NOT TARGET vorn)
  message(FATAL_ERROR "VornInstall.cmake comes after the vorn target and VORN_DOCS_DIR")
endif()

# Found from the executable, so that a moved prefix still works: bin/vorn finds
# lib/vorn/plugins, and each binary finds libVornSystem in lib.
set(VORN_INSTALL_PLUGIN_DIR ${CMAKE_INSTALL_LIBDIR}/vorn/plugins)
set_target_properties(vorn PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
install(TARGETS vorn RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
get_property(vorn_plugins GLOBAL PROPERTY VORN_PLUGINS)
set_target_properties(${vorn_plugins} PROPERTIES INSTALL_RPATH "$ORIGIN/../..")
install(TARGETS ${vorn_plugins} LIBRARY DESTINATION ${VORN_INSTALL_PLUGIN_DIR})
# Presets sit beside the plug-ins' folder, where vorn looks for them.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/presets/ DESTINATION ${CMAKE_INSTALL_LIBDIR}/vorn/presets FILES_MATCHING PATTERN "*.json")

install(DIRECTORY ${VORN_DOCS_DIR}/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 FILES_MATCHING PATTERN "*.1")
install(FILES ${VORN_DOCS_DIR}/vorn.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME vorn)
install(FILES ${VORN_DOCS_DIR}/_vorn DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)

# The SDK: what a third party builds a plug-in with. The host library, the frame every plug-in
# links (static, as the suite's own plug-ins link it) and their headers in include/vorn, so that
# plug-ins write <vorn/operator_adapter.h> and the headers' own names stay off the include path.
# The picture resource's source goes with them: each plug-in compiles it for its own colours.
# The loader side of the host (vorn_host.h) belongs to vorn and stays out.
set(VORN_INSTALL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VornHost)
set(VORN_INSTALL_HEADER_DIR ${CMAKE_INSTALL_INCLUDEDIR}/vorn)
target_sources(vorn_plugin INTERFACE $<INSTALL_INTERFACE:${VORN_INSTALL_HEADER_DIR}/plugin_resource.cpp>)
install(TARGETS VornSystem vorn_frame_core vorn_frame vorn_plugin EXPORT VornHostTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/frame/ DESTINATION ${VORN_INSTALL_HEADER_DIR}
        FILES_MATCHING PATTERN "*.h" PATTERN plugin_resource.cpp)
install(FILES ${CMAKE_SOURCE_DIR}/host/include/VornSystem.h ${CMAKE_SOURCE_DIR}/host/include/CArchive.h
        ${CMAKE_SOURCE_DIR}/host/include/vorn_tags.h DESTINATION ${VORN_INSTALL_HEADER_DIR})

include(CMakePackageConfigHelpers)
install(EXPORT VornHostTargets NAMESPACE Vorn:: DESTINATION ${VORN_INSTALL_CMAKE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/VornHostConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/sdk/VornHostConfig.cmake INSTALL_DESTINATION ${VORN_INSTALL_CMAKE_DIR}
                              PATH_VARS VORN_INSTALL_PLUGIN_DIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/sdk/VornHostConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/sdk/VornHostConfig.cmake ${CMAKE_BINARY_DIR}/sdk/VornHostConfigVersion.cmake
        ${CMAKE_SOURCE_DIR}/cmake/VornPluginModule.cmake DESTINATION ${VORN_INSTALL_CMAKE_DIR})

# pkg-config finds the prefix from the file's own place, so a moved prefix still works.
set(VORN_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
cmake_path(RELATIVE_PATH CMAKE_INSTALL_PREFIX BASE_DIRECTORY ${CMAKE_INSTALL_PREFIX}/${VORN_PC_DIR}
           OUTPUT_VARIABLE VORN_PC_PREFIX)
configure_file(${CMAKE_SOURCE_DIR}/cmake/vorn-host.pc.in ${CMAKE_BINARY_DIR}/sdk/vorn-host.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/sdk/vorn-host.pc DESTINATION ${VORN_PC_DIR})

set(CPACK_PACKAGE_NAME vorn)
set(CPACK_PACKAGE_VERSION ${VORN_VERSION})
set(CPACK_PACKAGE_CONTACT "Vorn developers <vorn@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Vorn effects: 25 image-effect plug-ins, the vorn command line and frei0r builds")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Plug-ins built with the SDK compile against oneTBB's headers (the frame's threads).
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libtbb-dev")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
