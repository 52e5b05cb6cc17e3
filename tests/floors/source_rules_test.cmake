# The layout rules catch what they are for, and pass what is allowed: each row is a file of
# a small source tree, its text, and the faults expected of it.
#   cmake -DWORK_DIR=<scratch folder> -P source_rules_test.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/SourceRules.cmake)

set(cases
    "extract/pattern_extractor.cpp|#include \"../write/file_writer.h\"|a quoted include names a folder"
    "extract/pattern_extractor.cpp|#include \"write/file_writer.h\"|a quoted include names a folder"
    "extract/pattern_extractor.cpp|#  include \"write\\\\file_writer.h\"|a quoted include names a folder"
    "extract/pattern_extractor.cpp|#include <../write/file_writer.h>|an include reaches a parent folder"
    "frame/names.cpp|#if defined(_WIN32)|only the platform files know the system"
    "frame/names.cpp|#ifdef __linux__|only the platform files know the system"
    "frame/names.cpp|#elif defined(__APPLE__)|only the platform files know the system"
    "frame/names.cpp|// not on _WIN32|only the platform files know the system"
    "platform/code_pages.cpp|#ifndef _WIN32|only the platform files know the system"
    "platform/fault_seam.h|#if defined(__unix__)|only the platform files know the system"
    "platform/platform_posix.cpp|#if defined(__linux__)|"
    "platform/platform_win32.cpp|#ifdef _WIN32|"
    "platform/platform_posix.cpp|#include <linux/fs.h>|"
    "platform/platform_posix_update.cpp|#if defined(__linux__)|"
    "platform/platform_win32_output.cpp|#ifdef _WIN32|"
    "platform/platform_other.cpp|#ifdef _WIN32|only the platform files know the system"
    "platform/platform_posixish.cpp|#if defined(__linux__)|only the platform files know the system"
    "platform/platform_posix_output.cpp|#include \"posix_common.h\"|"
    "platform/platform_win32_text.cpp|#include \"win32_common.h\"|"
    "platform/platform_win32_text.cpp|#include \"posix_common.h\"|only its system's platform files include it"
    "platform/output_tree.cpp|#include \"posix_common.h\"|only its system's platform files include it"
    "frame/names.cpp|#include <win32_common.h>|only its system's platform files include it"
    "frame/names.cpp|#include <sys/stat.h>|"
    "frame/names.cpp|#include \"names.h\"|"
    "frame/names.cpp|// UNIX and Windows names alike|")

# The tool's rows, with "tool:" before the path.
list(APPEND cases
    "tool:quilvar/tree_walk.cpp|#include <filesystem>|a narrow path outside console_posix.cpp"
    "tool:quilvar/tree_walk.cpp|for (auto &item : std::filesystem::directory_iterator(dir)) {}|a narrow path outside console_posix.cpp"
    "tool:quilvar/main.cpp|std::ifstream in(arguments.passwordFile)|a narrow path outside console_posix.cpp"
    "tool:quilvar/bounded.cpp|FILE *in = std::fopen(path.c_str(), \"rb\")|a narrow path outside console_posix.cpp"
    "tool:quilvar/console_win32.cpp|FILE *in = fopen(path.c_str(), \"rb\")|a narrow path outside console_posix.cpp"
    "tool:quilvar/console_win32.cpp|HANDLE in = CreateFileA(name, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr)|an ANSI Windows function"
    "tool:quilvar/console_win32.cpp|GetFileAttributesA (name)|an ANSI Windows function"
    "tool:quilvar/console_posix.cpp|const fs::path p = std::filesystem::path(text)|"
    "tool:quilvar/console_posix.cpp|#include <fstream>|"
    "tool:quilvar/console_win32.cpp|HANDLE in = CreateFileW(name, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr)|"
    "tool:quilvar/console_win32.cpp|std::FILE *in = _wfopen(path.c_str(), L\"rb\")|"
    "tool:quilvar/console_win32.cpp|if (GetACP() == CP_UTF8) SetConsoleOutputCP(CP_UTF8)|"
    "tool:quilvar/main.cpp|std::FILE *in = OpenFile(arguments.passwordFile, \"rb\")|")

set(failed 0)
foreach(case IN LISTS cases)
    string(REPLACE "|" ";" fields "${case}")
    list(GET fields 0 path)
    list(GET fields 1 text)
    set(rule quilvar_source_faults)
    if(path MATCHES "^tool:(.*)")
        set(path ${CMAKE_MATCH_1})
        set(rule quilvar_tool_faults)
    endif()
    list(LENGTH fields count)
    set(expected "")
    if(count GREATER 2)
        list(GET fields 2 expected)
    endif()
    file(REMOVE_RECURSE ${WORK_DIR}/tree)
    file(WRITE ${WORK_DIR}/tree/${path} "// a file of the tree\n${text}\nint x;\n")
    set(faults)
    cmake_language(CALL ${rule} ${WORK_DIR}/tree ${path} faults)
    if(expected STREQUAL "")
        if(faults)
            message(SEND_ERROR "${path} \"${text}\": no fault expected, got: ${faults}")
            set(failed 1)
        endif()
    else()
        list(LENGTH faults found)
        if(NOT found EQUAL 1 OR NOT faults MATCHES "^${path}: ${expected}: ")
            message(SEND_ERROR "${path} \"${text}\": expected \"${expected}\", got: ${faults}")
            set(failed 1)
        endif()
    endif()
endforeach()

# A whole tree: every file is read, each fault named once.
file(REMOVE_RECURSE ${WORK_DIR}/tree)
file(WRITE ${WORK_DIR}/tree/write/a.h "#pragma once\n#include \"../extract/b.h\"\n")
file(WRITE ${WORK_DIR}/tree/extract/b.cpp "#include \"b.h\"\n#ifdef _WIN32\n#endif\n")
file(WRITE ${WORK_DIR}/tree/extract/b.h "#pragma once\n")
quilvar_tree_faults(${WORK_DIR}/tree faults)
list(LENGTH faults found)
if(NOT found EQUAL 2 OR NOT faults MATCHES "^extract/b.cpp: only the platform.*;write/a.h: a quoted include")
    message(SEND_ERROR "tree: expected the two faults of b.cpp and a.h, got: ${faults}")
    set(failed 1)
endif()
file(REMOVE_RECURSE ${WORK_DIR}/tree)

if(failed)
    message(FATAL_ERROR "the layout rules missed or invented a fault")
endif()
