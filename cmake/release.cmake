# The release build (presets release-linux and release-windows, driven by scripts/release.sh):
# the same sources from any folder give the same bytes. Build paths leave the binaries and their
# debug information (sources read as relative to the source folder, the build folder as "."),
# and the PE header carries no link time.
option(QUARNDEX_RELEASE "Build for a release: no build paths or link times in the binaries" OFF)
if(QUARNDEX_RELEASE)
  # The build folder lies inside the source folder: its map comes last, so it wins.
  add_compile_options("-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=" "-ffile-prefix-map=${CMAKE_BINARY_DIR}=.")
  if(WIN32)
    add_link_options(-Wl,--no-insert-timestamp)
  endif()
endif()

# A VERSIONINFO resource for a Windows DLL or program target, from the project version: file and
# product version, description, original file name. Windows Installer compares file versions by
# it.
#   quarndex_version_resource(target "description")
function(quarndex_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  get_target_property(output_name ${target} OUTPUT_NAME)
  if(NOT output_name)
    set(output_name ${target})
  endif()
  set(QUARNDEX_RC_DESCRIPTION "${description}")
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
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
