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
# And over the tool (tools/quilvar/), whose paths reach the system through its console files
# alone: on POSIX a path is its bytes; the Windows tool hands every path over as UTF-16 (a
# narrow path would be widened byte by byte by the C++ runtime):
# - std::filesystem, <fstream> and the C runtime's narrow file functions only in
#   console_posix.cpp;
# - no ANSI Windows function (a name ending in "A") anywhere in the tool.
#
#   cmake -DSOURCE_ROOT=<folder> -P SourceRules.cmake     fails, naming each fault
#   cmake -DTOOL_ROOT=<folder> -P SourceRules.cmake       the same for the tool
#   include(SourceRules.cmake)                           for quilvar_source_faults() and
#                                                        quilvar_tool_faults()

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

# Appends "path: fault" to `out` for each fault of one file of the tool.
function(quilvar_tool_faults root path out)
    set(faults ${${out}})
    set(narrow "<filesystem>|<fstream>|std::filesystem|[io]?fstream[ \t<(]|(^|[^a-z_])(std::)?(fopen|freopen|_open|_stat|_stat64|_access|_mkdir|_chdir|_unlink)[ \t]*\\(")
    set(ansi "(^|[^A-Za-z0-9_])[A-Z][A-Za-z0-9]*[a-z0-9]A[ \t]*\\(")
    set(rules ansi "an ANSI Windows function")
    if(NOT path MATCHES "(^|/)console_posix\\.cpp$")
        list(APPEND rules narrow "a narrow path outside console_posix.cpp")
    endif()
    while(rules)
        list(POP_FRONT rules rule what)
        file(STRINGS ${root}/${path} lines REGEX "${${rule}}")
        # A ";" in a line splits it: only the pieces that hold the fault are named.
        foreach(line IN LISTS lines)
            string(STRIP "${line}" line)
            string(REPLACE ";" "," line "${line}")
            if(line MATCHES "${${rule}}")
                list(APPEND faults "${path}: ${what}: ${line}")
            endif()
        endforeach()
    endwhile()
    list(REMOVE_DUPLICATES faults)
    set(${out} ${faults} PARENT_SCOPE)
endfunction()

# The faults of every C and C++ file under the root (`rule`: quilvar_source_faults, or
# quilvar_tool_faults for the tool's).
function(quilvar_tree_faults root out)
    set(rule quilvar_source_faults)
    if(ARGC GREATER 2)
        set(rule ${ARGV2})
    endif()
    file(GLOB_RECURSE paths RELATIVE ${root} ${root}/*.h ${root}/*.hpp ${root}/*.c ${root}/*.cpp ${root}/*.rc)
    list(SORT paths)
    set(faults)
    foreach(path IN LISTS paths)
        cmake_language(CALL ${rule} ${root} ${path} faults)
    endforeach()
    set(${out} ${faults} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    if(DEFINED TOOL_ROOT)
        set(SOURCE_ROOT ${TOOL_ROOT})
        quilvar_tree_faults(${TOOL_ROOT} faults quilvar_tool_faults)
    elseif(DEFINED SOURCE_ROOT)
        quilvar_tree_faults(${SOURCE_ROOT} faults)
    else()
        message(FATAL_ERROR "usage: cmake -DSOURCE_ROOT=<folder> | -DTOOL_ROOT=<folder> -P SourceRules.cmake")
    endif()
    list(LENGTH faults count)
    if(count GREATER 0)
        list(JOIN faults "\n" text)
        message(FATAL_ERROR "${count} layout faults in ${SOURCE_ROOT}:\n${text}")
    endif()
    message(STATUS "layout rules kept in ${SOURCE_ROOT}")
endif()
