# Gives a Win32 program the manifest that asks for the UTF-8 process code page.
function(quilvar_utf8_manifest target)
    set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}-utf8.rc)
    # 1 is the program's own manifest, 24 the manifest resource type.
    file(WRITE ${rc} "1 24 \"${PROJECT_SOURCE_DIR}/cmake/utf8-code-page.manifest\"\n")
    target_sources(${target} PRIVATE ${rc})
endfunction()
