/*
 * tarn-blas.h: the BLAS backend, an accelerator that runs large
 * single-precision matrix products (and outer products) through the
 * platform's cblas_sgemm on tensors in host memory.
 */
#ifndef TARN_BLAS_H
#define TARN_BLAS_H

#include "tarn-backend.h"

#ifdef __cplusplus
extern "C" {
#endif
TARN_API_BEGIN

/* Registry entry of the BLAS backend: name "BLAS", one device. A process-wide
 * constant; never freed. */
tarn_backend_reg_t tarn_backend_blas_reg(void);

/* Creates a BLAS backend on device 0 with 4 conversion threads. Release it
 * with tarn_backend_free. */
tarn_backend_t tarn_backend_blas_init(void);

/* True when `backend` is a BLAS backend; false for null. */
bool tarn_backend_is_blas(tarn_backend_t backend);

/* Sets the number of threads that convert non-f32 weights to f32 and share
 * the rows of each product (the BLAS library itself runs single-threaded
 * once a backend exists). Aborts unless `backend_blas` is a BLAS backend. */
void tarn_backend_blas_set_n_threads(tarn_backend_t backend_blas, int n_threads);

TARN_API_END
#ifdef __cplusplus
}
#endif

#endif /* TARN_BLAS_H */
