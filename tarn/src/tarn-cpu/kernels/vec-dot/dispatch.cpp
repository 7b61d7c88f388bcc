// Variant list and run-time choice of the dot products, and the public float
// dot products.
#include "kernels/vec-dot/vec-dot.h"

// Builds the kernel-variant table from vec-dot.inc and, once per process, picks the first entry
// whose instruction-set level the running processor supports. The same list is expanded twice. In
// the header, each TARN_CPU_VARIANT line declares the eighteen kernels carrying its isa suffix.
// Here, each line becomes one initializer whose fields follow the member order of
// tarn_cpu_vec_dot_variant. The type lookups and the public wrappers all go through the cached
// choice, so every call in a process reaches kernels of the same variant.
#define TARN_CPU_VARIANT(level, isa, tile)   \
    {level,                                  \
     #isa,                                   \
     tile,                                   \
     tarn_cpu_vec_dot_f32__##isa,            \
     tarn_cpu_vec_dot_f16__##isa,            \
     tarn_cpu_vec_dot_bf16__##isa,           \
     tarn_cpu_vec_dot_q4_0_q8_0__##isa,      \
     tarn_cpu_vec_dot_q4_1_q8_1__##isa,      \
     tarn_cpu_vec_dot_q5_0_q8_0__##isa,      \
     tarn_cpu_vec_dot_q5_1_q8_1__##isa,      \
     tarn_cpu_vec_dot_q8_0_q8_0__##isa,      \
     tarn_cpu_vec_dot_q2_K_q8_K__##isa,      \
     tarn_cpu_vec_dot_q3_K_q8_K__##isa,      \
     tarn_cpu_vec_dot_q4_K_q8_K__##isa,      \
     tarn_cpu_vec_dot_q5_K_q8_K__##isa,      \
     tarn_cpu_vec_dot_q6_K_q8_K__##isa,      \
     tarn_cpu_vec_dot_f32_cols__##isa,       \
     tarn_cpu_vec_dot_f16_cols__##isa,       \
     tarn_cpu_vec_dot_q4_0_q8_0_cols__##isa, \
     tarn_cpu_vec_dot_q5_0_q8_0_cols__##isa, \
     tarn_cpu_vec_dot_q8_0_q8_0_cols__##isa},
// Entries keep the order of vec-dot.inc. select_variant takes the first supported entry, so a more
// capable variant must be listed before a less capable one, with scalar last.
const tarn_cpu_vec_dot_variant tarn_cpu_vec_dot_variants[] = {
#include "kernels/vec-dot/vec-dot.inc"
};
#undef TARN_CPU_VARIANT
// The count comes from the array size, so it follows the number of lines in vec-dot.inc.
const int tarn_cpu_vec_dot_n_variants = sizeof(tarn_cpu_vec_dot_variants) / sizeof(tarn_cpu_vec_dot_variants[0]);

// Linear scan in table order; the first match wins. Example: on a processor supporting only the
// second and third of three listed levels, the loop returns entry 1 and never looks at entry 2.
static const tarn_cpu_vec_dot_variant *select_variant(void) {
    const tarn_cpu_features *features = tarn_cpu_features_get();
    for (int i = 0; i < tarn_cpu_vec_dot_n_variants; ++i) {
        if (tarn_cpu_isa_supported(features, tarn_cpu_vec_dot_variants[i].level)) return &tarn_cpu_vec_dot_variants[i];
    }
    // The scalar entry is last and always supported.
    return &tarn_cpu_vec_dot_variants[tarn_cpu_vec_dot_n_variants - 1];
}

const tarn_cpu_vec_dot_variant *tarn_cpu_vec_dot_get(void) {
    // A function-local static is initialized only on the first call, and C++ runs that
    // initialization once even when threads race. The feature query and scan therefore happen
    // once, and later calls only return the stored pointer.
    static const tarn_cpu_vec_dot_variant *selected = select_variant();
    return selected;
}

// Maps a weight type to the row kernel of its pairing with a partner type, as the field names
// show. Types without a case yield NULL, so the result must be checked before it is called.
tarn_cpu_vec_dot_fn tarn_cpu_vec_dot_for_type(const tarn_cpu_vec_dot_variant *v, tarn_type type) {
    switch (type) {
        case TARN_TYPE_F32:
            return v->f32;
        case TARN_TYPE_F16:
            return v->f16;
        case TARN_TYPE_BF16:
            return v->bf16;
        case TARN_TYPE_Q4_0:
            return v->q4_0_q8_0;
        case TARN_TYPE_Q4_1:
            return v->q4_1_q8_1;
        case TARN_TYPE_Q5_0:
            return v->q5_0_q8_0;
        case TARN_TYPE_Q5_1:
            return v->q5_1_q8_1;
        case TARN_TYPE_Q8_0:
            return v->q8_0_q8_0;
        case TARN_TYPE_Q2_K:
            return v->q2_K_q8_K;
        case TARN_TYPE_Q3_K:
            return v->q3_K_q8_K;
        case TARN_TYPE_Q4_K:
            return v->q4_K_q8_K;
        case TARN_TYPE_Q5_K:
            return v->q5_K_q8_K;
        case TARN_TYPE_Q6_K:
            return v->q6_K_q8_K;
        default:
            return NULL;
    }
}

// Only five types have a multi-column kernel. BF16, Q4_1, Q5_1 and the K types get NULL here even
// though they have a row kernel, so a caller must fall back to the row form for them.
tarn_cpu_vec_dot_cols_fn tarn_cpu_vec_dot_cols_for_type(const tarn_cpu_vec_dot_variant *v, tarn_type type) {
    switch (type) {
        case TARN_TYPE_F32:
            return v->f32_cols;
        case TARN_TYPE_F16:
            return v->f16_cols;
        case TARN_TYPE_Q4_0:
            return v->q4_0_q8_0_cols;
        case TARN_TYPE_Q5_0:
            return v->q5_0_q8_0_cols;
        case TARN_TYPE_Q8_0:
            return v->q8_0_q8_0_cols;
        default:
            return NULL;
    }
}

// Each public wrapper fetches the cached variant on every call and forwards all arguments
// unchanged. n, bs, bx, by and nrc keep the meaning given for tarn_cpu_vec_dot_fn.
void tarn_vec_dot_f32(int n, float *s, size_t bs, const float *x, size_t bx, const float *y, size_t by, int nrc) {
    tarn_cpu_vec_dot_get()->f32(n, s, bs, x, bx, y, by, nrc);
}

void tarn_vec_dot_f16(int n, float *s, size_t bs, const tarn_fp16_t *x, size_t bx, const tarn_fp16_t *y, size_t by,
                      int nrc) {
    tarn_cpu_vec_dot_get()->f16(n, s, bs, x, bx, y, by, nrc);
}

void tarn_vec_dot_bf16(int n, float *s, size_t bs, const tarn_bf16_t *x, size_t bx, const tarn_bf16_t *y, size_t by,
                       int nrc) {
    tarn_cpu_vec_dot_get()->bf16(n, s, bs, x, bx, y, by, nrc);
}

void tarn_vec_dot_q4_0_q8_0(int n, float *s, size_t bs, const void *x, size_t bx, const void *y, size_t by, int nrc) {
    tarn_cpu_vec_dot_get()->q4_0_q8_0(n, s, bs, x, bx, y, by, nrc);
}

void tarn_vec_dot_q4_1_q8_1(int n, float *s, size_t bs, const void *x, size_t bx, const void *y, size_t by, int nrc) {
    tarn_cpu_vec_dot_get()->q4_1_q8_1(n, s, bs, x, bx, y, by, nrc);
}

void tarn_vec_dot_q5_0_q8_0(int n, float *s, size_t bs, const void *x, size_t bx, const void *y, size_t by, int nrc) {
    tarn_cpu_vec_dot_get()->q5_0_q8_0(n, s, bs, x, bx, y, by, nrc);
}

void tarn_vec_dot_q5_1_q8_1(int n, float *s, size_t bs, const void *x, size_t bx, const void *y, size_t by, int nrc) {
    tarn_cpu_vec_dot_get()->q5_1_q8_1(n, s, bs, x, bx, y, by, nrc);
}

void tarn_vec_dot_q8_0_q8_0(int n, float *s, size_t bs, const void *x, size_t bx, const void *y, size_t by, int nrc) {
    tarn_cpu_vec_dot_get()->q8_0_q8_0(n, s, bs, x, bx, y, by, nrc);
}

void tarn_vec_dot_q2_K_q8_K(int n, float *s, size_t bs, const void *x, size_t bx, const void *y, size_t by, int nrc) {
    tarn_cpu_vec_dot_get()->q2_K_q8_K(n, s, bs, x, bx, y, by, nrc);
}

void tarn_vec_dot_q3_K_q8_K(int n, float *s, size_t bs, const void *x, size_t bx, const void *y, size_t by, int nrc) {
    tarn_cpu_vec_dot_get()->q3_K_q8_K(n, s, bs, x, bx, y, by, nrc);
}

void tarn_vec_dot_q4_K_q8_K(int n, float *s, size_t bs, const void *x, size_t bx, const void *y, size_t by, int nrc) {
    tarn_cpu_vec_dot_get()->q4_K_q8_K(n, s, bs, x, bx, y, by, nrc);
}

void tarn_vec_dot_q5_K_q8_K(int n, float *s, size_t bs, const void *x, size_t bx, const void *y, size_t by, int nrc) {
    tarn_cpu_vec_dot_get()->q5_K_q8_K(n, s, bs, x, bx, y, by, nrc);
}

void tarn_vec_dot_q6_K_q8_K(int n, float *s, size_t bs, const void *x, size_t bx, const void *y, size_t by, int nrc) {
    tarn_cpu_vec_dot_get()->q6_K_q8_K(n, s, bs, x, bx, y, by, nrc);
}

// The _rows forms take untyped pointers so they match the common tarn_cpu_vec_dot_fn signature of
// the type table; they reach the same f32, f16 and bf16 fields as the typed wrappers.
void tarn_vec_dot_f32_rows(int n, float *s, size_t bs, const void *x, size_t bx, const void *y, size_t by, int nrc) {
    tarn_cpu_vec_dot_get()->f32(n, s, bs, x, bx, y, by, nrc);
}

void tarn_vec_dot_f16_rows(int n, float *s, size_t bs, const void *x, size_t bx, const void *y, size_t by, int nrc) {
    tarn_cpu_vec_dot_get()->f16(n, s, bs, x, bx, y, by, nrc);
}

void tarn_vec_dot_bf16_rows(int n, float *s, size_t bs, const void *x, size_t bx, const void *y, size_t by, int nrc) {
    tarn_cpu_vec_dot_get()->bf16(n, s, bs, x, bx, y, by, nrc);
}
