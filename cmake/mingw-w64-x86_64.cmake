# Cross-builds 64-bit Windows programs with Debian's mingw-w64 (posix threads,
# which GoogleTest needs) and runs them under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C++ runtime, libgcc and winpthread go inside the .exe, so it runs on a
# bare Windows with system DLLs only.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Wine runs the tests: $WINE when set, else wine64 or wine on PATH, else
# Debian's loader, which the wine64 package keeps off PATH.
if(DEFINED ENV{WINE})
    set(WINE64 $ENV{WINE})
else()
    find_program(WINE64 NAMES wine64 wine HINTS /usr/lib/wine)
endif()
if(WINE64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE64})
endif()
