# Windows with the mingw-w64 cross-compiler, for the width that the including toolchain file
# names (QUARNDEX_MINGW_TRIPLET, CMAKE_SYSTEM_PROCESSOR). The posix-threads variant: the simulator
# and the bridge need std::thread, std::mutex and atomic waits, which the win32-threads variant
# lacks.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${QUARNDEX_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUARNDEX_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QUARNDEX_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QUARNDEX_MINGW_TRIPLET})
# Tools (javac, objdump, wine) come from the build machine; libraries and headers from mingw.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The GCC, C++ and thread runtimes are linked into every module, so that a DLL or test program
# needs no DLL beyond Windows' own. Each module then has its own unwinder: no C++ exception may
# cross a module's edge.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Windows programs built here run under Wine (the tests); tests/windows sets the prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
