# 32-bit x86 Linux with clang, for the libFuzzer build (clang's i386 runtimes).
include(${CMAKE_CURRENT_LIST_DIR}/linux-i686.cmake)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
