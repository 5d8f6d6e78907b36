# The instrumented builds (presets asan and fuzz). Both instrument every target, the plug-in and the
# simulator included, so a fault is caught where it happens rather than where it shows.
option(QUARNDEX_SANITIZE "Build with AddressSanitizer and UBSan; the tests get the label asan" OFF)
option(QUARNDEX_FUZZ "Build the libFuzzer targets of tests/fuzz (clang) instead of the test tiers" OFF)

set(quarndex_sanitizer_flags -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=all)
if(QUARNDEX_SANITIZE AND QUARNDEX_FUZZ)
  message(FATAL_ERROR "QUARNDEX_SANITIZE and QUARNDEX_FUZZ are separate builds (presets asan and fuzz)")
endif()
if(QUARNDEX_SANITIZE)
  add_compile_options(${quarndex_sanitizer_flags})
  # GCC's flow analysis misreads the sanitizers' instrumentation and warns of uninitialised
  # members inside the standard library (std::regex, std::function); the plain build keeps it.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  add_link_options(-fsanitize=address,undefined)
endif()
if(QUARNDEX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "the fuzz build needs clang (cmake --preset fuzz)")
  endif()
  # Coverage instrumentation everywhere; only the fuzz targets link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link ${quarndex_sanitizer_flags})
  add_link_options(-fsanitize=address,undefined)
endif()
