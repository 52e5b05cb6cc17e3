# The floors at link time: every function of the library's namespace that a floor's code
# calls is defined on that floor or one below it (write and extract never by each other).
# An upward include fails to compile; an upward call through a declaration of the lower
# floor's own would only fail here.
#
#   cmake -DNM=<nm> -DFLOORS=<floor>=<object>|<object>...,... -P FloorLinks.cmake
#
# FLOORS lists the floors from the ground up; floors whose names share a number before a
# "." (5.write, 5.extract) stand side by side and see neither of each other.

if(NOT DEFINED NM OR NOT DEFINED FLOORS)
    message(FATAL_ERROR "usage: cmake -DNM=<nm> -DFLOORS=<floor>=<objects|...>,... -P FloorLinks.cmake")
endif()
string(REPLACE "," ";" FLOORS "${FLOORS}")

# The library's own symbols, mangled (a leading "_" more on 32-bit Windows).
set(own "^_?_ZN7quilvar")

function(symbols objects mode out)
    string(REPLACE "|" ";" objects "${objects}")
    execute_process(COMMAND ${NM} ${mode} ${objects} OUTPUT_VARIABLE listing RESULT_VARIABLE failed ERROR_QUIET)
    if(failed)
        message(FATAL_ERROR "floor links: ${NM} ${mode} failed")
    endif()
    string(REPLACE "\n" ";" lines "${listing}")
    set(found)
    foreach(line IN LISTS lines)
        string(REGEX MATCH "[^ ]+$" name "${line}")
        if(name MATCHES "${own}")
            list(APPEND found ${name})
        endif()
    endforeach()
    list(REMOVE_DUPLICATES found)
    set(${out} ${found} PARENT_SCOPE)
endfunction()

set(floors)
foreach(entry IN LISTS FLOORS)
    string(REGEX MATCH "^([^=]+)=(.*)$" matched "${entry}")
    set(floor ${CMAKE_MATCH_1})
    list(APPEND floors ${floor})
    symbols("${CMAKE_MATCH_2}" --defined-only defined_${floor})
    symbols("${CMAKE_MATCH_2}" --undefined-only used_${floor})
endforeach()

set(faults)
foreach(floor IN LISTS floors)
    string(REGEX REPLACE "\\..*$" "" level ${floor})
    set(visible)
    foreach(other IN LISTS floors)
        string(REGEX REPLACE "\\..*$" "" otherLevel ${other})
        if(other STREQUAL floor OR otherLevel LESS level)
            list(APPEND visible ${defined_${other}})
        endif()
    endforeach()
    foreach(name IN LISTS used_${floor})
        list(FIND visible ${name} at)
        if(at EQUAL -1)
            list(APPEND faults "${floor} calls ${name}, which no floor at or below it defines")
        endif()
    endforeach()
endforeach()

list(LENGTH faults count)
if(count GREATER 0)
    list(JOIN faults "\n" text)
    message(FATAL_ERROR "${count} upward calls:\n${text}")
endif()
message(STATUS "floor links: no floor calls one above it")
