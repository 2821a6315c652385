# Telemetry sources, the sampler and their formatting, part of kxstress_core.
set(telemetry_dir ${CMAKE_CURRENT_SOURCE_DIR}/telemetry)
target_sources(kxstress_core PRIVATE ${telemetry_dir}/sysfs.cpp ${telemetry_dir}/topology.cpp
               ${telemetry_dir}/sources.cpp ${telemetry_dir}/telemetry.cpp ${telemetry_dir}/sampler.cpp
               ${telemetry_dir}/format.cpp ${telemetry_dir}/session.cpp ${telemetry_dir}/window.cpp
               ${telemetry_dir}/whea_events.cpp)
if(WIN32)
  target_sources(kxstress_core PRIVATE ${telemetry_dir}/windows_clock.cpp ${telemetry_dir}/whea_log_win32.cpp)
  target_link_libraries(kxstress_core PRIVATE powrprof wevtapi)
else()
  target_sources(kxstress_core PRIVATE ${telemetry_dir}/interrupts.cpp ${telemetry_dir}/edac.cpp
                 ${telemetry_dir}/throttle.cpp ${telemetry_dir}/hwmon.cpp ${telemetry_dir}/aperf_mperf.cpp
                 ${telemetry_dir}/cpufreq.cpp ${telemetry_dir}/powercap.cpp)
endif()
