// MUL_MAT on the CPU: conversion of the right operand into the dot partner
// type, the chunk grid, and 16 x 16 output tiles of dot products with batch
// broadcasting of the weights.
#include "ops-mul-mat.h"

#include <string.h>

#include "tarn-impl.h"
#include "tarn-quants.h"
#include "threadpool.h"

// ---- dot traits ----

bool tarn_cpu_dot_traits_get(tarn_type type, struct tarn_cpu_dot_traits *traits) {
    const tarn_cpu_vec_dot_fn dot = tarn_cpu_vec_dot_for_type(tarn_cpu_vec_dot_get(), type);
    if (dot == NULL) return false;
    tarn_type partner;
    switch (type) {
        case TARN_TYPE_F32:
        case TARN_TYPE_F16:
        case TARN_TYPE_BF16:
            partner = type;
            break;
        case TARN_TYPE_Q4_1:
        case TARN_TYPE_Q5_1:
            partner = TARN_TYPE_Q8_1;
            break;
        case TARN_TYPE_Q4_0:
        case TARN_TYPE_Q5_0:
        case TARN_TYPE_Q8_0:
            partner = TARN_TYPE_Q8_0;
            break;
        default:
            partner = TARN_TYPE_Q8_K;
            break;
    }
    static const tarn_from_float_fn q8_K = quantize_row_q8_K_ref; // a partner only: not in the type table
    traits->partner                      = partner;
    traits->from_f32                     = partner == TARN_TYPE_F32    ? NULL
                                           : partner == TARN_TYPE_Q8_K ? q8_K
                                                                       : tarn_get_type_traits(partner)->from_f32_row_ref;
    traits->rows                         = 1;
    traits->vec_dot                      = dot;
    return true;
}

size_t tarn_cpu_mul_mat_work_size(const tarn_tensor *node) {
    struct tarn_cpu_dot_traits traits;
    TARN_ASSERT(tarn_cpu_dot_traits_get(node->src[0]->type, &traits));
    if (node->src[1]->type == traits.partner) return 0;
    return tarn_row_size(traits.partner, tarn_nelements(node->src[1]));
}

// ---- chunks ----

struct tarn_cpu_mul_mat_chunks tarn_cpu_mul_mat_chunking(int64_t nr0, int64_t nr1, int nth) {
    const int64_t size = (nr0 == 1 || nr1 == 1) ? 64 : 16;
    struct tarn_cpu_mul_mat_chunks c;
    c.nchunk0 = (nr0 + size - 1) / size;
    c.nchunk1 = (nr1 + size - 1) / size;
    // Too few chunks to balance dynamically: one static share per thread.
    if (c.nchunk0 * c.nchunk1 < 4 * nth) {
        c.nchunk0 = nr0 > nr1 ? nth : 1;
        c.nchunk1 = nr0 > nr1 ? 1 : nth;
    }
    c.dr0 = (nr0 + c.nchunk0 - 1) / c.nchunk0;
    c.dr1 = (nr1 + c.nchunk1 - 1) / c.nchunk1;
    return c;
}

// ---- the kernel ----

// Shape of one product, read once per thread.
struct mul_mat_job {
    const tarn_tensor *src0, *src1;
    tarn_tensor *dst;
    struct tarn_cpu_dot_traits traits;
    const char *src1_rows; // converted rows in scratch, or src1's own data
    size_t src1_stride;    // bytes between consecutive src1 rows (i11)
    bool converted;
    int64_t r2, r3; // broadcast factors of src0 over dims 2 and 3
};

// Converts this thread's share of blocks of every src1 row into the partner
// type, rows laid out densely in (i11, i12, i13) order at the start of wdata.
static void convert_src1(const struct tarn_cpu_mul_mat_thread *p, const struct mul_mat_job *job) {
    const tarn_tensor *src1 = job->src1;
    const tarn_type partner = job->traits.partner;
    const int64_t bs        = tarn_blck_size(partner);
    const int64_t nb        = src1->ne[0] / bs;
    const int64_t b0 = nb * p->ith / p->nth, b1 = nb * (p->ith + 1) / p->nth;
    if (b0 == b1) return;
    const size_t row_size = tarn_row_size(partner, src1->ne[0]);
    const size_t bsize    = tarn_type_size(partner);
    char *out             = (char *)p->wdata;
    for (int64_t i13 = 0; i13 < src1->ne[3]; i13++) {
        for (int64_t i12 = 0; i12 < src1->ne[2]; i12++) {
            for (int64_t i11 = 0; i11 < src1->ne[1]; i11++) {
                const float *row = (const float *)((const char *)src1->data + i11 * src1->nb[1] + i12 * src1->nb[2] +
                                                   i13 * src1->nb[3]);
                char *dst_row    = out + ((i13 * src1->ne[2] + i12) * src1->ne[1] + i11) * row_size;
                job->traits.from_f32(row + b0 * bs, dst_row + b0 * bsize, (b1 - b0) * bs);
            }
        }
    }
}

// Output rows [a0, b0) by columns [a1, b1) in 16 x 16 tiles, nrows rows
// (and columns) per dot call.
static void compute_chunk(const struct mul_mat_job *job, int nrows, int64_t a0, int64_t b0, int64_t a1, int64_t b1) {
    if (a0 >= b0 || a1 >= b1) return;
    const tarn_tensor *src0 = job->src0, *src1 = job->src1;
    tarn_tensor *dst  = job->dst;
    const int64_t ne1 = dst->ne[1], ne12 = src1->ne[2];
    const int64_t ne00 = src0->ne[0];
    const size_t nb01  = src0->nb[1];
    const int64_t tile = 16;
    float tmp[32];

    for (int64_t t1 = a1; t1 < b1; t1 += tile) {
        for (int64_t t0 = a0; t0 < b0; t0 += tile) {
            const int64_t e0 = t0 + tile < b0 ? t0 + tile : b0;
            const int64_t e1 = t1 + tile < b1 ? t1 + tile : b1;
            for (int64_t ir1 = t1; ir1 < e1; ir1 += nrows) {
                const int64_t i13 = ir1 / (ne12 * ne1);
                const int64_t i12 = (ir1 - i13 * ne12 * ne1) / ne1;
                const int64_t i11 = ir1 - i13 * ne12 * ne1 - i12 * ne1;
                const char *x =
                    (const char *)src0->data + (i12 / job->r2) * src0->nb[2] + (i13 / job->r3) * src0->nb[3];
                const char *y = job->converted
                                    ? job->src1_rows + (i11 + i12 * ne1 + i13 * ne12 * ne1) * job->src1_stride
                                    : job->src1_rows + i11 * src1->nb[1] + i12 * src1->nb[2] + i13 * src1->nb[3];
                char *d       = (char *)dst->data + i11 * dst->nb[1] + i12 * dst->nb[2] + i13 * dst->nb[3];
                for (int64_t ir0 = t0; ir0 < e0; ir0 += nrows) {
                    job->traits.vec_dot((int)ne00, &tmp[ir0 - t0], nrows > 1 ? 16 : 0, x + ir0 * nb01, nb01, y,
                                        job->src1_stride, nrows);
                }
                for (int cn = 0; cn < nrows; cn++) {
                    memcpy(d + cn * dst->nb[1] + t0 * sizeof(float), tmp + 16 * cn, (size_t)(e0 - t0) * sizeof(float));
                }
            }
        }
    }
}

void tarn_compute_forward_mul_mat(const struct tarn_cpu_mul_mat_thread *params, tarn_tensor *dst) {
    const tarn_tensor *src0 = dst->src[0], *src1 = dst->src[1];
    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t nb00 = src0->nb[0], nb10 = src1->nb[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    struct mul_mat_job job;
    TARN_ASSERT(tarn_cpu_dot_traits_get(src0->type, &job.traits));
    TARN_ASSERT(ne0 == ne01);
    TARN_ASSERT(ne1 == ne11);
    TARN_ASSERT(ne2 == ne12);
    TARN_ASSERT(ne3 == ne13);
    TARN_ASSERT(nb00 == tarn_type_size(src0->type));
    TARN_ASSERT(nb10 == tarn_type_size(src1->type));
    TARN_ASSERT(nb0 == sizeof(float));
    TARN_ASSERT(nb0 <= nb1);
    TARN_ASSERT(nb1 <= nb2);
    TARN_ASSERT(nb2 <= nb3);

    job.src0      = src0;
    job.src1      = src1;
    job.dst       = dst;
    job.r2        = ne12 / ne02;
    job.r3        = ne13 / ne03;
    job.converted = src1->type != job.traits.partner;
    if (job.converted) {
        TARN_ASSERT(src1->type == TARN_TYPE_F32);
        convert_src1(params, &job);
        job.src1_rows   = (const char *)params->wdata;
        job.src1_stride = tarn_row_size(job.traits.partner, src1->ne[0]);
    } else {
        job.src1_rows   = (const char *)src1->data;
        job.src1_stride = tarn_is_contiguous(src1) ? tarn_row_size(job.traits.partner, src1->ne[0]) : src1->nb[1];
    }
    if (params->ith == 0) tarn_threadpool_chunk_set(params->pool, params->nth);
    tarn_threadpool_barrier(params->pool);

    const int64_t nr0                      = ne0;
    const int64_t nr1                      = ne1 * ne12 * ne13;
    const struct tarn_cpu_mul_mat_chunks c = tarn_cpu_mul_mat_chunking(nr0, nr1, params->nth);
    const int64_t n_chunks                 = c.nchunk0 * c.nchunk1;
    int64_t current                        = params->ith;
    while (current < n_chunks) {
        const int64_t i0 = current % c.nchunk0, i1 = current / c.nchunk0;
        const int64_t a0 = c.dr0 * i0, b0 = a0 + c.dr0 < nr0 ? a0 + c.dr0 : nr0;
        const int64_t a1 = c.dr1 * i1, b1 = a1 + c.dr1 < nr1 ? a1 + c.dr1 : nr1;
        int nrows = job.traits.rows;
        if (nr0 % 2 != 0 || ne11 % 2 != 0 || (b0 - a0) % 2 != 0 || (b1 - a1) % 2 != 0) nrows = 1;
        compute_chunk(&job, nrows, a0, b0, a1, b1);
        if (params->nth >= n_chunks) break;
        current = tarn_threadpool_chunk_add(params->pool, 1);
    }
}
