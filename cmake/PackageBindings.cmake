# What the binding packages install. The Python package goes under Debian's dist-packages
# as it is in the source tree. The C# binding is built into Quilvar.Net.dll (a name no
# loader takes for the native Quilvar.dll) with its dllmap as Quilvar.Net.dll.config, the
# source it was built from, and a pkg-config file for mcs -pkg:quilvar-net.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/bindings/python/quilvar DESTINATION lib/python3/dist-packages COMPONENT python
    FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)

find_program(QUILVAR_MCS mcs REQUIRED)
set(QUILVAR_CIL_DIR lib/cli/quilvar-net)
set(quilvar_net ${CMAKE_BINARY_DIR}/cil/Quilvar.Net.dll)
add_custom_command(OUTPUT ${quilvar_net}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/cil
    COMMAND ${QUILVAR_MCS} -target:library -deterministic -warnaserror -out:${quilvar_net}
        ${PROJECT_SOURCE_DIR}/bindings/dotnet/Quilvar.cs
    DEPENDS ${PROJECT_SOURCE_DIR}/bindings/dotnet/Quilvar.cs VERBATIM)
add_custom_target(quilvar_net ALL DEPENDS ${quilvar_net})
configure_file(${PROJECT_SOURCE_DIR}/bindings/dotnet/quilvar-net.pc.in ${CMAKE_BINARY_DIR}/cil/quilvar-net.pc @ONLY)
install(FILES ${quilvar_net} DESTINATION ${QUILVAR_CIL_DIR} COMPONENT cil)
install(FILES ${PROJECT_SOURCE_DIR}/bindings/dotnet/quilvar.config DESTINATION ${QUILVAR_CIL_DIR}
    RENAME Quilvar.Net.dll.config COMPONENT cil)
install(FILES ${PROJECT_SOURCE_DIR}/bindings/dotnet/Quilvar.cs DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/libquilvar-cil/source COMPONENT cil)
install(FILES ${CMAKE_BINARY_DIR}/cil/quilvar-net.pc DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/pkgconfig COMPONENT cil)
