# Install rules: vorn, its plug-ins, the frei0r modules (their own rule), the host library,
# manual pages and shell completion; and a Debian package through CPack.
include(GNUInstallDirs)
if(NOT VORN_DOCS_DIR OR NOT TARGET vorn)
  message(FATAL_ERROR "VornInstall.cmake comes after the vorn target and VORN_DOCS_DIR")
endif()

# Found from the executable, so that a moved prefix still works: bin/vorn finds
# lib/vorn/plugins, and each binary finds libVornSystem in lib.
set(VORN_INSTALL_PLUGIN_DIR ${CMAKE_INSTALL_LIBDIR}/vorn/plugins)
set_target_properties(vorn PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
install(TARGETS vorn RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS VornSystem LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
get_property(vorn_plugins GLOBAL PROPERTY VORN_PLUGINS)
set_target_properties(${vorn_plugins} PROPERTIES INSTALL_RPATH "$ORIGIN/../..")
install(TARGETS ${vorn_plugins} LIBRARY DESTINATION ${VORN_INSTALL_PLUGIN_DIR})
# Presets sit beside the plug-ins' folder, where vorn looks for them.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/presets/ DESTINATION ${CMAKE_INSTALL_LIBDIR}/vorn/presets FILES_MATCHING PATTERN "*.json")

install(DIRECTORY ${VORN_DOCS_DIR}/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 FILES_MATCHING PATTERN "*.1")
install(FILES ${VORN_DOCS_DIR}/vorn.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME vorn)
install(FILES ${VORN_DOCS_DIR}/_vorn DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)

set(CPACK_PACKAGE_NAME vorn)
set(CPACK_PACKAGE_VERSION ${VORN_VERSION})
set(CPACK_PACKAGE_CONTACT "Vorn developers <vorn@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Vorn effects: 25 image-effect plug-ins, the vorn command line and frei0r builds")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
