# 32-bit Windows with the mingw-w64 cross-compiler: the plug-in, the host and the simulator
# (DWARF-2 exceptions).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(QUARNDEX_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
