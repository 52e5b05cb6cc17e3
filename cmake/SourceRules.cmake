# The layout rules the compiler cannot see, over every file of src/ there is:
# - a quoted include names a file of the including file's own floor or of one below it by
#   its name alone: with a folder in it ("write/file_writer.h", "../write/file_writer.h")
#   it would reach past the floor's include path;
# - no include holds "..";
# - only a system's platform files (platform/platform_posix*.cpp, platform/platform_win32*.cpp,
#   the names src/CMakeLists.txt chooses each build's sources by) know the operating system:
#   `_WIN32` nowhere else, nor a test of another system's macro;
# - a system's shared header (platform/posix_common.h, platform/win32_common.h) is included
#   by that system's platform files alone.
#
#   cmake -DSOURCE_ROOT=<folder> -P SourceRules.cmake     fails, naming each fault
#   include(SourceRules.cmake)                           for quilvar_source_faults()

set(QUILVAR_SYSTEM_MACROS "_WIN32|_WIN64|__CYGWIN__|__linux__|__unix__|__APPLE__|__FreeBSD__")

# Appends "path: fault" to `out` for each fault of one file, its path relative to the root.
function(quilvar_source_faults root path out)
    set(faults ${${out}})
    file(STRINGS ${root}/${path} includes REGEX "^[ \t]*#[ \t]*include")
    foreach(line IN LISTS includes)
        string(STRIP "${line}" line)
        if(line MATCHES "\"[^\"]*[/\\\\][^\"]*\"")
            list(APPEND faults "${path}: a quoted include names a folder: ${line}")
        elseif(line MATCHES "\\.\\.")
            list(APPEND faults "${path}: an include reaches a parent folder: ${line}")
        elseif(line MATCHES "[\"<](posix|win32)_common\\.h[\">]")
            if(NOT path MATCHES "^platform/platform_${CMAKE_MATCH_1}(_[a-z0-9]+)?\\.cpp$")
                list(APPEND faults "${path}: only its system's platform files include it: ${line}")
            endif()
        endif()
    endforeach()
    if(NOT path MATCHES "^platform/platform_(posix|win32)(_[a-z0-9]+)?\\.cpp$")
        file(STRINGS ${root}/${path} windows REGEX "_WIN32")
        file(STRINGS ${root}/${path} tests REGEX "^[ \t]*#[ \t]*(if|ifdef|ifndef|elif).*(${QUILVAR_SYSTEM_MACROS})")
        foreach(line IN LISTS windows tests)
            string(STRIP "${line}" line)
            list(APPEND faults "${path}: only the platform files know the system: ${line}")
        endforeach()
    endif()
    list(REMOVE_DUPLICATES faults)
    set(${out} ${faults} PARENT_SCOPE)
endfunction()

# The faults of every C and C++ file under the root.
function(quilvar_tree_faults root out)
    file(GLOB_RECURSE paths RELATIVE ${root} ${root}/*.h ${root}/*.hpp ${root}/*.c ${root}/*.cpp ${root}/*.rc)
    list(SORT paths)
    set(faults)
    foreach(path IN LISTS paths)
        quilvar_source_faults(${root} ${path} faults)
    endforeach()
    set(${out} ${faults} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    if(NOT DEFINED SOURCE_ROOT)
        message(FATAL_ERROR "usage: cmake -DSOURCE_ROOT=<folder> -P SourceRules.cmake")
    endif()
    quilvar_tree_faults(${SOURCE_ROOT} faults)
    list(LENGTH faults count)
    if(count GREATER 0)
        list(JOIN faults "\n" text)
        message(FATAL_ERROR "${count} layout faults in ${SOURCE_ROOT}:\n${text}")
    endif()
    message(STATUS "layout rules kept in ${SOURCE_ROOT}")
endif()
