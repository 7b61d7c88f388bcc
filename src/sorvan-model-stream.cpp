// sorvan-model-stream.cpp: reading model files through a caller's loader, and their tensor records.
#include "sorvan-model-stream.h"

#include "sorvan-log.h"
#include "tarn-backend.h"

namespace {

// Name lengths above this are rejected before any name byte is read, so a corrupt length cannot
// make read_text build a long string.
constexpr int32_t MAX_NAME_LEN = 255;

} // namespace

// Loops because a reader may return fewer bytes than asked. A zero return, or a count larger than
// what is still wanted, stops the loop. Only the bytes accepted are added to consumed_, which
// remaining() depends on.
size_t sorvan_model_stream::read_some(void *dst, size_t n) {
    size_t got = 0;
    while (got < n) {
        const size_t r = loader_->read_bytes(loader_->source, (char *)dst + got, n - got);
        if (r == 0 || r > n - got) break; // end of stream (or a reader that overran the request)
        got += r;
    }
    consumed_ += got;
    return got;
}

bool sorvan_model_stream::read_text(uint32_t len, std::string &text) {
    text.clear();
    // When the size is known, an impossible length fails here before anything is allocated.
    // Otherwise the 4096-byte chunks make text grow only as bytes arrive: a length of 10000 reads
    // 4096, 4096, then 1808.
    if (size_known() && len > remaining()) return false;
    char chunk[4096];
    while (text.size() < len) {
        const size_t n = std::min<size_t>(sizeof(chunk), len - text.size());
        if (!read(chunk, n)) return false;
        text.append(chunk, n);
    }
    return true;
}

// The caller keeps staging across calls, so one allocation, resized to each tensor's byte count,
// serves every tensor outside host memory.
bool sorvan_model_stream::read_tensor_data(tarn_tensor *t, std::vector<uint8_t> &staging) {
    const size_t nbytes = tarn_nbytes(t);
    if (tarn_backend_buffer_is_host(t->buffer)) return read(t->data, nbytes);
    staging.resize(nbytes);
    if (!read(staging.data(), nbytes)) return false;
    tarn_backend_tensor_set(t, staging.data(), 0, nbytes);
    return true;
}

sorvan_record_status sorvan_read_tensor_record(sorvan_model_stream &s, sorvan_tensor_record &r, const char *who) {
    if (s.at_end()) return sorvan_record_status::end;
    // read_some is used instead of read so the two cases stay apart. Zero bytes means the stream
    // ended cleanly between records. One to three bytes means it was cut inside the record.
    const size_t got = s.read_some(&r.n_dims, sizeof(r.n_dims));
    if (got == 0) return sorvan_record_status::end;
    if (got < sizeof(r.n_dims) || !s.read_value(r.name_len) || !s.read_value(r.ttype)) {
        SORVAN_LOG_ERROR("%s: invalid model (file ends inside a tensor record)\n", who);
        return sorvan_record_status::bad;
    }
    if (r.n_dims < 1 || r.n_dims > 4) {
        SORVAN_LOG_ERROR("%s: invalid model (tensor record with %d dimensions)\n", who, r.n_dims);
        return sorvan_record_status::bad;
    }
    if (r.name_len < 1 || r.name_len > MAX_NAME_LEN) {
        SORVAN_LOG_ERROR("%s: invalid model (tensor record with a name of %d bytes)\n", who, r.name_len);
        return sorvan_record_status::bad;
    }
    for (int i = 0; i < r.n_dims; i++) {
        // A failed extent read is not reported here. The stream is then exhausted, so the name
        // read below, which needs at least one byte, fails and logs the error.
        if (!s.read_value(r.ne[i])) break;
    }
    if (!s.read_text((uint32_t)r.name_len, r.name)) {
        SORVAN_LOG_ERROR("%s: invalid model (file ends inside a tensor record)\n", who);
        return sorvan_record_status::bad;
    }
    for (int i = 0; i < r.n_dims; i++) {
        if (r.ne[i] < 0) {
            SORVAN_LOG_ERROR("%s: invalid model (tensor '%s' has a negative extent %d)\n", who, r.name.c_str(),
                             r.ne[i]);
            return sorvan_record_status::bad;
        }
        // The r.nelements >= 0 test keeps -1 once an overflow happens. Four extents of 2^20
        // overflow and give -1, which never equals a tensor's element count. Extents past n_dims
        // stay 1.
        if (r.nelements >= 0 && __builtin_mul_overflow(r.nelements, (int64_t)r.ne[i], &r.nelements)) r.nelements = -1;
    }
    // A block size of 0 marks an unusable type. This test also keeps the division in
    // sorvan_check_tensor_record from dividing by zero.
    if (r.ttype < 0 || r.ttype >= TARN_TYPE_COUNT || tarn_blck_size((tarn_type)r.ttype) == 0) {
        SORVAN_LOG_ERROR("%s: invalid model (tensor '%s' has bad type %d)\n", who, r.name.c_str(), r.ttype);
        return sorvan_record_status::bad;
    }
    return sorvan_record_status::ok;
}

// "got" is always what the file holds and "expected" what the model's tensor needs.
bool sorvan_check_tensor_record(const sorvan_tensor_record &r, const tarn_tensor *t, const char *who) {
    if (r.nelements != tarn_nelements(t)) {
        SORVAN_LOG_ERROR("%s: tensor '%s' has wrong size in model file\n", who, r.name.c_str());
        SORVAN_LOG_ERROR("%s: shape: [%d, %d, %d], expected: [%d, %d, %d]\n", who, r.ne[0], r.ne[1], r.ne[2],
                         (int)t->ne[0], (int)t->ne[1], (int)t->ne[2]);
        return false;
    }
    if (t->ne[0] != r.ne[0] || t->ne[1] != r.ne[1] || t->ne[2] != r.ne[2]) {
        SORVAN_LOG_ERROR("%s: tensor '%s' has wrong shape in model file: got [%d, %d, %d], expected [%d, %d, %d]\n",
                         who, r.name.c_str(), r.ne[0], r.ne[1], r.ne[2], (int)t->ne[0], (int)t->ne[1], (int)t->ne[2]);
        return false;
    }
    // The stored type's bytes are compared with the tensor's. With 4096 elements, 18-byte blocks
    // and 32 elements per block, this gives 4096 × 18 / 32 = 2304.
    const size_t bytes = (size_t)r.nelements * tarn_type_size((tarn_type)r.ttype) / tarn_blck_size((tarn_type)r.ttype);
    if (bytes != tarn_nbytes(t)) {
        SORVAN_LOG_ERROR("%s: tensor '%s' has wrong size in model file: got %zu, expected %zu\n", who, r.name.c_str(),
                         bytes, tarn_nbytes(t));
        return false;
    }
    return true;
}
