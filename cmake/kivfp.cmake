# Unit test of the assembler's floating-point conversion.  It compiles the
# conversion sources directly and links only the support library, so it
# builds while the rest of the assembler is in progress; the test itself
# stands in for the few assembler-core symbols the conversion uses.
if(TOOLCHAIN_TESTS)
  find_package(GTest REQUIRED)
  file(GLOB kivfp_sources CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/kiv/config/atof_*.cc
    ${CMAKE_SOURCE_DIR}/kiv/config/flonum*.cc)
  file(GLOB kivfp_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unitx/kivfp/*.cc)
  add_executable(unit_kivfp ${kivfp_tests} ${kivfp_sources})
  target_link_libraries(unit_kivfp PRIVATE support GTest::gtest GTest::gtest_main pthread)
  target_compile_definitions(unit_kivfp PRIVATE
    TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TEST_BUILD_DIR="${CMAKE_BINARY_DIR}")
  add_test(NAME unit_kivfp COMMAND unit_kivfp)
  set_tests_properties(unit_kivfp PROPERTIES LABELS unit)
endif()
