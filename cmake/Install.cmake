# cmake --install: the header, the shared library, a CMake package (find_package(Quilvar)
# gives Quilvar::quilvar) and a pkg-config file.
include(CMakePackageConfigHelpers)

set_target_properties(quilvar PROPERTIES EXPORT_NAME quilvar PUBLIC_HEADER ${PROJECT_SOURCE_DIR}/include/quilvar.h)
# Components, one per Debian package: lib (the shared library), dev (what a build needs),
# tool (the command-line tool and its man page).
install(TARGETS quilvar EXPORT QuilvarTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT lib
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

set(QUILVAR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quilvar)
install(EXPORT QuilvarTargets NAMESPACE Quilvar:: DESTINATION ${QUILVAR_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QuilvarConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/QuilvarConfig.cmake INSTALL_DESTINATION ${QUILVAR_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/QuilvarConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/QuilvarConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/QuilvarConfigVersion.cmake
    DESTINATION ${QUILVAR_CMAKE_DIR} COMPONENT dev)

configure_file(${CMAKE_CURRENT_LIST_DIR}/quilvar.pc.in ${CMAKE_CURRENT_BINARY_DIR}/quilvar.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quilvar.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
