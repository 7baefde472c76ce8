# Helpers shared by the subsystem folders.

# wenlow_add_library(NAME DIR [LIBS ...]): a static library from every .cpp/.h in DIR (not recursive).
function(wenlow_add_library name dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.h")
  list(FILTER _srcs EXCLUDE REGEX "/main\\.cpp$")
  list(FILTER _srcs INCLUDE REGEX "\\.cpp$")
  if(_srcs)
    file(GLOB _all CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.h")
    list(FILTER _all EXCLUDE REGEX "/main\\.cpp$")
    add_library(${name} STATIC ${_all})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  else()
    # Nothing built here yet: an interface library keeps the link graph whole.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
  endif()
endfunction()

# wenlow_add_tests(DIR LIBS ... [GUI]): one test program per *_test.cpp in DIR, named test_<folder>_<file>.
function(wenlow_add_tests dir)
  cmake_parse_arguments(ARG "GUI" "" "LIBS;LABELS" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  get_filename_component(_folder ${dir} NAME)
  foreach(_t ${_tests})
    get_filename_component(_base ${_t} NAME_WE)
    string(REGEX REPLACE "_test$" "" _base ${_base})
    set(_name test_${_folder}_${_base})
    add_executable(${_name} ${_t})
    if(ARG_GUI)
      target_link_libraries(${_name} PRIVATE wenlow_testmain_gui)
    else()
      target_link_libraries(${_name} PRIVATE wenlow_testmain_core)
    endif()
    target_link_libraries(${_name} PRIVATE wenlow_testsupport ${ARG_LIBS} GTest::gtest GTest::gmock)
    target_compile_definitions(${_name} PRIVATE
      WENLOW_SOURCE_DIR="${PROJECT_SOURCE_DIR}" WENLOW_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${_name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${_folder};${ARG_LABELS}" TIMEOUT 300)
  endforeach()
endfunction()
