/* Another program's replacement of a file: MoveFileExW(source, target, MOVEFILE_REPLACE_EXISTING),
   as editors and installers replace what they rewrite. Exit status 0 when it succeeded,
   else the system's error code. */
#include <windows.h>

int wmain(int argc, wchar_t **argv) {
    if (argc != 3) return 2;
    if (MoveFileExW(argv[1], argv[2], MOVEFILE_REPLACE_EXISTING)) return 0;
    return (int)GetLastError();
}
