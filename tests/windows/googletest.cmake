# GoogleTest from Debian's sources (the googletest package), built with the cross-compiler: no
# prebuilt GoogleTest exists for mingw. GoogleTest's own sources are not held to the project's
# warning flags.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
target_compile_options(gtest PRIVATE -w)
target_compile_options(gtest_main PRIVATE -w)
