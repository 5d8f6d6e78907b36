cmake_minimum_required(VERSION 3.25)
# Checks a DLL's export and import tables with objdump:
#   cmake -DOBJDUMP=... -DDLL=... -DEXPORTS=a,b,c -DSYSTEM_DLLS=x.dll,y.dll -P check_dll_tables.cmake
# The export table must hold exactly the names in EXPORTS, undecorated (no @N: a 32-bit JVM
# looks a native method up by its plain name). The import table may name only DLLs in
# SYSTEM_DLLS (compared without regard to case): the GCC, C++ and thread runtimes are linked in,
# so nothing else has to be shipped beside the DLL.
foreach(required OBJDUMP DLL EXPORTS SYSTEM_DLLS)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "check_dll_tables: ${required} is not given")
  endif()
endforeach()

execute_process(COMMAND ${OBJDUMP} -p ${DLL}
  OUTPUT_VARIABLE dump ERROR_VARIABLE dumpErrors RESULT_VARIABLE dumpResult)
if(NOT dumpResult EQUAL 0)
  message(FATAL_ERROR "check_dll_tables: ${OBJDUMP} -p ${DLL} failed: ${dumpErrors}")
endif()
string(REPLACE "\n" ";" lines "${dump}")

# Exports: the lines "[   n] name" of the "[Ordinal/Name Pointer] Table" section.
set(exported)
set(inNameTable FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(inNameTable TRUE)
  elseif(inNameTable AND line MATCHES "^[ \t]*\\[ *[0-9]+\\] (.+)$")
    list(APPEND exported "${CMAKE_MATCH_1}")
  elseif(inNameTable)
    set(inNameTable FALSE)
  endif()
endforeach()

# Imports: every "DLL Name: x" line.
set(imported)
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*DLL Name: (.+)$")
    string(TOLOWER "${CMAKE_MATCH_1}" name)
    list(APPEND imported "${name}")
  endif()
endforeach()

string(REPLACE "," ";" expectedExports "${EXPORTS}")
string(TOLOWER "${SYSTEM_DLLS}" allowed)
string(REPLACE "," ";" allowed "${allowed}")

set(failures)
list(SORT exported)
list(SORT expectedExports)
if(NOT exported STREQUAL expectedExports)
  list(JOIN exported "\n  " got)
  list(JOIN expectedExports "\n  " want)
  list(APPEND failures "exports differ.\n expected:\n  ${want}\n found:\n  ${got}")
endif()
if(imported STREQUAL "")
  list(APPEND failures "no import table found (is this a DLL?)")
endif()
foreach(name IN LISTS imported)
  if(NOT name IN_LIST allowed)
    list(APPEND failures "imports ${name}, which is not one of Windows' own DLLs (${SYSTEM_DLLS})")
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${DLL}:\n${text}")
endif()
list(JOIN exported ", " got)
list(JOIN imported ", " uses)
message(STATUS "${DLL}: exports ${got}; imports ${uses}")
