# 64-bit Windows with the mingw-w64 cross-compiler: the hosted form's side in a 64-bit JVM (the
# bridge, quarndexjni.dll, and its tests under 64-bit Wine), never the core (SEH exceptions).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUARNDEX_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
