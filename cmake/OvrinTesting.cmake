find_package(GTest REQUIRED)
include(GoogleTest)

# ovrin_add_test(NAME n SOURCES a.cpp ... LIBS l ... [LABELS stress ...])
# One GoogleTest executable, registered with CTest test by test. Tests run
# from the build tree's test data folder, so relative "./data" paths work.
function(ovrin_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} ovrin_test_support GTest::gtest GTest::gtest_main)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/sdk)
  # The environment goes through a launcher: a list-valued ENVIRONMENT does
  # not survive test discovery.
  set_target_properties(${T_NAME} PROPERTIES CROSSCOMPILING_EMULATOR
    "/usr/bin/env;OVRIN_SOURCE_DIR=${PROJECT_SOURCE_DIR};OVRIN_BINARY_DIR=${PROJECT_BINARY_DIR}")
  set(props TIMEOUT 600)
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${T_NAME}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()
