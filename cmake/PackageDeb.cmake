# Debian packages from the install components (cpack -G DEB; scripts/package-deb.sh):
# libquilvar1 (lib), libquilvar-dev (dev), quilvar (tool). Dependencies on system libraries
# come from dpkg-shlibdeps; libquilvar1 declares its shlibs, so packages built against it
# depend on the version they were built with or later.
set(QUILVAR_DEB_SOURCE quilvar)
set(QUILVAR_DEB_VERSION ${PROJECT_VERSION}-1)
set(QUILVAR_DEB_MAINTAINER "Quilvar developers <developers@quilvar.invalid>")
string(TIMESTAMP QUILVAR_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quilvar)
set(CPACK_PACKAGE_VENDOR "Quilvar developers")
set(CPACK_PACKAGE_CONTACT "${QUILVAR_DEB_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib dev tool)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libquilvar1)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# ldconfig runs through dpkg's trigger, as Debian's own libraries do.
file(WRITE ${CMAKE_BINARY_DIR}/deb/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/deb/triggers)
set(CPACK_COMPONENT_LIB_DESCRIPTION "ZIP archive library with a flat C interface
Quilvar creates, fills, lists and unpacks ZIP archives through 30 plain C
functions (QuilvarDLL_*): passwords, progress callbacks, UTF-8 names,
extraction to files and to memory, and zlib packing of memory blocks.
This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libquilvar-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS lib)
set(CPACK_COMPONENT_DEV_DESCRIPTION "ZIP archive library with a flat C interface (development files)
Quilvar creates, fills, lists and unpacks ZIP archives through 30 plain C
functions. This package holds the header quilvar.h, the CMake package
(find_package(Quilvar)) and the pkg-config file.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME quilvar)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOL_DEPENDS lib)
set(CPACK_COMPONENT_TOOL_DESCRIPTION "command-line tool for ZIP archives over the Quilvar library
quilvar adds files and directory trees to ZIP archives, lists, searches,
tests and extracts their entries, reads and writes archive comments, and
packs and unpacks zlib streams, with passwords and progress bars.")
# dpkg-shlibdeps finds libquilvar.so.1 for the tool in the staged library package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CMAKE_BINARY_DIR}/_CPack_Packages/Linux/DEB/quilvar-${PROJECT_VERSION}-Linux/lib${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})

# Each package's copyright and Debian changelog.
configure_file(${PROJECT_SOURCE_DIR}/packaging/deb/changelog.in ${CMAKE_BINARY_DIR}/deb/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/deb/changelog.Debian.gz
    COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/deb/changelog.Debian > ${CMAKE_BINARY_DIR}/deb/changelog.Debian.gz
    DEPENDS ${CMAKE_BINARY_DIR}/deb/changelog.Debian VERBATIM)
add_custom_target(quilvar_deb_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/deb/changelog.Debian.gz)
foreach(component lib dev tool)
    string(TOUPPER ${component} upper)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/deb/copyright ${CMAKE_BINARY_DIR}/deb/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME} COMPONENT ${component})
endforeach()

include(CPack)
