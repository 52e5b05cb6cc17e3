# quilvar_warnings: the warning flags of the library's own code, tests and tools.
add_library(quilvar_warnings INTERFACE)
target_compile_options(quilvar_warnings INTERFACE -Wall -Wextra $<$<BOOL:${QUILVAR_WERROR}>:-Werror>)
