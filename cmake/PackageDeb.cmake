# Debian packages from the install components (cpack -G DEB; scripts/package-deb.sh):
# libquilvar1 (lib), libquilvar-dev (dev), quilvar (tool), python3-quilvar (python: the
# pure-Python package) and libquilvar-cil (cil: the C# binding built with mono's compiler). Dependencies on system libraries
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
set(CPACK_COMPONENTS_ALL lib dev tool python cil)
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
# The bindings are architecture-independent and load the library by its soname, so they
# need the runtime package of this very version, not its development files.
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-quilvar)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
set(CPACK_COMPONENT_PYTHON_DEPENDS lib)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "ZIP archives from Python over the Quilvar library
The quilvar package reads and writes ZIP archives through libquilvar1 with
ctypes: ZipFile, ZipInfo and Path in the shape of the standard zipfile
module, and the package's own readers and writers with progress callables.")

set(CPACK_DEBIAN_CIL_PACKAGE_NAME libquilvar-cil)
set(CPACK_DEBIAN_CIL_PACKAGE_SECTION cli-mono)
set(CPACK_DEBIAN_CIL_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_CIL_PACKAGE_SHLIBDEPS OFF)
set(CPACK_COMPONENT_CIL_DEPENDS lib)
set(CPACK_DEBIAN_CIL_PACKAGE_DEPENDS "mono-runtime")
set(CPACK_COMPONENT_CIL_DESCRIPTION "ZIP archives from C# over the Quilvar library
The assembly Quilvar.Net.dll declares the library's functions for mono and
wraps them in ZipFile and ZipArchive classes in the shape of .NET's own.
Its dllmap loads libquilvar.so.1; the C# source it is built from is beside it.")

# dpkg-shlibdeps finds libquilvar.so.1 for the tool in the staged library package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CMAKE_BINARY_DIR}/_CPack_Packages/Linux/DEB/quilvar-${PROJECT_VERSION}-Linux/lib${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})

# Each package's copyright and Debian changelog.
configure_file(${PROJECT_SOURCE_DIR}/packaging/deb/changelog.in ${CMAKE_BINARY_DIR}/deb/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/deb/changelog.Debian.gz
    COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/deb/changelog.Debian > ${CMAKE_BINARY_DIR}/deb/changelog.Debian.gz
    DEPENDS ${CMAKE_BINARY_DIR}/deb/changelog.Debian VERBATIM)
add_custom_target(quilvar_deb_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/deb/changelog.Debian.gz)
foreach(component lib dev tool python cil)
    string(TOUPPER ${component} upper)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/deb/copyright ${CMAKE_BINARY_DIR}/deb/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME} COMPONENT ${component})
endforeach()

include(cmake/PackageBindings.cmake)
include(CPack)
