/* bench_text_crt.h: fprintf of the C runtime (msvcrt.dll), for bench_text. */
#pragma once

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* fprintf(pFile, "%le\n", sample) for each sample; 0 when a write failed. */
int PrintSamplesWithCrt(FILE* pFile, const double* pSamples, size_t nCount);

#ifdef __cplusplus
}
#endif
