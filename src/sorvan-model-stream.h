// sorvan-model-stream.h: reading model files through a caller's loader, and the tensor records that
// the speech and voice activity model files share (dimensions, name length, stored type, extents,
// name, then the data).
#pragma once

#include "sorvan.h"
#include "tarn.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

// Reads through the caller's reader. Counts the bytes consumed; when the source's size is known
// (files and buffers) it also knows how many remain. Integers are read in host byte order, which
// is the file's little-endian order on the platforms this library runs on.
class sorvan_model_stream {
  public:
    sorvan_model_stream(sorvan_model_loader *loader, int64_t size) : loader_(loader), size_(size) {}

    // Reads up to n bytes; fewer only at the end of the stream.
    size_t read_some(void *dst, size_t n);

    bool read(void *dst, size_t n) { return read_some(dst, n) == n; }

    template <typename T>
    bool read_value(T &value) {
        return read(&value, sizeof(value));
    }

    // Reads len bytes into text in pieces, so memory grows only with bytes actually present.
    bool read_text(uint32_t len, std::string &text);

    // Reads a tensor's data straight into host memory, or through `staging` and an upload for
    // memory the host cannot write; false when the stream ends first.
    bool read_tensor_data(tarn_tensor *t, std::vector<uint8_t> &staging);

    // The reader's own end test (readers whose end flag lags are caught by a read that returns nothing).
    bool at_end() const { return loader_->at_end != nullptr && loader_->at_end(loader_->source); }

    bool size_known() const { return size_ >= 0; }
    int64_t remaining() const { return size_known() ? std::max<int64_t>(0, size_ - consumed_) : INT64_MAX; }

  private:
    sorvan_model_loader *loader_;
    int64_t size_; // total bytes of the source, -1 when unknown
    int64_t consumed_ = 0;
};

// The fixed part of a tensor record: dimensions, name length, stored type, extents and name.
struct sorvan_tensor_record {
    int32_t n_dims    = 0;
    int32_t name_len  = 0;
    int32_t ttype     = 0;
    int32_t ne[4]     = {1, 1, 1, 1};
    int64_t nelements = 1; // -1 when the product of the extents overflows
    std::string name;
};

enum class sorvan_record_status { ok, end, bad };

// Reads the fixed part of the next record. A stream that ends before the record's first byte ends
// the tensor list; one that ends inside the record, or a record with impossible counts, is bad
// after an error line that starts with `who`.
sorvan_record_status sorvan_read_tensor_record(sorvan_model_stream &s, sorvan_tensor_record &r, const char *who);

// Checks a record against the model's tensor of that name: element count, extents and the byte
// size of the stored type; false after the error lines, which start with `who`.
bool sorvan_check_tensor_record(const sorvan_tensor_record &r, const tarn_tensor *t, const char *who);
