# quilvar_warnings: the warning flags of the library's own code, tests and tools.
add_library(quilvar_warnings INTERFACE)
target_compile_options(quilvar_warnings INTERFACE -Wall -Wextra $<$<BOOL:${QUILVAR_WERROR}>:-Werror>
    # g++ 12 at -O3 warns falsely about overlapping copies inside std::string's operator+.
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>)
