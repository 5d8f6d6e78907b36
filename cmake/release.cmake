# The release build (presets release-linux and release-windows, driven by scripts/release.sh):
# the same sources from any folder give the same bytes. Build paths leave the binaries and their
# debug information (sources read as relative to the source folder, the build folder as "."),
# and the PE header carries no link time. The Linux binaries are hardened as Debian builds its
# packages.
option(QUARNDEX_RELEASE "Build for a release: no build paths or link times in the binaries" OFF)
if(QUARNDEX_RELEASE)
  # The build folder lies inside the source folder: its map comes last, so it wins.
  add_compile_options("-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=" "-ffile-prefix-map=${CMAKE_BINARY_DIR}=.")
  if(WIN32)
    add_link_options(-Wl,--no-insert-timestamp)
  else()
    # Debian's hardening (dpkg-buildflags, hardening=+all) for every Linux binary: a stack
    # protector, fortified libc calls (RelWithDebInfo optimises, which they need), format
    # checks, a read-only GOT bound at load time, executables linked as PIE
    # (CMAKE_POSITION_INDEPENDENT_CODE, with -pie itself rather than the compiler's default, once
    # check_pie_supported has found it works). -fcf-protection only on x86-64, where Debian gives it
    # (its newer dpkg); glibc's crti.o carries no CET note, so the linked file has none either,
    # only the code's branch-target marks (endbr64).
    # Only the release presets: the tests of the release run against these binaries, and the
    # sanitizer and fuzz builds must not have them (fortified calls hide accesses from ASan).
    add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security -Wdate-time
                        -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
      add_compile_options(-fcf-protection)
    endif()
    add_link_options(-Wl,-z,relro -Wl,-z,now)
    include(CheckPIESupported)
    check_pie_supported(LANGUAGES CXX)
  endif()
endif()

# A VERSIONINFO resource for a Windows DLL or program target, from the project version and the
# publisher's settings: file and product version, description, original file name, company and
# copyright. Windows Installer compares file versions by it. The version texts carry all four
# numbers ("1.14.0.0"), as FILEVERSION does, so that Explorer and the File table show one version.
# PRODUCT_NAME names something that is not the product (the simulator must not pass for it).
#   quarndex_version_resource(target "description" [PRODUCT_NAME "name"])
function(quarndex_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "PRODUCT_NAME" "")
  get_target_property(output_name ${target} OUTPUT_NAME)
  if(NOT output_name)
    set(output_name ${target})
  endif()
  set(QUARNDEX_RC_DESCRIPTION "${description}")
  set(QUARNDEX_RC_PRODUCT_NAME "${PROJECT_NAME}")
  if(arg_PRODUCT_NAME)
    set(QUARNDEX_RC_PRODUCT_NAME "${arg_PRODUCT_NAME}")
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(QUARNDEX_RC_FILE_NAME "${output_name}.exe")
    set(QUARNDEX_RC_FILE_TYPE VFT_APP)
  else()
    set(QUARNDEX_RC_FILE_NAME "${output_name}.dll")
    set(QUARNDEX_RC_FILE_TYPE VFT_DLL)
  endif()
  set(QUARNDEX_RC_INTERNAL_NAME "${output_name}")
  foreach(part MAJOR MINOR PATCH TWEAK)
    set(QUARNDEX_RC_${part} 0)
    if(NOT "${PROJECT_VERSION_${part}}" STREQUAL "")
      set(QUARNDEX_RC_${part} ${PROJECT_VERSION_${part}})
    endif()
  endforeach()
  set(QUARNDEX_RC_VERSION "${QUARNDEX_RC_MAJOR}.${QUARNDEX_RC_MINOR}.${QUARNDEX_RC_PATCH}.${QUARNDEX_RC_TWEAK}")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
