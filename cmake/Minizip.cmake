# minizip, compiled from Debian's zlib 1.3.1 source package (fetched at configure time into
# the build tree; nothing of it is kept in the source tree), with decryption enabled and
# the library's patches (scripts/minizip-patches) applied. QUILVAR_MINIZIP_DIR may point at
# a copy fetched before: the script only fetches when the folder has no unpatched copy, and
# applies the series again when it changed.
set(QUILVAR_MINIZIP_DIR "${CMAKE_BINARY_DIR}/_deps/minizip" CACHE PATH "Where minizip's sources are fetched to")

file(GLOB minizip_patches CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/scripts/minizip-patches/*.patch")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${PROJECT_SOURCE_DIR}/scripts/fetch-minizip.sh" ${minizip_patches})
execute_process(
    COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/fetch-minizip.sh" "${QUILVAR_MINIZIP_DIR}"
    RESULT_VARIABLE fetch_result)
if(NOT fetch_result EQUAL 0)
    message(FATAL_ERROR "Fetching or patching minizip failed (scripts/fetch-minizip.sh)")
endif()

if(WIN32)
    set(ZLIB_USE_STATIC_LIBS ON)
endif()
find_package(ZLIB REQUIRED)

add_library(minizip STATIC
    ${QUILVAR_MINIZIP_DIR}/ioapi.c
    ${QUILVAR_MINIZIP_DIR}/unzip.c
    ${QUILVAR_MINIZIP_DIR}/zip.c)
target_include_directories(minizip SYSTEM PUBLIC ${QUILVAR_MINIZIP_DIR})
target_link_libraries(minizip PUBLIC ZLIB::ZLIB)
set_target_properties(minizip PROPERTIES C_VISIBILITY_PRESET hidden)
# minizip's own setting (unzip.c takes it when defined): an entry's compressed bytes are read
# and inflated 256 KiB at a time instead of 16 KiB, which brings one thread's inflate of a big
# entry to bsdtar's time and costs many small entries nothing (BENCHMARKS.md, issue 29).
target_compile_definitions(minizip PRIVATE UNZ_BUFSIZE=262144)
