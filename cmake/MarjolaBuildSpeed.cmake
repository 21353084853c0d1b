# What keeps a build short on a small machine: precompiled Qt and standard headers, unity builds of
# the libraries, a fast linker. And, for a GCC sanitizer build, a compile of the libraries with the
# Release flags, because the sanitizers hide warnings that a Release build reports.

include(CheckLinkerFlag)

option(MARJOLA_PCH "Precompile the Qt and standard headers" ON)
option(MARJOLA_UNITY "Compile the sources of each library in a few batches (unity build)" ON)
option(MARJOLA_FAST_LINKER "Link with mold or lld when the machine has one" ON)
option(MARJOLA_LEAN_MOC "Run moc without the compiler's own include folders" ON)
# GCC's -Wmaybe-uninitialized, among others, does not fire under ASan's use-after-scope checks or
# UBSan, so a GCC sanitizer build compiles the libraries once more as Release does, without
# linking. The test command's build is Clang's: there the package test's GCC build, with warnings
# as errors, reports them instead.
if(MARJOLA_SANITIZE AND MARJOLA_WERROR AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(marjola_release_warnings_default ON)
else()
  set(marjola_release_warnings_default OFF)
endif()
option(MARJOLA_RELEASE_WARNINGS "Also compile the libraries with the Release flags, for their warnings"
  ${marjola_release_warnings_default})

if(MARJOLA_FAST_LINKER)
  foreach(linker mold lld)
    check_linker_flag(CXX -fuse-ld=${linker} MARJOLA_HAVE_LINKER_${linker})
    if(MARJOLA_HAVE_LINKER_${linker})
      add_link_options(-fuse-ld=${linker})
      message(STATUS "Linking with ${linker}")
      break()
    endif()
  endforeach()
endif()

# moc through cmake/lean-moc.sh.in, which leaves out the compiler's own include folders: AUTOMOC
# cannot be told to, and they made up most of its time. The imported moc is pointed at the script
# for every configuration Qt describes it for.
if(MARJOLA_LEAN_MOC AND TARGET Qt6::moc)
  get_target_property(marjola_moc Qt6::moc LOCATION)
  set(marjola_moc_skipped "")
  foreach(dir IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    string(APPEND marjola_moc_skipped " '${dir}'")
  endforeach()
  set(marjola_lean_moc ${CMAKE_BINARY_DIR}/lean-moc.sh)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/lean-moc.sh.in ${marjola_lean_moc} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
    WORLD_EXECUTE)
  get_target_property(configurations Qt6::moc IMPORTED_CONFIGURATIONS)
  set(locations IMPORTED_LOCATION)
  foreach(configuration IN LISTS configurations)
    list(APPEND locations IMPORTED_LOCATION_${configuration})
  endforeach()
  foreach(location IN LISTS locations)
    set_target_properties(Qt6::moc PROPERTIES ${location} ${marjola_lean_moc})
  endforeach()
endif()

# The headers precompiled once and reused by every target of a kind. A precompiled header may only
# be used with the flags and the macros it was made with, and Qt's headers look at the modules a
# target links (QtTest picks its main() by QT_WIDGETS_LIB and QT_GUI_LIB), so there is one per
# kind: libraries and programs without widgets, with widgets, and tests without and with widgets.
set(marjola_pch_std <algorithm> <atomic> <chrono> <functional> <memory> <optional> <stdexcept>
  <stop_token> <string> <utility> <vector>)
set(marjola_pch_kinds lib widgets test testwidgets)
set(marjola_pch_lib_headers <QtCore/QtCore> ${marjola_pch_std})
set(marjola_pch_lib_links Qt6::Core)
set(marjola_pch_widgets_headers <QtWidgets/QtWidgets> ${marjola_pch_std})
set(marjola_pch_widgets_links Qt6::Widgets)
set(marjola_pch_test_headers <QtTest/QtTest> ${marjola_pch_std})
set(marjola_pch_test_links Qt6::Test Qt6::Gui Qt6::Network Qt6::Sql)
set(marjola_pch_testwidgets_headers <QtTest/QtTest> <QtWidgets/QtWidgets> ${marjola_pch_std})
set(marjola_pch_testwidgets_links Qt6::Test Qt6::Widgets Qt6::Gui Qt6::Network Qt6::Sql)

# QtTest's headers look at the folders Qt says a test was built in and lives in, which differ
# from test to test; only QFINDTESTDATA uses them, and no test does. The same for every test, they
# let one precompiled header serve them all.
function(marjola_pch_test_folders target)
  set_target_properties(${target} PROPERTIES QT_TESTCASE_BUILDDIR ${CMAKE_BINARY_DIR})
  target_compile_options(${target} PRIVATE -UQT_TESTCASE_SOURCEDIR)
endfunction()

if(MARJOLA_PCH)
  file(WRITE ${CMAKE_BINARY_DIR}/marjola_pch.cpp "// Owns the shared precompiled headers.\n")
  foreach(kind IN LISTS marjola_pch_kinds)
    add_library(marjola_pch_${kind} OBJECT ${CMAKE_BINARY_DIR}/marjola_pch.cpp)
    target_link_libraries(marjola_pch_${kind} PRIVATE ${marjola_pch_${kind}_links})
    target_precompile_headers(marjola_pch_${kind} PRIVATE ${marjola_pch_${kind}_headers})
    set_target_properties(marjola_pch_${kind} PROPERTIES AUTOMOC OFF)
  endforeach()
  marjola_pch_test_folders(marjola_pch_test)
  marjola_pch_test_folders(marjola_pch_testwidgets)
endif()

# The compiled targets defined in `dir` and the folders below it, into `out`.
function(marjola_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    marjola_targets_below(${subdir} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# A twin of `library` that compiles its sources with the Release flags and no sanitizer, links
# nothing and is built with everything else: its warnings are the Release build's.
function(marjola_add_release_warnings library)
  get_target_property(sources ${library} SOURCES)
  get_target_property(dir ${library} SOURCE_DIR)
  set(files "")
  foreach(file IN LISTS sources)
    if(NOT IS_ABSOLUTE ${file})
      set(file ${dir}/${file})
    endif()
    list(APPEND files ${file})
    # Source properties belong to a folder: a file kept out of the library's unity batches is kept
    # out of the twin's too.
    get_source_file_property(skip ${file} DIRECTORY ${dir} SKIP_UNITY_BUILD_INCLUSION)
    if(skip)
      set_source_files_properties(${file} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  set(twin ${library}_release_warnings)
  add_library(${twin} OBJECT ${files})
  # The library's own folders, macros and options, with those of everything it links. Libraries
  # found in its folder only (SQLite, CUPS, ...) are not targets here: what they add comes through
  # the library's properties, evaluated when the build is generated.
  get_target_property(links ${library} LINK_LIBRARIES)
  foreach(link IN LISTS links)
    if(TARGET ${link})
      target_link_libraries(${twin} PRIVATE ${link})
    endif()
  endforeach()
  foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
    set_property(TARGET ${twin} APPEND PROPERTY ${property}
      "$<TARGET_PROPERTY:${library},${property}>")
  endforeach()
  separate_arguments(release_flags NATIVE_COMMAND "${CMAKE_CXX_FLAGS_RELEASE}")
  target_compile_options(${twin} PRIVATE -fno-sanitize=all -g0 ${release_flags})
  target_compile_definitions(${twin} PRIVATE QT_NO_DEBUG)
  get_target_property(unity ${library} UNITY_BUILD)
  set_target_properties(${twin} PROPERTIES AUTOMOC ON UNITY_BUILD ${unity} EXCLUDE_FROM_ALL OFF)
endfunction()

# Applied once every target is defined: the precompiled headers to every compiled target, unity
# builds to the libraries of src/, and the Release-flag twins of those libraries.
function(marjola_speed_up_build)
  marjola_targets_below(${CMAKE_SOURCE_DIR} targets)
  get_target_property(widgets Qt6::Widgets ALIASED_TARGET)
  if(NOT widgets)
    set(widgets Qt6::Widgets)
  endif()
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$"
       OR target MATCHES "^marjola_pch_")
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    if(MARJOLA_PCH)
      marjola_linked_closure(${target} closure)
      if(dir MATCHES "^${CMAKE_SOURCE_DIR}/tests(/|$)")
        set(kind test)
      else()
        set(kind lib)
      endif()
      if(widgets IN_LIST closure OR Qt6::Widgets IN_LIST closure)
        if(kind STREQUAL "test")
          set(kind testwidgets)
        else()
          set(kind widgets)
        endif()
      endif()
      target_precompile_headers(${target} REUSE_FROM marjola_pch_${kind})
      if(kind MATCHES "^test")
        marjola_pch_test_folders(${target})
      endif()
    endif()
    if(dir MATCHES "^${CMAKE_SOURCE_DIR}/src/" AND type STREQUAL "STATIC_LIBRARY")
      if(MARJOLA_UNITY)
        set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
      endif()
      if(MARJOLA_RELEASE_WARNINGS)
        marjola_add_release_warnings(${target})
      endif()
    endif()
  endforeach()
endfunction()
