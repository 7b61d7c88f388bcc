// tarn.cpp: memory pools, the object list, tensor records, views, names and shape predicates.
//
// Divisions: contexts; objects; tensor creation; names and flags; sizes;
// shape predicates. Operation constructors are in tarn-ops.cpp, graphs in
// tarn-graph.cpp.

#include "tarn-impl.h"

#include <cstdarg>
#include <cstdio>

// The pool layout depends on this: tarn_tensor_overhead and the object size asked for each tensor
// both use the constant, so the record must be exactly that big.
static_assert(sizeof(tarn_tensor) == TARN_TENSOR_SIZE, "tensor record size");
// Tensor data is placed right after the record (result + 1), so a record size that is a multiple
// of the alignment keeps that data aligned too.
static_assert(sizeof(tarn_tensor) % TARN_MEM_ALIGN == 0, "tensor records keep pool alignment");

// ---- contexts ----

static bool g_initialized = false;

// Sets the library flag under the critical section, then builds a context over either the caller's
// buffer or a fresh aligned one; the context owns only a buffer it allocated itself.
tarn_context *tarn_init(tarn_context_params params) {
    tarn_critical_section_start();
    g_initialized = true;
    tarn_critical_section_end();

    tarn_context *ctx = (tarn_context *)tarn_malloc(sizeof(tarn_context));

    // A zero size still gives one alignment unit, so the pool is never zero bytes long.
    if (params.mem_size == 0) params.mem_size = TARN_MEM_ALIGN;
    // A caller's buffer keeps the size it was given; only a buffer allocated here is padded up to
    // the alignment.
    const size_t mem_size = params.mem_buffer ? params.mem_size : tarn_pad(params.mem_size, TARN_MEM_ALIGN);

    ctx->mem_size     = mem_size;
    ctx->mem_buffer   = params.mem_buffer ? params.mem_buffer : tarn_aligned_malloc(mem_size);
    ctx->owns_buffer  = params.mem_buffer == NULL;
    ctx->no_alloc     = params.no_alloc;
    ctx->object_count = 0;
    ctx->first_object = NULL;
    ctx->last_object  = NULL;

    // A caller-supplied buffer must already be aligned to TARN_MEM_ALIGN, or this assertion fails.
    TARN_ASSERT(ctx->mem_buffer != NULL);
    // clang-format off
    TARN_ASSERT(((uintptr_t) (ctx->mem_buffer))%TARN_MEM_ALIGN == 0);
    // clang-format on
    return ctx;
}

// A null context is ignored, and a caller's buffer is left for the caller to free.
void tarn_free(tarn_context *ctx) {
    if (ctx == NULL) return;
    if (ctx->owns_buffer) tarn_aligned_free(ctx->mem_buffer, ctx->mem_size);
    tarn_free_mem(ctx);
}

// Only forgets the object list: nothing is cleared or freed, the next object is placed at offset 0
// again, and tensors obtained before the reset are overwritten by later allocations.
void tarn_reset(tarn_context *ctx) {
    if (ctx == NULL) return;
    ctx->object_count = 0;
    ctx->first_object = NULL;
    ctx->last_object  = NULL;
}

// Objects are laid out one after another, so the end of the last payload is the number of pool
// bytes in use; a last object at offs 256 with size 64 gives 320.
size_t tarn_used_mem(const tarn_context *ctx) {
    return ctx->last_object == NULL ? 0 : ctx->last_object->offs + ctx->last_object->size;
}

bool tarn_get_no_alloc(tarn_context *ctx) {
    return ctx->no_alloc;
}

void tarn_set_no_alloc(tarn_context *ctx, bool no_alloc) {
    ctx->no_alloc = no_alloc;
}

void *tarn_get_mem_buffer(const tarn_context *ctx) {
    return ctx->mem_buffer;
}

size_t tarn_get_mem_size(const tarn_context *ctx) {
    return ctx->mem_size;
}

// Pool bytes a tensor costs besides its data: one object header plus one tensor record, which is
// its whole cost in no_alloc mode or for a view.
size_t tarn_tensor_overhead(void) {
    return TARN_OBJECT_SIZE + TARN_TENSOR_SIZE;
}

// obj->offs counts from the pool start to the payload, which for a tensor object is its record.
static tarn_tensor *object_tensor(const tarn_context *ctx, const tarn_object *obj) {
    return (tarn_tensor *)((char *)ctx->mem_buffer + obj->offs);
}

// Next tensor object at or after obj.
static tarn_tensor *tensor_from(const tarn_context *ctx, const tarn_object *obj) {
    // Work buffers share the object list with tensors, so they are skipped here.
    for (; obj != NULL; obj = obj->next) {
        if (obj->type == TARN_OBJECT_TYPE_TENSOR) return object_tensor(ctx, obj);
    }
    return NULL;
}

tarn_tensor *tarn_get_first_tensor(const tarn_context *ctx) {
    return tensor_from(ctx, ctx->first_object);
}

tarn_tensor *tarn_get_next_tensor(const tarn_context *ctx, tarn_tensor *tensor) {
    // The object header sits right before its payload (offs is the header position plus
    // TARN_OBJECT_SIZE), so stepping back from the record finds it; the tensor must come from this
    // context.
    const tarn_object *obj = (const tarn_object *)((char *)tensor - TARN_OBJECT_SIZE);
    return tensor_from(ctx, obj->next);
}

tarn_tensor *tarn_get_tensor(tarn_context *ctx, const char *name) {
    // Linear scan in creation order: the first tensor with that exact name wins, and NULL means
    // none has it.
    for (tarn_tensor *t = tarn_get_first_tensor(ctx); t != NULL; t = tarn_get_next_tensor(ctx, t)) {
        if (strcmp(t->name, name) == 0) return t;
    }
    return NULL;
}

size_t tarn_get_max_tensor_size(const tarn_context *ctx) {
    size_t max_size = 0;
    // Views are tensor objects too, and tarn_nbytes gives their byte span, so they count alongside
    // tensors that own data.
    for (tarn_tensor *t = tarn_get_first_tensor(ctx); t != NULL; t = tarn_get_next_tensor(ctx, t)) {
        size_t bytes = tarn_nbytes(t);
        if (bytes > max_size) max_size = bytes;
    }
    return max_size;
}

void tarn_print_objects(const tarn_context *ctx) {
    TARN_LOG_INFO("%s: objects in context %p:\n", __func__, (const void *)ctx);
    for (const tarn_object *obj = ctx->first_object; obj != NULL; obj = obj->next) {
        TARN_LOG_INFO(" - tarn_object: type = %d, offset = %zu, size = %zu, next = %p\n", (int)obj->type, obj->offs,
                      obj->size, (const void *)obj->next);
    }
    TARN_LOG_INFO("%s: --- end ---\n", __func__);
}

// ---- objects ----

tarn_object *tarn_new_object(tarn_context *ctx, tarn_object_type type, size_t size) {
    // Bump allocation: the new header goes where the last payload ends, so objects are never freed
    // one by one, only all together through tarn_reset.
    const size_t cur_end = ctx->last_object == NULL ? 0 : ctx->last_object->offs + ctx->last_object->size;

    // Guards the padding of size up to the alignment against wrapping around.
    TARN_ASSERT(size <= SIZE_MAX - (TARN_MEM_ALIGN - 1));
    const size_t size_needed = tarn_pad(size, TARN_MEM_ALIGN);

    // The end of the new object is found in two additions, each tested before it is made, so
    // neither sum can wrap before the capacity test below.
    if (cur_end > SIZE_MAX - size_needed) {
        TARN_LOG_WARN("%s: overflow detected in cur_end (%zu) + size_needed (%zu)\n", "tarn_new_object", cur_end,
                      size_needed);
        return NULL;
    }
    if (cur_end + size_needed > SIZE_MAX - TARN_OBJECT_SIZE) {
        TARN_LOG_WARN("%s: overflow detected in cur_end (%zu) + size_needed (%zu) + TARN_OBJECT_SIZE (%zu)\n",
                      "tarn_new_object", cur_end, size_needed, (size_t)TARN_OBJECT_SIZE);
        return NULL;
    }
    // Failure here returns NULL after a warning and leaves the list untouched; tarn_new_buffer and
    // tarn_new_tensor_impl turn that NULL into an assertion failure.
    if (cur_end + size_needed + TARN_OBJECT_SIZE > ctx->mem_size) {
        TARN_LOG_WARN("%s: not enough space in the context's memory pool (needed %zu, available %zu)\n",
                      "tarn_new_object", cur_end + size_needed + TARN_OBJECT_SIZE, ctx->mem_size);
        return NULL;
    }

    char *mem_buffer     = (char *)ctx->mem_buffer;
    // With the last payload ending at 320, the header goes at 320 and offs becomes 320 +
    // TARN_OBJECT_SIZE, the start of the payload.
    tarn_object *obj_new = (tarn_object *)(mem_buffer + cur_end);
    obj_new->offs        = cur_end + TARN_OBJECT_SIZE;
    // The padded size is stored, so the next object starts aligned as well.
    obj_new->size        = size_needed;
    obj_new->next        = NULL;
    obj_new->type        = type;
    // clang-format off
    TARN_ASSERT(((uintptr_t) (mem_buffer + obj_new->offs))%TARN_MEM_ALIGN == 0);
    // clang-format on

    if (ctx->last_object != NULL) {
        // The new object is appended; the first one also becomes the list head.
        ctx->last_object->next = obj_new;
    } else {
        ctx->first_object = obj_new;
    }
    ctx->last_object = obj_new;
    return obj_new;
}

void *tarn_new_buffer(tarn_context *ctx, size_t nbytes) {
    // A full pool fails the assertion instead of returning NULL; tarn_new_object leaves
    // object_count alone, so each caller counts its own objects.
    tarn_object *obj = tarn_new_object(ctx, TARN_OBJECT_TYPE_WORK_BUFFER, nbytes);
    TARN_ASSERT(obj != NULL);
    ctx->object_count++;
    return (char *)ctx->mem_buffer + obj->offs;
}

// ---- tensor creation ----

tarn_tensor *tarn_new_tensor_impl(tarn_context *ctx, tarn_type type, int n_dims, const int64_t *ne,
                                  tarn_tensor *view_src, size_t view_offs) {
    // Requires a known type that has a block layout and between 1 and TARN_MAX_DIMS dimensions.
    TARN_ASSERT(type >= 0 && type < TARN_TYPE_COUNT);
    TARN_ASSERT(n_dims >= 1 && n_dims <= TARN_MAX_DIMS);
    // Removed codes have no block layout; they cannot hold data.
    TARN_ASSERT(tarn_blck_size(type) > 0);

    // A view always refers to a base tensor, never to a chain of views.
    if (view_src != NULL && view_src->view_src != NULL) {
        // One step is enough because every view made here already refers to a base; offsets add
        // up, so a view at 64 into a view that sits at 128 in its base lands at 192 in the base.
        view_offs += view_src->view_offs;
        view_src = view_src->view_src;
    }

    // Bytes per row come from tarn_row_size for ne[0]; each further given dimension multiplies it,
    // so a packed layout is assumed.
    size_t data_size = tarn_row_size(type, ne[0]);
    for (int i = 1; i < n_dims; i++) data_size *= (size_t)ne[i];

    // A view must fit inside the byte span of its base; a zero-size view is exempt.
    TARN_ASSERT(view_src == NULL || data_size == 0 || data_size + view_offs <= tarn_nbytes(view_src));

    // A view points into the base's data at its offset, or has no data while the base has none,
    // for instance a base made in no_alloc mode.
    void *data = view_src != NULL && view_src->data != NULL ? (char *)view_src->data + view_offs : NULL;

    size_t obj_alloc_size = 0;
    // Only a tensor that is not a view, made while allocation is on, gets room for its data in its
    // own object; in no_alloc mode only the record is stored.
    if (view_src == NULL && !ctx->no_alloc) obj_alloc_size = data_size;

    TARN_ASSERT(TARN_TENSOR_SIZE <= SIZE_MAX - obj_alloc_size);
    tarn_object *const obj_new = tarn_new_object(ctx, TARN_OBJECT_TYPE_TENSOR, TARN_TENSOR_SIZE + obj_alloc_size);
    TARN_ASSERT(obj_new);

    tarn_tensor *result = object_tensor(ctx, obj_new);
    // Zeroing first leaves the name empty and every field not set below, such as flags, at zero.
    memset(result, 0, sizeof(*result));
    result->type      = type;
    result->op        = TARN_OP_NONE;
    result->view_src  = view_src;
    result->view_offs = view_offs;
    // Own data lies right after the record in the same object.
    result->data      = obj_alloc_size > 0 ? (void *)(result + 1) : data;

    // Unused dimensions get extent 1, so products and strides over all TARN_MAX_DIMS stay correct.
    for (int i = 0; i < TARN_MAX_DIMS; i++) result->ne[i] = i < n_dims ? ne[i] : 1;
    // Strides are bytes: nb[0] is the size of one block, nb[1] a packed row of ne[0] / block size
    // blocks, each higher stride the one below times its extent; for a type of 4-byte elements
    // with block size 1 and ne {3,2,5,1}, nb is {4,12,24,120}.
    result->nb[0] = tarn_type_size(type);
    result->nb[1] = result->nb[0] * (size_t)(result->ne[0] / tarn_blck_size(type));
    for (int i = 2; i < TARN_MAX_DIMS; i++) result->nb[i] = result->nb[i - 1] * (size_t)result->ne[i - 1];

    // object_count counts tensors and work buffers together.
    ctx->object_count++;
    return result;
}

tarn_tensor *tarn_new_tensor(tarn_context *ctx, tarn_type type, int n_dims, const int64_t *ne) {
    return tarn_new_tensor_impl(ctx, type, n_dims, ne, NULL, 0);
}

tarn_tensor *tarn_new_tensor_1d(tarn_context *ctx, tarn_type type, int64_t ne0) {
    return tarn_new_tensor(ctx, type, 1, &ne0);
}

tarn_tensor *tarn_new_tensor_2d(tarn_context *ctx, tarn_type type, int64_t ne0, int64_t ne1) {
    const int64_t ne[2] = {ne0, ne1};
    return tarn_new_tensor(ctx, type, 2, ne);
}

tarn_tensor *tarn_new_tensor_3d(tarn_context *ctx, tarn_type type, int64_t ne0, int64_t ne1, int64_t ne2) {
    const int64_t ne[3] = {ne0, ne1, ne2};
    return tarn_new_tensor(ctx, type, 3, ne);
}

tarn_tensor *tarn_new_tensor_4d(tarn_context *ctx, tarn_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    return tarn_new_tensor(ctx, type, 4, ne);
}

// Gives a tensor of the same type and extents with fresh packed strides and, unless no_alloc is
// set, its own data; neither contents nor name are copied.
tarn_tensor *tarn_dup_tensor(tarn_context *ctx, const tarn_tensor *src) {
    return tarn_new_tensor(ctx, src->type, TARN_MAX_DIMS, src->ne);
}

tarn_tensor *tarn_view_tensor(tarn_context *ctx, tarn_tensor *src) {
    // Passing src as the view source flattens it to the base and adds src's own offset, so the new
    // view reads the same bytes as src; the name is cut to fit the name field.
    tarn_tensor *result = tarn_new_tensor_impl(ctx, src->type, TARN_MAX_DIMS, src->ne, src, 0);
    tarn_format_name(result, "%s (view)", src->name);
    // The packed strides set by the constructor are overwritten with src's, so a transposed or
    // permuted src stays that way in the view.
    for (int i = 0; i < TARN_MAX_DIMS; i++) result->nb[i] = src->nb[i];
    return result;
}

void *tarn_get_data(const tarn_tensor *tensor) {
    return tensor->data;
}

float *tarn_get_data_f32(const tarn_tensor *tensor) {
    return (float *)tensor->data;
}

// Splits a flat index in packed order, ne[0] fastest, using extents and never strides; ne[3] is
// not consulted, so i3 is whatever remains. Example: ne {3,2,5}, i 17: i3 = 17 / 30 = 0, i2 = 17 /
// 6 = 2, i1 = (17 - 12) / 3 = 1, i0 = 17 - 12 - 3 = 2.
void tarn_unravel_index(const tarn_tensor *tensor, int64_t i, int64_t *i0, int64_t *i1, int64_t *i2, int64_t *i3) {
    const int64_t ne2 = tensor->ne[2];
    const int64_t ne1 = tensor->ne[1];
    const int64_t ne0 = tensor->ne[0];

    const int64_t i3_ = i / (ne2 * ne1 * ne0);
    const int64_t i2_ = (i - i3_ * ne2 * ne1 * ne0) / (ne1 * ne0);
    const int64_t i1_ = (i - i3_ * ne2 * ne1 * ne0 - i2_ * ne1 * ne0) / ne0;
    const int64_t i0_ = i - i3_ * ne2 * ne1 * ne0 - i2_ * ne1 * ne0 - i1_ * ne0;

    // Any null output pointer is skipped.
    if (i0) *i0 = i0_;
    if (i1) *i1 = i1_;
    if (i2) *i2 = i2_;
    if (i3) *i3 = i3_;
}

// ---- names and flags ----

const char *tarn_get_name(const tarn_tensor *tensor) {
    return tensor->name;
}

tarn_tensor *tarn_set_name(tarn_tensor *tensor, const char *name) {
    size_t i = 0;
    // Copies at most sizeof(name) - 1 characters and always terminates, so a longer name is cut
    // short.
    for (; i < sizeof(tensor->name) - 1 && name[i] != '\0'; i++) tensor->name[i] = name[i];
    tensor->name[i] = '\0';
    return tensor;
}

tarn_tensor *tarn_format_name(tarn_tensor *tensor, const char *fmt, ...) {
    // Formatting may read the tensor's own name, so it goes through a copy.
    char name[sizeof(tensor->name)];
    va_list args;
    va_start(args, fmt);
    // vsnprintf truncates to the buffer and terminates it, so copying the whole buffer back leaves
    // a terminated name.
    vsnprintf(name, sizeof(name), fmt, args);
    va_end(args);
    memcpy(tensor->name, name, sizeof(name));
    return tensor;
}

tarn_tensor *tarn_set_input(tarn_tensor *tensor) {
    tensor->flags |= TARN_TENSOR_FLAG_INPUT;
    return tensor;
}

tarn_tensor *tarn_set_output(tarn_tensor *tensor) {
    tensor->flags |= TARN_TENSOR_FLAG_OUTPUT;
    return tensor;
}

tarn_tensor *tarn_set_param(tarn_tensor *tensor) {
    // Only a tensor not produced by an operation can be marked as a parameter.
    TARN_ASSERT(tensor->op == TARN_OP_NONE);
    tensor->flags |= TARN_TENSOR_FLAG_PARAM;
    return tensor;
}

tarn_tensor *tarn_set_loss(tarn_tensor *tensor) {
    // A loss must be a single F32 value.
    TARN_ASSERT(tarn_is_scalar(tensor));
    TARN_ASSERT(tensor->type == TARN_TYPE_F32);
    tensor->flags |= TARN_TENSOR_FLAG_LOSS;
    return tensor;
}

// ---- sizes ----

int64_t tarn_nelements(const tarn_tensor *tensor) {
    // Unused dimensions are 1, so this is the element count; any zero extent gives 0.
    return tensor->ne[0] * tensor->ne[1] * tensor->ne[2] * tensor->ne[3];
}

int64_t tarn_nrows(const tarn_tensor *tensor) {
    // Rows are everything but dimension 0: ne {3,2,5,1} has 10 rows.
    return tensor->ne[1] * tensor->ne[2] * tensor->ne[3];
}

size_t tarn_nbytes(const tarn_tensor *tensor) {
    for (int i = 0; i < TARN_MAX_DIMS; i++) {
        // Any zero or negative extent means no bytes.
        if (tensor->ne[i] <= 0) return 0;
    }
    const size_t blck_size = (size_t)tarn_blck_size(tensor->type);
    size_t nbytes;
    // The result is the byte span from the first element to one past the last, found by stepping
    // (ne[i] - 1) strides per dimension; ne {3,2,1,1} with nb {4,12,24,24} gives 4 + 8 + 12 = 24,
    // and the same extents in a transposed layout give the same span.
    if (blck_size == 1) {
        nbytes = tarn_type_size(tensor->type);
        for (int i = 0; i < TARN_MAX_DIMS; i++) nbytes += (size_t)(tensor->ne[i] - 1) * tensor->nb[i];
    } else {
        // For blocked types the first row is counted in whole blocks (ne[0] * nb[0] / block size)
        // and the other dimensions add their strides as above.
        nbytes = (size_t)tensor->ne[0] * tensor->nb[0] / blck_size;
        for (int i = 1; i < TARN_MAX_DIMS; i++) nbytes += (size_t)(tensor->ne[i] - 1) * tensor->nb[i];
    }
    return nbytes;
}

size_t tarn_nbytes_pad(const tarn_tensor *tensor) {
    return tarn_pad(tarn_nbytes(tensor), TARN_MEM_ALIGN);
}

size_t tarn_element_size(const tarn_tensor *tensor) {
    return tarn_type_size(tensor->type);
}

int tarn_n_dims(const tarn_tensor *tensor) {
    // Finds the highest dimension with extent above 1, so inner 1s still count: ne {5,1,3,1} has 3
    // dimensions and {5,1,1,1} has 1.
    for (int i = TARN_MAX_DIMS - 1; i >= 1; --i) {
        if (tensor->ne[i] > 1) return i + 1;
    }
    return 1;
}

// ---- shape predicates ----

bool tarn_is_empty(const tarn_tensor *tensor) {
    for (int i = 0; i < TARN_MAX_DIMS; i++) {
        if (tensor->ne[i] == 0) return true;
    }
    return false;
}

bool tarn_is_scalar(const tarn_tensor *tensor) {
    return tensor->ne[0] == 1 && tensor->ne[1] == 1 && tensor->ne[2] == 1 && tensor->ne[3] == 1;
}

bool tarn_is_vector(const tarn_tensor *tensor) {
    return tensor->ne[1] == 1 && tensor->ne[2] == 1 && tensor->ne[3] == 1;
}

bool tarn_is_matrix(const tarn_tensor *tensor) {
    return tensor->ne[2] == 1 && tensor->ne[3] == 1;
}

bool tarn_is_3d(const tarn_tensor *tensor) {
    return tensor->ne[3] == 1;
}

bool tarn_is_transposed(const tarn_tensor *tensor) {
    // A larger element stride than row stride means dimensions 0 and 1 are swapped in memory.
    return tensor->nb[0] > tensor->nb[1];
}

bool tarn_is_permuted(const tarn_tensor *tensor) {
    // Any neighbouring pair of strides that decreases counts as a permutation.
    return tensor->nb[0] > tensor->nb[1] || tensor->nb[1] > tensor->nb[2] || tensor->nb[2] > tensor->nb[3];
}

bool tarn_is_view(const tarn_tensor *tensor) {
    return tensor->view_src != NULL;
}

// Dimensions up to n may be spaced freely; the ones above must be packed.
// Extent-1 dimensions are ignored whatever their stride.
static bool is_contiguous_n(const tarn_tensor *tensor, int n) {
    // next_nb is the stride the next dimension must have to be packed; dimension 0 must step by
    // one block unless it holds exactly one block.
    size_t next_nb = tarn_type_size(tensor->type);
    if (tensor->ne[0] != tarn_blck_size(tensor->type) && tensor->nb[0] != next_nb) return false;
    next_nb *= (size_t)(tensor->ne[0] / tarn_blck_size(tensor->type));
    for (int i = 1; i < TARN_MAX_DIMS; i++) {
        if (tensor->ne[i] == 1) continue;
        if (i > n) {
            if (tensor->nb[i] != next_nb) return false;
            next_nb *= (size_t)tensor->ne[i];
        } else {
            // A free dimension sets the stride expected next from its own span. Example with n =
            // 1, 4-byte elements, ne {4,3,2,1} and nb {4,32,96,192}: next_nb is 16 after dimension
            // 0, dimension 1 is free and sets 3 * 32 = 96, and dimension 2 matches 96, so the
            // result is true.
            next_nb = (size_t)tensor->ne[i] * tensor->nb[i];
        }
    }
    return true;
}

bool tarn_is_contiguous(const tarn_tensor *tensor) {
    // With n = 0 every dimension above 0 with extent over 1 must be packed.
    return is_contiguous_n(tensor, 0);
}

bool tarn_is_contiguous_0(const tarn_tensor *tensor) {
    return is_contiguous_n(tensor, 0);
}

bool tarn_is_contiguous_1(const tarn_tensor *tensor) {
    return is_contiguous_n(tensor, 1);
}

bool tarn_is_contiguous_2(const tarn_tensor *tensor) {
    return is_contiguous_n(tensor, 2);
}

bool tarn_is_contiguously_allocated(const tarn_tensor *tensor) {
    // True whenever the byte span equals the packed size, which also holds for a permuted layout
    // with no gaps.
    return tarn_nbytes(tensor) ==
           (size_t)tarn_nelements(tensor) * tarn_type_size(tensor->type) / (size_t)tarn_blck_size(tensor->type);
}

bool tarn_is_contiguous_channels(const tarn_tensor *tensor) {
    // Dimension 2 steps by one element while dimensions 0 and 1 step wider, with nb[1] above
    // nb[0].
    return tensor->nb[0] > tensor->nb[2] && tensor->nb[1] > tensor->nb[0] &&
           tensor->nb[2] == tarn_type_size(tensor->type);
}

bool tarn_is_contiguous_rows(const tarn_tensor *tensor) {
    // Each row is packed when it is a single block or its elements step by one element size; other
    // dimensions are not checked.
    return tensor->ne[0] == tarn_blck_size(tensor->type) || tensor->nb[0] == tarn_type_size(tensor->type);
}

bool tarn_are_same_shape(const tarn_tensor *t0, const tarn_tensor *t1) {
    return t0->ne[0] == t1->ne[0] && t0->ne[1] == t1->ne[1] && t0->ne[2] == t1->ne[2] && t0->ne[3] == t1->ne[3];
}

bool tarn_are_same_stride(const tarn_tensor *t0, const tarn_tensor *t1) {
    return t0->nb[0] == t1->nb[0] && t0->nb[1] == t1->nb[1] && t0->nb[2] == t1->nb[2] && t0->nb[3] == t1->nb[3];
}

bool tarn_can_repeat(const tarn_tensor *t0, const tarn_tensor *t1) {
    // An empty t0 can only repeat into an empty t1; testing this first also keeps a zero extent
    // out of the modulo below.
    if (tarn_is_empty(t0)) return tarn_is_empty(t1);
    for (int i = 0; i < TARN_MAX_DIMS; i++) {
        // Each extent of t1 must be a whole multiple of t0's: {3,1} repeats into {6,4} but not
        // into {4,4}.
        if (t1->ne[i] % t0->ne[i] != 0) return false;
    }
    return true;
}

bool tarn_can_mul_mat(const tarn_tensor *t0, const tarn_tensor *t1) {
    // Rows must have the same length, and t1's dimensions 2 and 3 must be multiples of t0's so t0
    // can be broadcast over them.
    return t0->ne[0] == t1->ne[0] && t1->ne[2] % t0->ne[2] == 0 && t1->ne[3] % t0->ne[3] == 0;
}
