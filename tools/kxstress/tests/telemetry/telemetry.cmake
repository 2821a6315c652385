# Telemetry: parsers and readers over the fixture trees (Linux), then the
# real program against a fixture root whose counters a script advances.
if(NOT WIN32)
  add_executable(kxstress_telemetry_tests telemetry/test_telemetry.cpp)
  target_compile_definitions(kxstress_telemetry_tests PRIVATE KXSTRESS_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/telemetry/fixtures")
  target_link_libraries(kxstress_telemetry_tests PRIVATE kxstress_core kx_warnings GTest::gtest GTest::gtest_main)
  add_test(NAME kxstress_telemetry_units COMMAND kxstress_telemetry_tests)
  set_tests_properties(kxstress_telemetry_units PROPERTIES TIMEOUT 60)
endif()

if(NOT WIN32)
  add_test(NAME kxstress_telemetry COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/telemetry/telemetry.sh $<TARGET_FILE:kxstress>
                                           ${CMAKE_CURRENT_SOURCE_DIR}/../report.schema.json $<TARGET_FILE:kxstress_inject>)
  set_tests_properties(kxstress_telemetry PROPERTIES TIMEOUT 450) # minutes under the sanitizers
else()
  # Under Wine: every source is listed, the clock from CallNtPowerInformation
  # or unavailable with its reason.
  add_test(NAME kxstress_windows_telemetry COMMAND kxstress info)
  set_tests_properties(kxstress_windows_telemetry PROPERTIES TIMEOUT 60 PASS_REGULAR_EXPRESSION
                       "  clock +(available|unavailable): [^\n]+\n  energy +unavailable: ")
endif()
