/* bench_text_crt.c: one fprintf("%le\n") per sample through the C runtime's own stdio
 * (msvcrt.dll), which mingw-w64 replaces with its own in C++ code by default. */
#define __USE_MINGW_ANSI_STDIO 0
#include <stddef.h>
#include <stdio.h>

#include "bench/bench_text_crt.h"

int PrintSamplesWithCrt(FILE* pFile, const double* pSamples, size_t nCount) {
  size_t i;
  for (i = 0; i < nCount; ++i) {
    if (fprintf(pFile, "%le\n", pSamples[i]) < 0) return 0;
  }
  return 1;
}
