# Writes the shell completion scripts from the built kxstress's own command
# table:  cmake -DKXSTRESS=path -DOUT=dir -P kxstress_completion.cmake
foreach(shell_file "bash;kxstress" "zsh;_kxstress")
  list(GET shell_file 0 shell)
  list(GET shell_file 1 file)
  execute_process(COMMAND ${KXSTRESS} completion ${shell} OUTPUT_FILE ${OUT}/${file}.new RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "kxstress completion ${shell} failed (${rc})")
  endif()
  file(RENAME ${OUT}/${file}.new ${OUT}/${file})
endforeach()
