/* Runs the memory run for 10 ms through the embedded library. */
#include <kx.h>
#include <stdio.h>

int main(void) {
  void* buffer = KX_AllocBuffer(1 << 16);
  if (buffer == NULL) return 1;
  const int32_t stop = 0;
  const KX_RunStatus status = KX_Run_Generic(buffer, 1 << 16, 0, 10, &stop);
  KX_FreeBuffer(buffer);
  printf("status %d\n", (int)status);
  return status == KX_Ok ? 0 : 1;
}
