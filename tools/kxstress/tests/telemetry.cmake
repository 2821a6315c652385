# Telemetry: parsers and readers over the fixture trees (Linux), then the
# real program against a fixture root whose counters a script advances.
if(NOT WIN32)
  add_executable(kxstress_telemetry_tests test_telemetry.cpp)
  target_compile_definitions(kxstress_telemetry_tests PRIVATE KXSTRESS_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/fixtures")
  target_link_libraries(kxstress_telemetry_tests PRIVATE kxstress_core kx_warnings GTest::gtest GTest::gtest_main)
  add_test(NAME kxstress_telemetry_units COMMAND kxstress_telemetry_tests)
  set_tests_properties(kxstress_telemetry_units PROPERTIES TIMEOUT 60)
endif()
