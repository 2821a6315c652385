/* Starts a command, sends it a console control event after DELAY
 * milliseconds and exits with the command's exit status (100: it could not
 * be started or sent the event). The event reaches the command as Windows
 * delivers one: a new thread in it at CtrlRoutine with the event as its
 * argument, which runs the handlers that SetConsoleCtrlHandler installed
 * (a console does that for Ctrl-C; closing the console window for
 * CTRL_CLOSE_EVENT, which no API generates).
 *   console_event.exe DELAY c|break|close COMMAND-LINE */
#define WIN32_LEAN_AND_MEAN
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: console_event DELAY c|break|close COMMAND-LINE\n");
    return 100;
  }
  const DWORD delay = (DWORD)strtoul(argv[1], NULL, 10);
  const DWORD event = strcmp(argv[2], "c") == 0       ? CTRL_C_EVENT
                      : strcmp(argv[2], "break") == 0 ? CTRL_BREAK_EVENT
                      : strcmp(argv[2], "close") == 0 ? CTRL_CLOSE_EVENT
                                                      : 99;
  if (event == 99) {
    fprintf(stderr, "console_event: unknown event %s\n", argv[2]);
    return 100;
  }
  /* kernel32 is at the same address in every process of a session. */
  LPTHREAD_START_ROUTINE routine = NULL;
  const char* dlls[] = {"kernel32.dll", "kernelbase.dll"};
  for (int i = 0; i < 2 && routine == NULL; ++i) {
    HMODULE m = GetModuleHandleA(dlls[i]);
    if (m != NULL) routine = (LPTHREAD_START_ROUTINE)(void (*)(void))GetProcAddress(m, "CtrlRoutine");
  }
  if (routine == NULL) {
    fprintf(stderr, "console_event: no CtrlRoutine in kernel32 or kernelbase\n");
    return 100;
  }
  STARTUPINFOA si = {sizeof si};
  PROCESS_INFORMATION pi;
  if (!CreateProcessA(NULL, argv[3], NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) {
    fprintf(stderr, "console_event: cannot start %s (error %lu)\n", argv[3], GetLastError());
    return 100;
  }
  if (WaitForSingleObject(pi.hProcess, delay) != WAIT_TIMEOUT) {
    fprintf(stderr, "console_event: the command ended before the event\n");
    return 100;
  }
  HANDLE t = CreateRemoteThread(pi.hProcess, NULL, 0, routine, (LPVOID)(ULONG_PTR)event, 0, NULL);
  if (t == NULL) {
    fprintf(stderr, "console_event: CreateRemoteThread failed (error %lu)\n", GetLastError());
    TerminateProcess(pi.hProcess, 100);
    return 100;
  }
  CloseHandle(t);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 100;
  GetExitCodeProcess(pi.hProcess, &code);
  return (int)code;
}
