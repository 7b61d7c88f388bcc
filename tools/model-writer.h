// Model files in memory: building one with random weights, serialising it, and parsing one back.
// Shared by the model tools and the tests, which make small models on the fly with it.
#pragma once

#include "tarn.h"

#include <cstdint>
#include <string>
#include <vector>

// One tensor record as it is stored: dimensions, stored type, name and raw data.
struct model_file_tensor {
    std::string name;
    int32_t ttype = 0;         // tarn_type code of the stored data
    std::vector<int32_t> ne;   // 1 to 4 extents, ne[0] first
    std::vector<uint8_t> data; // raw bytes in the type's layout
};

// Every field of a model file, in file order. Fields are plain so tests can corrupt any of them.
struct model_file {
    uint32_t magic        = 0x7461726e;
    int32_t n_vocab       = 51865;
    int32_t n_audio_ctx   = 1500;
    int32_t n_audio_state = 64;
    int32_t n_audio_head  = 2;
    int32_t n_audio_layer = 1;
    int32_t n_text_ctx    = 448;
    int32_t n_text_state  = 64;
    int32_t n_text_head   = 2;
    int32_t n_text_layer  = 1;
    int32_t n_mels        = 80;
    int32_t ftype         = 1; // weight type code + 1000 * quantization version
    int32_t n_filters     = 80;
    int32_t n_bins        = 201;
    std::vector<float> filters;             // n_filters * n_bins
    std::vector<std::string> words;         // texts of ids 0, 1, 2, ...
    std::vector<model_file_tensor> tensors; // in file order

    // The file's bytes.
    std::vector<uint8_t> serialize() const;
};

// What to generate.
struct model_writer_params {
    int32_t n_vocab       = 51865;
    int32_t n_audio_ctx   = 1500;
    int32_t n_audio_state = 64;
    int32_t n_audio_head  = 2;
    int32_t n_audio_layer = 1;
    int32_t n_text_ctx    = 448;
    int32_t n_text_state  = 64;
    int32_t n_text_head   = 2;
    int32_t n_text_layer  = 1;
    int32_t n_mels        = 80;
    int32_t ftype   = 1; // weight type code: 0 F32, 1 F16, 2 Q4_0, 3 Q4_1, 7 Q8_0, 8 Q5_0, 9 Q5_1, 10-14 Q2_K-Q6_K
    uint32_t seed   = 1;
    int32_t n_words = 50257;        // words of a generated vocabulary (ignored when words is given)
    std::vector<std::string> words; // vocabulary to use instead of a generated one
    bool shuffle       = false;     // write the tensor records in a seeded random order
    bool random_blocks = false;     // fill quantized tensors with random bytes instead of quantizing: fast,
                                    // but the weights are meaningless (for tests of the file format only)
};

// A model with random weights (uniform in [-0.1, 0.1], quantized or rounded to the weight type)
// and random positive filters. A generated vocabulary holds the 256 single bytes as ids 0-255,
// distinct random words (some with a leading space) and "<|endoftext|>" last.
// Returns false with a reason when the parameters give no valid model (unknown type code,
// widths that quantized blocks do not divide).
bool model_file_make(const model_writer_params &params, model_file &out, std::string &error);

// Converts an F32 or F16 model to a quantized weight type code (2, 3, 7, 8, 9, 10-14): the tensors
// the loader expects in the weight type (the matrices and the token embedding) are quantized, the
// convolutions become F16 and everything else stays F32, as the loader's tensor table says. The
// result carries quantization version 1.
// False with a reason for another input type, widths the blocks do not divide or tensors that do
// not belong to the model.
bool model_file_quantize(model_file &model, int32_t ftype, std::string &error);

// Parses a model file's bytes; false with a reason when they are not one.
bool model_file_parse(const uint8_t *data, size_t size, model_file &out, std::string &error);

// Reads a vocabulary text file: one token per line, in id order, with the escapes \\n, \\r, \\t,
// \\\\ and \\xHH for bytes a line cannot hold.
bool model_file_read_words(const std::string &path, std::vector<std::string> &words, std::string &error);

// Element type of a weight type code, or TARN_TYPE_COUNT for a code the writer cannot produce.
tarn_type model_file_weight_type(int32_t ftype);

// Converts F32 values into a tensor's stored type (F32, F16 or a quantized type, row by row).
std::vector<uint8_t> model_file_convert(const float *values, int64_t n_per_row, int64_t nrows, tarn_type type);

// F32 values of stored F32 or F16 data; false for other types.
bool model_file_to_f32(const model_file_tensor &t, std::vector<float> &out);

// Writes bytes to a file; false with a reason on failure.
bool model_file_save(const std::vector<uint8_t> &bytes, const std::string &path, std::string &error);

// Reads a whole file; false with a reason on failure.
bool model_file_load(const std::string &path, std::vector<uint8_t> &bytes, std::string &error);
