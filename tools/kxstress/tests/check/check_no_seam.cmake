# Fails when what ships holds any of the fault-injection seam: neither the
# shipped check objects nor the kxstress program may name KXSTRESS_INJECT,
# while the injection build's objects must (so the scan works).
#   cmake -DSHIPPED="a.o|b.o|kxstress" -DINJECT="c.o|d.o" -P check_no_seam.cmake
string(REPLACE "|" ";" shipped "${SHIPPED}")
foreach(f IN LISTS shipped)
  file(STRINGS "${f}" hits REGEX "KXSTRESS_INJECT")
  if(hits)
    message(FATAL_ERROR "${f} holds the fault-injection seam")
  endif()
endforeach()
string(REPLACE "|" ";" inject "${INJECT}")
set(seen FALSE)
foreach(f IN LISTS inject)
  file(STRINGS "${f}" hits REGEX "KXSTRESS_INJECT")
  if(hits)
    set(seen TRUE)
  endif()
endforeach()
if(NOT seen)
  message(FATAL_ERROR "the injection build lacks the seam: the scan would see nothing")
endif()
list(LENGTH shipped n)
message(STATUS "${n} shipped files free of the seam")
