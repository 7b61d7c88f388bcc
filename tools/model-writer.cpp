// Model files in memory: random models for tests and tools, serialisation and a bounds-checked parser.
#include "model-writer.h"

#include "sorvan-arch.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

namespace {

// Quantization version written by the quantizer: the block layouts of this library.
constexpr int32_t QUANT_VERSION = 1;

// Seeded generator with the same sequence on every platform.
struct splitmix64 {
    // Advanced by a fixed increment on each next() call, so the same seed replays the same
    // sequence; model_file_make relies on this to rebuild the same model from the same seed.
    uint64_t state;

    uint64_t next() {
        // The increment is applied before mixing, so even the first output comes from the seed
        // plus one step. The two xor-shift-multiply rounds and the final xor-shift spread
        // neighbouring states over all 64 bits.
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z          = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z          = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }

    // Uniform in [lo, hi).
    float uniform(float lo, float hi) { return lo + (hi - lo) * (float)((next() >> 40) * 0x1.0p-24); }
};

// Appends the sizeof(T) raw bytes of the value in host byte order. cursor::get reads them back
// with memcpy the same way, so writer and parser share the host's byte order.
template <typename T>
void put(std::vector<uint8_t> &out, const T &value) {
    const uint8_t *p = (const uint8_t *)&value;
    out.insert(out.end(), p, p + sizeof(T));
}

// Cursor over bytes that refuses to read past the end.
struct cursor {
    const uint8_t *data;
    size_t size;
    // Bytes consumed so far. model_file_parse also advances it directly when it copies words and
    // names straight from data, after bounds checks of its own.
    size_t pos = 0;

    template <typename T>
    bool get(T &value) {
        // Tests the remaining length as size - pos instead of pos + sizeof(T) > size. While pos
        // stays at most size, the test cannot overflow. On failure neither value nor pos changes.
        if (size - pos < sizeof(T)) return false;
        memcpy(&value, data + pos, sizeof(T));
        pos += sizeof(T);
        return true;
    }

    bool get_bytes(size_t n, void *out) {
        // Same remaining-length test as get, for a run of n bytes.
        if (size - pos < n) return false;
        memcpy(out, data + pos, n);
        pos += n;
        return true;
    }
};

// Returns exactly n_words distinct strings when n_words is at least 1: the single bytes 0 to 255
// first (fewer if n_words - 1 is smaller), then random lowercase words of 2 to 7 letters, then
// "<|endoftext|>". For example, 300 gives 256 byte words, 43 random words and the marker, and 1
// gives only the marker.
std::vector<std::string> generate_words(int32_t n_words, splitmix64 &rng) {
    std::vector<std::string> words;
    if (n_words <= 0) return words;
    std::set<std::string> used;
    for (int b = 0; b < 256 && (int32_t)words.size() < n_words - 1; b++) {
        words.emplace_back(1, (char)b);
        used.insert(words.back());
    }
    while ((int32_t)words.size() < n_words - 1) {
        // A coin flip decides the leading space, so some words carry one and some do not.
        std::string w = rng.next() % 2 ? " " : "";
        const int n   = 2 + (int)(rng.next() % 6);
        for (int i = 0; i < n; i++) w += (char)('a' + rng.next() % 26);
        // insert(...).second is true only for a new word. A repeat still consumes random numbers
        // but adds nothing, and the loop draws again; for a given seed the result is still fixed.
        if (used.insert(w).second) words.push_back(w);
    }
    words.push_back("<|endoftext|>");
    return words;
}

} // namespace

// Codes 4 to 6, negative codes and codes above 14 fall to TARN_TYPE_COUNT, which model_file_make
// reports as unsupported. The name tables of both tools use these same codes.
tarn_type model_file_weight_type(int32_t ftype) {
    switch (ftype) {
        case 0:
            return TARN_TYPE_F32;
        case 1:
            return TARN_TYPE_F16;
        case 2:
            return TARN_TYPE_Q4_0;
        case 3:
            return TARN_TYPE_Q4_1;
        case 7:
            return TARN_TYPE_Q8_0;
        case 8:
            return TARN_TYPE_Q5_0;
        case 9:
            return TARN_TYPE_Q5_1;
        case 10:
            return TARN_TYPE_Q2_K;
        case 11:
            return TARN_TYPE_Q3_K;
        case 12:
            return TARN_TYPE_Q4_K;
        case 13:
            return TARN_TYPE_Q5_K;
        case 14:
            return TARN_TYPE_Q6_K;
        default:
            return TARN_TYPE_COUNT;
    }
}

std::vector<uint8_t> model_file_convert(const float *values, int64_t n_per_row, int64_t nrows, tarn_type type) {
    // Sized as nrows rows of tarn_row_size bytes each. F32 is a plain byte copy, and F16 converts
    // all n_per_row * nrows values as one run. Every other type goes through tarn_quantize_chunk
    // from row 0 over all nrows rows.
    std::vector<uint8_t> out(tarn_row_size(type, n_per_row) * nrows);
    if (type == TARN_TYPE_F32) {
        memcpy(out.data(), values, out.size());
    } else if (type == TARN_TYPE_F16) {
        tarn_fp32_to_fp16_row(values, (tarn_fp16_t *)out.data(), n_per_row * nrows);
    } else {
        tarn_quantize_chunk(type, values, out.data(), 0, nrows, n_per_row, nullptr);
    }
    return out;
}

// The element count comes from the byte length, not from t.ne. A caller that cares about shape
// must compare out.size() with the expected count, as model_file_quantize does.
bool model_file_to_f32(const model_file_tensor &t, std::vector<float> &out) {
    if (t.ttype == TARN_TYPE_F32) {
        out.resize(t.data.size() / sizeof(float));
        memcpy(out.data(), t.data.data(), out.size() * sizeof(float));
        return true;
    }
    if (t.ttype == TARN_TYPE_F16) {
        out.resize(t.data.size() / sizeof(tarn_fp16_t));
        tarn_fp16_to_fp32_row((const tarn_fp16_t *)t.data.data(), out.data(), (int64_t)out.size());
        return true;
    }
    return false;
}

// The type code and the block divisibility of both widths are checked before out is touched, so on
// failure out keeps its old contents.
bool model_file_make(const model_writer_params &p, model_file &out, std::string &error) {
    const tarn_type wtype = model_file_weight_type(p.ftype);
    if (wtype == TARN_TYPE_COUNT) {
        error = "unsupported weight type code " + std::to_string(p.ftype);
        return false;
    }
    const int64_t blck = tarn_blck_size(wtype);
    if (p.n_audio_state % blck != 0 || p.n_text_state % blck != 0) {
        error = std::string("widths must be multiples of the ") + tarn_type_name(wtype) + " block size " +
                std::to_string(blck);
        return false;
    }

    // One generator feeds the filters, the words, the tensor values and the shuffle, in that
    // order. Changing an earlier step, such as the vocabulary size or supplying words, changes
    // every later random value for the same seed.
    splitmix64 rng{p.seed};
    out               = model_file{};
    out.n_vocab       = p.n_vocab;
    out.n_audio_ctx   = p.n_audio_ctx;
    out.n_audio_state = p.n_audio_state;
    out.n_audio_head  = p.n_audio_head;
    out.n_audio_layer = p.n_audio_layer;
    out.n_text_ctx    = p.n_text_ctx;
    out.n_text_state  = p.n_text_state;
    out.n_text_head   = p.n_text_head;
    out.n_text_layer  = p.n_text_layer;
    out.n_mels        = p.n_mels;
    out.ftype         = p.ftype;
    // One filter row per mel band, with a fixed 201 bins, filled with values in [0, 0.01).
    out.n_filters     = p.n_mels;
    out.n_bins        = 201;
    out.filters.resize((size_t)out.n_filters * out.n_bins);
    for (float &f : out.filters) f = rng.uniform(0.0f, 0.01f);
    // A supplied vocabulary is copied as is and n_words is ignored. Only the generated path
    // consumes random numbers here.
    out.words = p.words.empty() ? generate_words(p.n_words, rng) : p.words;

    // Head counts are not among these dimensions, so they change only the header fields.
    const sorvan_arch_dims dims = {p.n_vocab,    p.n_audio_ctx,  p.n_audio_state, p.n_audio_layer,
                                   p.n_text_ctx, p.n_text_state, p.n_text_layer,  p.n_mels};
    std::vector<float> values;
    for (const sorvan_arch_tensor &a : sorvan_arch_tensors(dims, wtype)) {
        model_file_tensor t;
        t.name  = a.name;
        t.ttype = a.type;
        t.ne.assign(a.ne, a.ne + a.n_dims);
        // The element count multiplies all four extents. Values are drawn for every tensor, even
        // when random_blocks then discards them.
        const int64_t n = a.ne[0] * a.ne[1] * a.ne[2] * a.ne[3];
        values.resize(n);
        for (float &v : values) v = rng.uniform(-0.1f, 0.1f);
        if (p.random_blocks && tarn_is_quantized(a.type)) {
            // Random bytes are written in exactly the size the quantized layout needs: the row
            // size for ne[0] values times n / ne[0] rows. The quantizer is skipped, and
            // non-quantized tensors are still converted from the values.
            t.data.resize(tarn_row_size(a.type, a.ne[0]) * (n / a.ne[0]));
            for (uint8_t &b : t.data) b = (uint8_t)rng.next();
        } else {
            t.data = model_file_convert(values.data(), a.ne[0], n / a.ne[0], a.type);
        }
        out.tensors.push_back(std::move(t));
    }
    if (p.shuffle) {
        // Fisher-Yates from the back: position i - 1 swaps with a random index below i. Only the
        // record order changes.
        for (size_t i = out.tensors.size(); i > 1; i--) std::swap(out.tensors[i - 1], out.tensors[rng.next() % i]);
    }
    return true;
}

// The layout mirrors model_file_parse. It holds the magic, the 13 header ints, the filters, then
// the word count and each word as a 32-bit length plus bytes, then per tensor n_dims, name length,
// type, extents, name and data. Counts come from the vectors, while n_filters and n_bins are
// written as set, so tests can produce inconsistent files.
std::vector<uint8_t> model_file::serialize() const {
    std::vector<uint8_t> out;
    put(out, magic);
    for (int32_t v : {n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state,
                      n_text_head, n_text_layer, n_mels, ftype, n_filters, n_bins}) {
        put(out, v);
    }
    for (float f : filters) put(out, f);
    put(out, (int32_t)words.size());
    for (const std::string &w : words) {
        put(out, (uint32_t)w.size());
        out.insert(out.end(), w.begin(), w.end());
    }
    for (const model_file_tensor &t : tensors) {
        // There is no tensor count or end marker; the parser reads records until the bytes run
        // out.
        put(out, (int32_t)t.ne.size());
        put(out, (int32_t)t.name.size());
        put(out, t.ttype);
        for (int32_t e : t.ne) put(out, e);
        out.insert(out.end(), t.name.begin(), t.name.end());
        out.insert(out.end(), t.data.begin(), t.data.end());
    }
    return out;
}

// Converts every tensor to the type the loader's table gives it for the target weight type.
bool model_file_quantize(model_file &model, int32_t ftype, std::string &error) {
    // % 1000 strips the quantization version, so a code of 1001 is accepted as F16 just like 1.
    // Only 0 and 1 pass the check below.
    const tarn_type src_wtype = model_file_weight_type(model.ftype % 1000);
    if (model.ftype % 1000 != 0 && model.ftype % 1000 != 1) {
        error = "the input must be an F32 or F16 model (its weight type code is " + std::to_string(model.ftype) + ")";
        return false;
    }
    const tarn_type dst_wtype = model_file_weight_type(ftype);
    // Divisibility is checked against the target type, so quantized rows hold whole blocks.
    const int64_t blck        = tarn_blck_size(dst_wtype);
    if (model.n_audio_state % blck != 0 || model.n_text_state % blck != 0) {
        error = std::string("the model's widths are not multiples of the ") + tarn_type_name(dst_wtype) +
                " block size " + std::to_string(blck);
        return false;
    }
    // Layer counts read from a file are held to 0..1024 before they are passed to the tensor
    // tables.
    if (model.n_audio_layer < 0 || model.n_text_layer < 0 || model.n_audio_layer > 1024 || model.n_text_layer > 1024) {
        error = "bad layer counts";
        return false;
    }
    const sorvan_arch_dims dims = {model.n_vocab,    model.n_audio_ctx,  model.n_audio_state, model.n_audio_layer,
                                   model.n_text_ctx, model.n_text_state, model.n_text_layer,  model.n_mels};
    // Both tables come from the same dimensions. expected holds each tensor's shape and type in
    // the source model, and target holds the type it gets in the result. Both are keyed by name,
    // so file order does not matter.
    std::map<std::string, sorvan_arch_tensor> expected;
    for (const sorvan_arch_tensor &a : sorvan_arch_tensors(dims, src_wtype)) expected[a.name] = a;
    std::map<std::string, tarn_type> target;
    for (const sorvan_arch_tensor &a : sorvan_arch_tensors(dims, dst_wtype)) target[a.name] = a.type;

    std::vector<float> values;
    // Converts in place, tensor by tensor. An error returns with the earlier tensors already
    // converted and ftype unchanged.
    for (model_file_tensor &t : model.tensors) {
        auto it = expected.find(t.name);
        if (it == expected.end()) {
            error = "unknown tensor '" + t.name + "'";
            return false;
        }
        const sorvan_arch_tensor &a = it->second;
        const int64_t n             = a.ne[0] * a.ne[1] * a.ne[2] * a.ne[3];
        // A tensor must have the source type and the exact element count. model_file_to_f32 also
        // fails for any stored type other than F32 or F16.
        if (t.ttype != a.type || !model_file_to_f32(t, values) || (int64_t)values.size() != n) {
            error =
                "tensor '" + t.name + "' does not have the type and size of an " + tarn_type_name(src_wtype) + " model";
            return false;
        }
        const tarn_type dst = target.at(t.name);
        // Rows run along ne[0], so a 64 x 128 matrix is quantized as 128 rows of 64 values.
        t.data              = model_file_convert(values.data(), a.ne[0], n / a.ne[0], dst);
        t.ttype             = dst;
    }
    // For example, Q4_0 (code 2) with version 1 is stored as 1002.
    model.ftype = ftype + 1000 * QUANT_VERSION;
    return true;
}

// Every length read from the file is checked against the bytes left (size - c.pos) before it sizes
// an allocation or a copy, so a corrupt count fails rather than reading past the end. out is reset
// first, and on failure it keeps whatever was parsed so far.
bool model_file_parse(const uint8_t *data, size_t size, model_file &out, std::string &error) {
    cursor c{data, size};
    out                     = model_file{};
    // Pointers in file order, so one loop reads all 13 header ints. This order must match the loop
    // in serialize.
    int32_t *const header[] = {&out.n_vocab,       &out.n_audio_ctx, &out.n_audio_state, &out.n_audio_head,
                               &out.n_audio_layer, &out.n_text_ctx,  &out.n_text_state,  &out.n_text_head,
                               &out.n_text_layer,  &out.n_mels,      &out.ftype,         &out.n_filters,
                               &out.n_bins};
    if (!c.get(out.magic) || out.magic != 0x7461726e) {
        error = "bad magic";
        return false;
    }
    for (int32_t *field : header) {
        if (!c.get(*field)) {
            error = "file ends inside the header";
            return false;
        }
    }
    // The filter bytes are computed in 64 bits. For example, 80 x 201 x 4 = 64320 bytes must
    // remain after the header.
    if (out.n_filters < 0 || out.n_bins < 0 || (uint64_t)out.n_filters * out.n_bins * 4 > size - c.pos) {
        error = "bad filter bank";
        return false;
    }
    out.filters.resize((size_t)out.n_filters * out.n_bins);
    // The check above guarantees enough bytes, so get_bytes cannot fail here.
    c.get_bytes(out.filters.size() * sizeof(float), out.filters.data());

    int32_t n_words = 0;
    // Each word takes at least its 4-byte length, so n_words * 4 bytes must remain. This bounds
    // the resize below before any word is read.
    if (!c.get(n_words) || n_words < 0 || (uint64_t)n_words * 4 > size - c.pos) {
        error = "bad word count";
        return false;
    }
    out.words.resize(n_words);
    for (std::string &w : out.words) {
        uint32_t len = 0;
        // len is compared with the remaining bytes, then the word is built straight from data and
        // pos moves past it.
        if (!c.get(len) || len > size - c.pos) {
            error = "file ends inside the vocabulary";
            return false;
        }
        w.assign((const char *)data + c.pos, len);
        c.pos += len;
    }

    // A file that ends right after the vocabulary yields a model with no tensors, which is what
    // --no-tensors writes.
    while (c.pos < size) {
        model_file_tensor t;
        int32_t n_dims = 0, name_len = 0;
        // Rejects 0 or more than 4 dimensions, negative name lengths, type codes outside the enum
        // and types whose block size is 0. A zero block size would otherwise be a divisor below.
        if (!c.get(n_dims) || !c.get(name_len) || !c.get(t.ttype) || n_dims < 1 || n_dims > 4 || name_len < 0 ||
            t.ttype < 0 || t.ttype >= TARN_TYPE_COUNT || tarn_blck_size((tarn_type)t.ttype) == 0) {
            error = "bad tensor record";
            return false;
        }
        t.ne.resize(n_dims);
        int64_t n = 1;
        for (int32_t &e : t.ne) {
            // Keeps the running element count at most 2^40. Checking n against 2^40 / e before
            // multiplying means n * e can neither pass 2^40 nor overflow int64. A zero extent
            // gives an empty tensor.
            if (!c.get(e) || e < 0 || (e > 0 && n > (int64_t(1) << 40) / e)) {
                error = "bad tensor extents";
                return false;
            }
            n *= e;
        }
        if ((size_t)name_len > size - c.pos) {
            error = "file ends inside a tensor name";
            return false;
        }
        t.name.assign((const char *)data + c.pos, name_len);
        c.pos += name_len;
        const int64_t blck = tarn_blck_size((tarn_type)t.ttype);
        if (n % blck != 0) {
            error = "tensor '" + t.name + "' is not made of whole blocks";
            return false;
        }
        // The data is n / blck blocks of tarn_type_size bytes each.
        const uint64_t nbytes = (uint64_t)(n / blck) * tarn_type_size((tarn_type)t.ttype);
        if (nbytes > size - c.pos) {
            error = "file ends inside the data of tensor '" + t.name + "'";
            return false;
        }
        t.data.assign(data + c.pos, data + c.pos + nbytes);
        c.pos += nbytes;
        out.tensors.push_back(std::move(t));
    }
    return true;
}

// getline drops each line's '\n', but a '\r' from CRLF files stays in the word. Empty lines give
// empty words, and a last line without a newline still counts.
bool model_file_read_words(const std::string &path, std::vector<std::string> &words, std::string &error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open '" + path + "'";
        return false;
    }
    words.clear();
    std::string line;
    for (int line_no = 1; std::getline(in, line); line_no++) {
        std::string w;
        for (size_t i = 0; i < line.size(); i++) {
            if (line[i] != '\\') {
                w += line[i];
                continue;
            }
            // A backslash at the end of a line reads as '\0' and ends in the bad-escape error.
            const char e = i + 1 < line.size() ? line[++i] : '\0';
            if (e == 'n')
                w += '\n';
            else if (e == 'r')
                w += '\r';
            else if (e == 't')
                w += '\t';
            else if (e == '\\')
                w += '\\';
            else if (e == 'x' && i + 2 < line.size() && isxdigit((unsigned char)line[i + 1]) &&
                     isxdigit((unsigned char)line[i + 2])) {
                // Exactly two hex digits: \x41 gives 'A', and \x4 at the end of a line fails. i
                // then rests on the second digit, and the loop's i++ moves past it.
                w += (char)std::stoi(line.substr(i + 1, 2), nullptr, 16);
                i += 2;
            } else {
                // Errors name the file and the 1-based line in path:line form.
                error = path + ":" + std::to_string(line_no) + ": bad escape";
                return false;
            }
        }
        words.push_back(w);
    }
    return true;
}

bool model_file_save(const std::vector<uint8_t> &bytes, const std::string &path, std::string &error) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        error = "cannot create '" + path + "': " + strerror(errno);
        return false;
    }
    // fclose is checked as well as fwrite, because buffered data may only fail to reach the file
    // when it is flushed on close. Both failures give the same message.
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (fclose(f) != 0 || !ok) {
        error = "cannot write '" + path + "'";
        return false;
    }
    return true;
}

bool model_file_load(const std::string &path, std::vector<uint8_t> &bytes, std::string &error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open '" + path + "'";
        return false;
    }
    // Reads the whole stream into memory; an empty file gives zero bytes and true.
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}
